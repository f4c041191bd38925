// The process list from /proc. A Windows game run under a compatibility layer shows its
// executable's name there, both as the task name (cut to 15 bytes) and as the tail of its first
// argument.
//
// The readiness poll asks once a second, so a scan reads little: what it read of each process is
// kept, and a process is read whole (stat and command line) when it is new or its task name
// changed; most task names are not even read at every scan (see kRecheckTurns). A game once found
// is re-checked alone, by its own stat, while it lives.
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
#include <string>
#include <utility>
#include <vector>

#include "platform/process_probe.h"
#include "platform/process_probe_linux.h"
#include "support/text.h"

namespace platform {

namespace {

constexpr std::string_view kGameStem = "dravex.trek";

// Reads up to cap bytes of <pid>/<file> below the process folder proc_dir; none when the entry
// cannot be read.
std::optional<std::string_view> read_proc(int proc_dir, std::string_view pid, const char* file,
                                          char* buf, size_t cap) {
    char rel[80];
    const int len =
        std::snprintf(rel, sizeof rel, "%.*s/%s", static_cast<int>(pid.size()), pid.data(), file);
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

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD in the stat line's flags

struct StatLine {
    std::string task_name;
    uint64_t start_ticks = 0;
    bool kernel = false;
};

// Task name, flags and start time from /proc/PID/stat; none for a zombie or an unreadable line.
// The name sits in parentheses and may itself hold spaces or parentheses, so the fields are
// counted from the last ')'.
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
    // Field 3 is the state, field 9 the flags; the start time is field 22.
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
        if (field == 9) {
            unsigned long flags = 0;
            std::from_chars(value.data(), value.data() + value.size(), flags);
            line.kernel = (flags & kKernelThread) != 0;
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
    // Its names were read whole: a kernel thread, or a process with a command line. A process
    // caught inside exec, or ending, shows an empty one.
    bool settled = false;
    bool kernel = false;
    bool stem = false;  // a name holds the game's stem

    const std::string& task_name() const { return names.front(); }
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

// The stat line is read before the command line: exec sets the task name before the arguments,
// so a process caught inside exec shows either its old task name (which changes later) or an
// empty command line (unsettled), and is read again in both cases.
std::optional<Process> read_process(int proc_dir, std::string_view pid) {
    auto stat = read_stat(proc_dir, pid);
    if (!stat) {
        return std::nullopt;
    }
    Process p;
    std::from_chars(pid.data(), pid.data() + pid.size(), p.pid);
    p.start_ticks = stat->start_ticks;
    p.kernel = stat->kernel;
    p.settled = stat->kernel;
    p.names.push_back(std::move(stat->task_name));
    char buf[4096];
    if (auto cmdline = read_proc(proc_dir, pid, "cmdline", buf, sizeof buf)) {
        p.settled = p.settled || !cmdline->empty();
        const std::string_view argv0 = cmdline->substr(0, cmdline->find('\0'));
        const size_t slash = argv0.find_last_of("/\\");
        const std::string_view base =
            slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
        if (!base.empty() && base != p.names.front()) {
            p.names.emplace_back(base);
        }
    }
    for (const auto& n : p.names) {
        p.stem = p.stem || names_stem(n);
    }
    return p;
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

DirPtr open_dir(const std::string& path) {
    return DirPtr(opendir(path.c_str()), closedir);
}

// Calls visit(folder, pid text, pid) with every process listed in the process folder root, in the
// order listed, until it returns false. False when the folder cannot be listed.
template <class Visit>
bool list_processes(const std::string& root, Visit visit) {
    DirPtr proc = open_dir(root);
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
        if (!visit(dir, pid, id)) {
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

// Between two scans a process becomes the game by starting anew, by exec, or by renaming its
// main thread; the last two change its task name (exec sets it to the new program's), and one
// that starts anew may have taken the id of a process that ended, under the same task name. So a
// scan reads every process it has not listed before, and every one whose last reading was
// unsettled, whole; of the others it reads only the stat line, of one in kGameSeenWithinScans by
// turn of process id, and reads the process whole again when its task name or start time
// changed. The first scan, and the first after a game ended, reads every process.
constexpr long kRecheckTurns = kGameSeenWithinScans;

class ProcProbe : public ProcessProbe {
  public:
    explicit ProcProbe(std::string root) : root_(std::move(root)) {}

    std::optional<std::string> process_list() override {
        std::lock_guard g(m_);
        std::vector<const Process*> seen;
        if (game_alive()) {
            seen.push_back(&*game_);
        } else {
            if (!scan()) {
                return std::nullopt;
            }
            for (const auto& p : known_) {
                if (p.stem) {
                    seen.push_back(&p);
                }
            }
            remember_first_game(seen);
        }
        std::string out;
        for (const Process* p : seen) {
            for (const auto& name : p->names) {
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
            // Asked at most every 30 s while the game runs: every process read whole.
            const bool ok = list_processes(root_, [&](int dir, std::string_view pid, long) {
                auto p = read_process(dir, pid);
                if (p && p->starts_with_stem()) {
                    game = std::move(p);
                    return false;
                }
                return true;
            });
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
    // Brings known_ up to the processes listed now; false when /proc cannot be listed.
    bool scan() {
        const long turn = static_cast<long>(scans_++ % kRecheckTurns);
        std::vector<Process> now;
        now.reserve(known_.size() + 16);
        const bool ok = list_processes(root_, [&](int dir, std::string_view pid, long id) {
            auto old = std::lower_bound(known_.begin(), known_.end(), id,
                                        [](const Process& p, long v) { return p.pid < v; });
            if (old != known_.end() && old->pid == id && old->settled) {
                if (id % kRecheckTurns != turn) {
                    now.push_back(std::move(*old));
                    return true;
                }
                auto stat = read_stat(dir, pid);
                if (!stat) {
                    return true;  // gone
                }
                if (stat->task_name == old->task_name() && stat->start_ticks == old->start_ticks) {
                    now.push_back(std::move(*old));
                    return true;
                }
            }
            if (auto p = read_process(dir, pid)) {
                now.push_back(std::move(*p));
            }
            return true;
        });
        if (!ok) {
            return false;
        }
        // /proc lists processes by rising id; sorting only guards the look-ups of the next scan.
        if (!std::is_sorted(now.begin(), now.end(),
                            [](const Process& a, const Process& b) { return a.pid < b.pid; })) {
            std::sort(now.begin(), now.end(),
                      [](const Process& a, const Process& b) { return a.pid < b.pid; });
        }
        known_ = std::move(now);
        return true;
    }

    // Whether the game found earlier still runs: the same process id and start time, whatever
    // its task name has become. Once it is gone, the next scan reads every process: what was
    // known of them is as old as the game's run.
    bool game_alive() {
        if (!game_) {
            return false;
        }
        std::optional<StatLine> now;
        if (DirPtr proc = open_dir(root_)) {
            now = read_stat(dirfd(proc.get()), std::to_string(game_->pid));
        }
        if (now && now->start_ticks == game_->start_ticks) {
            return true;
        }
        game_.reset();
        known_.clear();
        return false;
    }

    void remember_first_game(const std::vector<const Process*>& seen) {
        for (const Process* p : seen) {
            if (p->is_game()) {
                game_ = *p;
                return;
            }
        }
    }

    const std::string root_;
    std::mutex m_;  // one scan at a time, and the state below
    std::optional<Process> game_;
    std::vector<Process> known_;  // every process of the last scan, by rising id
    uint64_t scans_ = 0;
};

}  // namespace

ProcessProbe& system_process_probe() {
    static ProcProbe probe("/proc");
    return probe;
}

std::unique_ptr<ProcessProbe> make_system_process_probe() {
    return std::make_unique<ProcProbe>("/proc");
}

std::unique_ptr<ProcessProbe> make_process_probe_at(const std::filesystem::path& proc_root) {
    return std::make_unique<ProcProbe>(proc_root.string());
}

}  // namespace platform
