#pragma once
// Starting a downloaded program (the update's installer) that outlives this process.
#include <filesystem>

#include "support/result.h"

namespace platform {

// This program's own executable file; empty when it cannot be told.
std::filesystem::path own_executable();

// Makes the file executable for its owner alone (Linux; Windows has no such mode bit).
support::Status make_owner_executable(const std::filesystem::path& program);

// Starts the program with no arguments, detached: in a session of its own (Linux) or without a
// console (Windows), and holding none of our descriptors or handles beyond the standard ones.
support::Status launch_detached(const std::filesystem::path& program);

}  // namespace platform
