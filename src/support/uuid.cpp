/*
 * Makes a random version 4 UUID in lower-case hex from sixteen bytes of kernel randomness.
 */
#include "support/uuid.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace support {

std::string uuid_v4() {
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        // May return fewer bytes than asked, so each call continues after those received.
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        }
    }
    // Version nibble: 0xAB becomes 0x4B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    // Variant bits: 0xFF becomes 0xBF.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace support
