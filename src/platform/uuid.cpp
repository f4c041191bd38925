#include "platform/uuid.h"

#include <array>
#include <cstdint>

#include "platform/random_source.h"

namespace platform {

std::string uuid_v4() {
    std::array<uint8_t, 16> b{};
    // Only a broken system fails here; an id is never made from anything but random bytes.
    while (!platform::random_bytes(b.data(), b.size())) {
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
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

}  // namespace platform
