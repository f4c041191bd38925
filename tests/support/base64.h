#pragma once
// Base64 of a byte string, padded, for tests that look for a secret in its encoded form.
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string base64(std::string_view bytes, bool url_safe = false) {
    const std::string_view alphabet =
        url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) {
            const auto b = i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0u;
            group = group << 8 | b;
        }
        const size_t left = bytes.size() - i;
        const size_t chars = left >= 3 ? 4 : left + 1;
        for (size_t k = 0; k < 4; ++k) {
            out.push_back(k < chars ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

}  // namespace testsupport
