/*
 * Counts the set bits of the process's affinity mask, so binary 1011 gives 3; a failed call or an
 * empty mask gives 1.
 */
#include <windows.h>

#include <bit>

#include "platform/cpu_count.h"

namespace platform {

unsigned usable_cpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        return 1;
    }
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

std::optional<unsigned> cpus_of_cpu_max(std::string_view) {
    return std::nullopt;  // no control groups here
}

}  // namespace platform
