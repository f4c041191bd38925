// The process list from /proc. A Windows game run under a compatibility layer shows its
// executable's name there, both as the task name and as the tail of its first argument.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/process_probe.h"
#include "support/text.h"

namespace platform {

namespace {

struct ProcEntry {
    std::vector<std::string> names;
    uint64_t start_ticks = 0;
};

std::string read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Name, state and start time from /proc/PID/stat; the name sits in parentheses and may itself
// hold spaces or parentheses, so the fields are counted from the last ')'.
std::optional<ProcEntry> read_entry(const std::string& pid) {
    const std::string dir = "/proc/" + pid;
    std::string stat = read_small(dir + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                    std::istream_iterator<std::string>()};
    // fields[0] is the state (field 3); the start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") {
        return std::nullopt;
    }
    ProcEntry entry;
    entry.start_ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
    entry.names.push_back(stat.substr(open + 1, close - open - 1));
    std::string cmdline = read_small(dir + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    size_t slash = argv0.find_last_of("/\\");
    std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (!base.empty() && base != entry.names.front()) {
        entry.names.push_back(base);
    }
    return entry;
}

template <class F>
bool for_each_process(F visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return false;
    }
    while (dirent* e = readdir(proc.get())) {
        std::string pid = e->d_name;
        if (pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        if (auto entry = read_entry(pid)) {
            if (!visit(*entry)) {
                break;
            }
        }
    }
    return true;
}

// Wall-clock time of boot in nanoseconds since 1970.
int64_t boot_time_ns() {
    timespec real{}, boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return ns(real) - ns(boot);
}

class ProcProbe : public ProcessProbe {
  public:
    std::optional<std::string> process_list() override {
        std::string out;
        bool ok = for_each_process([&out](const ProcEntry& e) {
            for (const auto& name : e.names) {
                out += name + "\n";
            }
            return true;
        });
        return ok ? std::optional(out) : std::nullopt;
    }

    std::optional<std::string> game_start_time() override {
        std::optional<uint64_t> ticks;
        bool ok = for_each_process([&ticks](const ProcEntry& e) {
            for (const auto& name : e.names) {
                if (support::ascii_lower(name).rfind("dravex.trek", 0) == 0) {
                    ticks = e.start_ticks;
                    return false;
                }
            }
            return true;
        });
        if (!ok) {
            return std::nullopt;
        }
        if (!ticks) {
            return std::string();
        }
        const long hz = sysconf(_SC_CLK_TCK);
        const int64_t start_ns =
            boot_time_ns() + static_cast<int64_t>(*ticks) * (1'000'000'000 / (hz > 0 ? hz : 100));
        return std::to_string(start_ns / 1'000'000);
    }
};

}  // namespace

ProcessProbe& system_process_probe() {
    static ProcProbe probe;
    return probe;
}

}  // namespace platform
