// The process list from /proc. A Windows game run under a compatibility layer shows its
// executable's name there, both as the task name (cut to 15 bytes) and as the tail of its first
// argument.
//
// The readiness poll asks once a second, so a scan reads little: the short task name of a process
// (most processes are not read at every scan, see kRecheckTurns), and the stat and command line
// only of a process whose task name may hide the game's. A game once found is re-checked alone,
// by its own stat, while it lives.
//
// Any process can end between two reads (ENOENT, ESRCH): every read is a plain open/read whose
// failure skips that process, never an error of the whole scan.
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process_probe.h"
#include "support/text.h"

namespace platform {

namespace {

constexpr std::string_view kGameStem = "dravex.trek";
constexpr size_t kTaskNameMax = 15;  // the kernel cuts longer task names to this

// Reads up to cap bytes of <pid>/<file> below proc_dir (AT_FDCWD: below /proc); none when the
// entry cannot be read.
std::optional<std::string_view> read_proc(int proc_dir, std::string_view pid, const char* file,
                                          char* buf, size_t cap) {
    char rel[80];
    const int len =
        std::snprintf(rel, sizeof rel, "%s%.*s/%s", proc_dir == AT_FDCWD ? "/proc/" : "",
                      static_cast<int>(pid.size()), pid.data(), file);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof rel) {
        return std::nullopt;
    }
    const int fd = ::openat(proc_dir, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    size_t got = 0;
    bool failed = false;
    while (got < cap) {
        const ssize_t n = ::read(fd, buf + got, cap - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    return std::string_view(buf, got);
}

bool names_stem(std::string_view name) {
    return support::ascii_lower(name).find(kGameStem) != std::string::npos;
}

// What can be known from the task name alone: it names the game, or it was cut and may hide it.
bool may_be_game(std::string_view task_name) {
    return task_name.size() >= kTaskNameMax || names_stem(task_name);
}

struct StatLine {
    std::string task_name;
    uint64_t start_ticks = 0;
};

// Task name and start time from /proc/PID/stat; none for a zombie or an unreadable line. The name
// sits in parentheses and may itself hold spaces or parentheses, so the fields are counted from
// the last ')'.
std::optional<StatLine> read_stat(int proc_dir, std::string_view pid) {
    char buf[1024];
    auto text = read_proc(proc_dir, pid, "stat", buf, sizeof buf);
    if (!text) {
        return std::nullopt;
    }
    const size_t open = text->find('(');
    const size_t close = text->rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    StatLine line;
    line.task_name = std::string(text->substr(open + 1, close - open - 1));
    std::string_view rest = text->substr(close + 1);
    // Field 3 is the state; the start time is field 22.
    for (int field = 3; field <= 22; ++field) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(begin);
        const std::string_view value = rest.substr(0, rest.find(' '));
        rest.remove_prefix(value.size());
        if (field == 3 && (value == "Z" || value == "X")) {
            return std::nullopt;
        }
        if (field == 22) {
            auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), line.start_ticks);
            if (ec != std::errc() || end != value.data() + value.size()) {
                return std::nullopt;
            }
        }
    }
    return line;
}

struct Process {
    long pid = 0;
    uint64_t start_ticks = 0;
    std::vector<std::string> names;  // task name, then the first argument's base name

