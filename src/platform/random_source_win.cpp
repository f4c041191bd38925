/*
 * Fills the buffer from the system-preferred generator in pieces of at most 0x10000000 bytes,
 * because the call takes a ULONG length and size_t can be wider.
 */
#include <windows.h>

#include <bcrypt.h>

#include <cstdint>

#include "platform/random_source.h"

namespace platform {

bool random_bytes(void* buf, size_t n) {
    auto* out = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        out += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace platform
