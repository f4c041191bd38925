// The Windows back end's CPU count follows the process's affinity.
#include <windows.h>

#include <gtest/gtest.h>

#include <bit>

#include "platform/cpu_count.h"

namespace {

TEST(CpuCountWin, FollowsTheProcessAffinity) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(platform::usable_cpus(),
              static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process))));

    // One CPU, as "start /affinity 1" would give the program.
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(platform::usable_cpus(), 1u);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
}

}  // namespace
