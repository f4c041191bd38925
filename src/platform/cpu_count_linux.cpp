/*
 * Counts the CPUs in the process's affinity mask, then lowers that count to the tightest cgroup v2
 * CPU quota found on the way up from the process's own group. The quota search needs the mount
 * point from mountinfo and the group path from /proc/self/cgroup; joined, they name the cpu.max
 * file of each level. A quota search that finds nothing yields an empty value, which leaves the
 * affinity count as it is.
 */
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/cpu_count.h"

namespace platform {
namespace {

// from_chars stops at the first non-digit, so the end check turns down "12x" as well as "max".
std::optional<unsigned long long> parse_number(std::string_view text) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return v;
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Where the cgroup v2 tree is mounted, from /proc/self/mountinfo: "/sys/fs/cgroup" on most
// systems, "/sys/fs/cgroup/unified" beside the v1 controllers.
std::string cgroup2_mount() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE SUPER_OPTIONS
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mount_point;
        if (fields >> id >> parent >> device >> root >> mount_point) {
            return mount_point;
        }
    }
    return {};
}

// The tightest cpu.max from the process's own cgroup up to the root: each level's quota holds
// for everything below it.
std::optional<unsigned> cgroup_cpus() {
    const std::string mount = cgroup2_mount();
    if (mount.empty()) {
        return std::nullopt;
    }
    std::ifstream in("/proc/self/cgroup");
    std::string group;
    for (std::string line; std::getline(in, line);) {
        // The v2 line has hierarchy number 0 and no controller names: "0::/a/b" gives "/a/b".
        if (line.rfind("0::", 0) == 0) {
            group = line.substr(3);
        }
    }
    std::optional<unsigned> tightest;
    while (!group.empty() && group != "/") {
        // A missing file reads as an empty line, which holds no space and so sets no limit at this
        // level.
        if (auto cpus = cpus_of_cpu_max(first_line(mount + group + "/cpu.max"))) {
            tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
        }
        // "/a/b" becomes "/a", then "", which ends the loop.
        group.erase(group.rfind('/'));
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
    const size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const auto quota = parse_number(cpu_max.substr(0, space));
    const auto period = parse_number(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) {
        return std::nullopt;
    }
    // Rounds up: "150000 100000" gives 249999 / 100000 = 2.
    const unsigned long long cpus = (*quota + *period - 1) / *period;
    // A quota of 0 still counts as one CPU; the cap keeps the cast within unsigned.
    return cpus == 0 ? 1u : static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 20));
}

unsigned usable_cpus() {
    unsigned cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    }
    if (auto limit = cgroup_cpus()) {
        cpus = std::min(cpus, *limit);
    }
    return cpus < 1 ? 1 : cpus;
}

}  // namespace platform
