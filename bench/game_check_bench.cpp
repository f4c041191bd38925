// The cost of one game-process check against the number of processes: the probe's scan (some task
// names, and more only for a process that is new or renamed), its re-check of a game it found,
// and, as the peer, a scan that reads the stat and command line of every process.
//
// Run it alone in a process namespace so that the count is exact:
//   unshare -rpf --mount-proc build/bench/bench_game_check_bench
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_probe.h"

extern char** environ;

namespace {

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Median CPU time of one call, in microseconds.
double cost_us(const std::function<void()>& check, int rounds) {
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        const double start = thread_cpu_us();
        check();
        us.push_back(thread_cpu_us() - start);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

size_t read_all(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buf[4096];
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
}

// The peer: every process's stat and command line.
void full_scan() {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* e = readdir(proc.get())) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
            const std::string dir = std::string("/proc/") + e->d_name;
            read_all(dir + "/stat");
            read_all(dir + "/cmdline");
        }
    }
}

size_t process_count() {
    size_t n = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* e = readdir(proc.get())) {
        n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    }
    return n;
}

struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    void spawn(const std::filesystem::path& exe) {
        std::string path = exe.string();
        char seconds[] = "600";
        char* argv[] = {path.data(), seconds, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) {
            pids.push_back(pid);
        }
    }
};

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("qwisp-game-check-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Most processes have short names; one in ten has a name long enough to be cut.
    fs::copy_file("/bin/sleep", dir / "idle-helper");
    fs::copy_file("/bin/sleep", dir / "a-rather-long-helper-name");
    fs::copy_file("/bin/sleep", dir / "Dravex.trek.exe");

    auto& probe = platform::system_process_probe();
    const int kRounds = 200;
    std::printf("%9s %14s %14s %14s %8s\n", "processes", "scan us", "game re-check", "peer scan us",
                "peer/scan");
    Children children;
    for (size_t target : {50u, 200u, 500u, 1000u}) {
        while (process_count() < target) {
            children.spawn(dir / (children.pids.size() % 10 == 9 ? "a-rather-long-helper-name"
                                                                 : "idle-helper"));
        }
        const size_t n = process_count();
        const double scan = cost_us([&] { probe.process_list(); }, kRounds);
        const double peer = cost_us(full_scan, kRounds);
        Children game;
        game.spawn(dir / "Dravex.trek.exe");
        for (int i = 0; i < platform::kGameSeenWithinScans; ++i) {
            if (probe.process_list().value_or("").find("Dravex.trek.exe") != std::string::npos) {
                break;
            }
            usleep(10'000);  // still starting
        }
        const double recheck = cost_us([&] { probe.process_list(); }, kRounds);
        std::printf("%9zu %14.1f %14.1f %14.1f %7.1fx\n", n, scan, recheck, peer, peer / scan);
    }
    std::printf("At one check a second, 30 s of checks cost 30 x the figure above.\n");
    fs::remove_all(dir);
    return 0;
}