    bool is_game() const {
        for (const auto& n : names) {
            const std::string lower = support::ascii_lower(n);
            if (lower.find(kGameStem) != std::string::npos &&
                lower.find(".exe") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    bool starts_with_stem() const {
        for (const auto& n : names) {
            if (support::starts_with_ascii_ci(n, kGameStem)) {
                return true;
            }
        }
        return false;
    }
};

std::optional<Process> read_process(int proc_dir, std::string_view pid) {
    auto stat = read_stat(proc_dir, pid);
    if (!stat) {
        return std::nullopt;
    }
    Process p;
    std::from_chars(pid.data(), pid.data() + pid.size(), p.pid);
    p.start_ticks = stat->start_ticks;
    p.names.push_back(std::move(stat->task_name));
    char buf[4096];
    if (auto cmdline = read_proc(proc_dir, pid, "cmdline", buf, sizeof buf)) {
        const std::string_view argv0 = cmdline->substr(0, cmdline->find('\0'));
        const size_t slash = argv0.find_last_of("/\\");
        const std::string_view base =
            slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
        if (!base.empty() && base != p.names.front()) {
            p.names.emplace_back(base);
        }
    }
    return p;
}

// Lists /proc and calls visit with every process whose names hold the game's stem, in the order
// listed; visit returns false to stop. A process for which unchanged(pid) is true is not read. A
// thorough scan reads every process's command line too, which names the game even when its task
// name no longer does (a program may rename its main thread). listed receives every process id
// seen. False when /proc cannot be listed.
template <class Unchanged, class Visit>
bool scan(Unchanged unchanged, Visit visit, std::vector<long>& listed, bool thorough) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return false;
    }
    const int dir = dirfd(proc.get());
    while (dirent* e = readdir(proc.get())) {
        const std::string_view pid = e->d_name;
        long id = 0;
        auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
        if (pid.empty() || ec != std::errc() || end != pid.data() + pid.size()) {
            continue;
        }
        listed.push_back(id);
        if (unchanged(id)) {
            continue;
        }
        if (!thorough) {
            char buf[64];
            auto comm = read_proc(dir, pid, "comm", buf, sizeof buf);
            if (!comm) {
                continue;
            }
            std::string_view task_name = *comm;
            if (!task_name.empty() && task_name.back() == '\n') {
                task_name.remove_suffix(1);
            }
            if (!may_be_game(task_name)) {
                continue;
            }
        }
        auto process = read_process(dir, pid);
        if (!process) {
            continue;
        }
        bool named = false;
        for (const auto& n : process->names) {
            named = named || names_stem(n);
        }
        if (named && !visit(*process)) {
            break;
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

// Between two scans a process can only become the game by starting anew or by replacing its
// program (exec, or a compatibility layer renaming itself). A scan reads every process it has not
// listed before and, of the others, one in kRecheckTurns by turn of process id, so a renamed game
// is seen within that many scans while most processes are not read each second. The first scan,
// and the first after a game ended, is thorough.
constexpr long kRecheckTurns = 5;

class ProcProbe : public ProcessProbe {
  public:
    std::optional<std::string> process_list() override {
        std::lock_guard g(m_);
        std::vector<Process> seen;
        if (game_alive()) {
            seen.push_back(*game_);
        } else {
            const long turn = static_cast<long>(scans_++ % kRecheckTurns);
            auto unchanged = [&](long pid) {
                return pid % kRecheckTurns != turn &&
                       std::binary_search(listed_.begin(), listed_.end(), pid);
            };
            std::vector<long> listed;
            const bool ok = scan(
                unchanged,
                [&seen](const Process& p) {
                    seen.push_back(p);
                    return true;
                },
                listed, listed_.empty());
            if (!ok) {
                return std::nullopt;
            }
            std::sort(listed.begin(), listed.end());
            listed_ = std::move(listed);
            remember_first_game(seen);
        }
        std::string out;
        for (const auto& p : seen) {
            for (const auto& name : p.names) {
                out += name + "\n";
            }
        }
        return out;
    }

    std::optional<std::string> game_start_time() override {
        std::lock_guard g(m_);
        std::optional<Process> game;
        if (game_alive() && game_->starts_with_stem()) {
            game = game_;
        } else {
            // Asked at most every 30 s while the game runs: a whole scan.
            std::vector<long> listed;
            const bool ok = scan([](long) { return false; },
                                 [&](const Process& p) {
                                     if (p.starts_with_stem()) {
                                         game = p;
                                         return false;
                                     }
                                     return true;
                                 },
                                 listed, true);
            if (!ok) {
                return std::nullopt;
            }
        }
        if (!game) {
            return std::string();
        }
        const long hz = sysconf(_SC_CLK_TCK);
        const int64_t start_ns = boot_time_ns() + static_cast<int64_t>(game->start_ticks) *
                                                      (1'000'000'000 / (hz > 0 ? hz : 100));
        return std::to_string(start_ns / 1'000'000);
    }

  private:
    // Whether the game found earlier still runs: the same process id and start time, whatever
    // its task name has become. Once it is gone, the next scan is thorough.
    bool game_alive() {
        if (!game_) {
            return false;
        }
        const auto now = read_stat(AT_FDCWD, std::to_string(game_->pid));
        if (now && now->start_ticks == game_->start_ticks) {
            return true;
        }
        game_.reset();
        listed_.clear();
        return false;
    }

    void remember_first_game(const std::vector<Process>& seen) {
        for (const auto& p : seen) {
            if (p.is_game()) {
                game_ = p;
                return;
            }
        }
    }

    std::mutex m_;  // one scan at a time, and the state below
    std::optional<Process> game_;
    std::vector<long> listed_;  // sorted process ids of the last scan
    uint64_t scans_ = 0;
};

}  // namespace

ProcessProbe& system_process_probe() {
    static ProcProbe probe;
    return probe;
}

std::unique_ptr<ProcessProbe> make_system_process_probe() {
    return std::make_unique<ProcProbe>();
}

}  // namespace platform
