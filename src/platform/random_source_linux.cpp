/*
 * Fills the buffer from getrandom, going on after a short read and retrying on EINTR and EAGAIN;
 * another error returns false.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/random_source.h"

namespace platform {

bool random_bytes(void* buf, size_t n) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

}  // namespace platform
