#pragma once
#include <string>

namespace platform {
// A random UUID version 4, lower-case, hyphenated 8-4-4-4-12, from the OS random source.
std::string uuid_v4();
}  // namespace platform
