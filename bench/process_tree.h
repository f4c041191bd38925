#pragma once
// Processes and their threads as /proc shows them, and pinning them to CPUs, for the benchmarks
// that measure a program beside its peer on the same cores.
#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

}  // namespace bench
