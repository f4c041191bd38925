#pragma once
// Processes and their threads as /proc shows them, and pinning them to CPUs, for the benchmarks
// that measure a program beside its peer on the same cores.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

inline std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

inline void pin_task(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        CPU_SET(c, &set);
    }
    sched_setaffinity(tid, sizeof set, &set);
}

// The threads of a process.
inline std::vector<pid_t> tasks(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        out.push_back(std::stoi(t.path().filename().string()));
    }
    return out;
}

// The text after the name in a /proc stat line, and the name.
inline bool read_stat(const std::filesystem::path& file, std::string& name, std::string& rest) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return false;
    }
    name = line.substr(open + 1, close - open - 1);
    rest = line.substr(close + 2);
    return true;
}

// The process and its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string comm, rest;
        pid_t ppid = 0;
        if (read_stat(e.path() / "stat", comm, rest) &&
            std::sscanf(rest.c_str(), "%*c %d", &ppid) == 1) {
            all.emplace_back(std::stoi(name), ppid);
        }
    }
    std::vector<pid_t> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
        for (auto [pid, ppid] : all) {
            if (ppid == out[i]) {
                out.push_back(pid);
            }
        }
    }
    return out;
}

// Every thread of every process of the tree onto cpus.
inline void pin_tree(pid_t root, const std::vector<int>& cpus) {
    for (pid_t pid : process_tree(root)) {
        for (pid_t tid : tasks(pid)) {
            pin_task(tid, cpus);
        }
    }
}

// One thread's CPU time and context switches so far, as /proc shows them.
struct ThreadSample {
    pid_t pid = 0;  // its process
    std::string process, name;
    double cpu = 0;  // seconds, user and system
    long voluntary = 0, involuntary = 0;
};

// Every thread of the processes, by thread id.
inline std::map<pid_t, ThreadSample> thread_samples(const std::vector<pid_t>& pids) {
    std::map<pid_t, ThreadSample> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (pid_t pid : pids) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        std::string process, rest;
        if (!read_stat(proc / "stat", process, rest)) {
            continue;
        }
        for (pid_t tid : tasks(pid)) {
            const auto task = proc / "task" / std::to_string(tid);
            ThreadSample s;
            s.pid = pid;
            s.process = process;
            unsigned long utime = 0, stime = 0;
            if (!read_stat(task / "stat", s.name, rest) ||
                std::sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                            &utime, &stime) != 2) {
                continue;
            }
            s.cpu = static_cast<double>(utime + stime) / tick;
            std::ifstream status(task / "status");
            std::string line;
            while (std::getline(status, line)) {
                std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &s.voluntary);
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &s.involuntary);
            }
            out[tid] = std::move(s);
        }
    }
    return out;
}

// CPU seconds the chosen threads spent between two samples.
template <class Chosen>
double cpu_between(const std::map<pid_t, ThreadSample>& before,
                   const std::map<pid_t, ThreadSample>& after, Chosen chosen) {
    double total = 0;
    for (const auto& [tid, a] : after) {
        if (!chosen(a)) {
            continue;
        }
        const auto b = before.find(tid);
        total += a.cpu - (b == before.end() ? 0 : b->second.cpu);
    }
    return total;
}

// What each thread spent between two samples, the busiest first, per `per` (requests, say).
inline void print_thread_use(const std::map<pid_t, ThreadSample>& before,
                             const std::map<pid_t, ThreadSample>& after, double per,
                             const char* unit) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        const ThreadSample zero;
        const ThreadSample& s = b == before.end() ? zero : b->second;
        const double cpu = a.cpu - s.cpu;
        const long vol = a.voluntary - s.voluntary, invol = a.involuntary - s.involuntary;
        if (cpu <= 0 && vol == 0 && invol == 0) {
            continue;
        }
        char line[256];
        std::snprintf(line, sizeof line, "    %-16s %-16s %7.2f us %7.3f + %7.3f switches per %s\n",
                      a.process.c_str(), a.name.c_str(), cpu * 1e6 / per,
                      static_cast<double>(vol) / per, static_cast<double>(invol) / per, unit);
        rows.emplace_back(cpu, line);
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [cpu, line] : rows) {
        std::fputs(line.c_str(), stdout);
    }
}

}  // namespace bench
