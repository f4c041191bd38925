#pragma once
// The operating system's cryptographic random source.
#include <cstddef>

namespace platform {

// Fills buf with n random bytes; false when the source failed (buf is then unusable).
bool random_bytes(void* buf, size_t n);

}  // namespace platform
