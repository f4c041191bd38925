#pragma once

namespace lib {
// Runs the program; returns the process exit code.
int run(int argc, char** argv);
}  // namespace lib
