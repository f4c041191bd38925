#pragma once
// Settings of the libraries that they read from the environment only as they load.

namespace platform {

// The speech library's OpenMP workers wait passively between tasks instead of spinning, which on
// busy cores costs several times the processor time of the work itself. OpenMP reads its wait
// policy once, before main runs, so where the environment does not set one, the program sets it
// and starts itself anew in the same process, once. Returns when nothing needed setting, or when
// the new start failed (the program then runs on as it is). argv: main's.
void settle_library_environment(char** argv);

}  // namespace platform
