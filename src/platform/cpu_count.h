#pragma once
// How many CPUs this process may run on, which inside a container or under an affinity limit is
// fewer than the machine has.
#include <optional>
#include <string_view>

namespace platform {

// The CPUs of the process's affinity, fewer when its control group's CPU quota allows less
// time (Linux); at least 1.
unsigned usable_cpus();

// Linux: the CPUs' worth of time that a cgroup v2 "cpu.max" text ("QUOTA PERIOD") allows, rounded
// up; none for "max" or a text that is not of that form.
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max);

}  // namespace platform
