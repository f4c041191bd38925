/*
 * Sorts a sample layout into pass-through, conversion or refusal, names it for messages, and turns
 * convertible samples into floats. Ask conversion_for first: wave_to_f32 checks nothing itself and
 * is meant only for a layout answered with ToF32.
 */
#include "platform/wave_format.h"

#include <cstring>

namespace platform {

WaveConversion conversion_for(const WaveLayout& layout) {
    if (layout.channels == 0 || layout.valid_bits == 0 ||
        layout.valid_bits > layout.container_bits) {
        return WaveConversion::Unsupported;
    }
    if (layout.encoding == WaveEncoding::Float) {
        if (layout.container_bits == 32) {
            return WaveConversion::AsF32;
        }
        return layout.container_bits == 64 ? WaveConversion::ToF32 : WaveConversion::Unsupported;
    }
    switch (layout.container_bits) {
        case 16:
            return WaveConversion::AsI16;
        case 8:
        case 24:
        case 32:
            return WaveConversion::ToF32;
        default:
            return WaveConversion::Unsupported;
    }
}

std::string wave_format_name(const WaveLayout& layout) {
    const char* kind = layout.encoding == WaveEncoding::Float ? "f" : "i";
    if (layout.encoding == WaveEncoding::Pcm && layout.container_bits == 8) {
        kind = "u";
    }
    // 24 valid bits in a 32-bit container give "i24/32"; 8-bit PCM is unsigned and gives "u8".
    std::string name = kind + std::to_string(layout.valid_bits);
    if (layout.valid_bits != layout.container_bits) {
        name += "/" + std::to_string(layout.container_bits);
    }
    return name;
}

void wave_to_f32(const WaveLayout& layout, const uint8_t* in, size_t count, float* out) {
    if (layout.encoding == WaveEncoding::Float) {
        for (size_t i = 0; i < count; ++i) {
            double d;
            // Copied bytewise because the input buffer need not be aligned for a double.
            std::memcpy(&d, in + i * 8, 8);
            out[i] = static_cast<float>(d);
        }
        return;
    }
    const size_t width = layout.container_bits / 8;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = in + i * width;
        if (width == 1) {
            // Unsigned 8-bit has its zero at 128: 0 gives -1, 128 gives 0, 255 gives about 0.992.
            out[i] = (static_cast<float>(s[0]) - 128.0f) / 128.0f;
            continue;
        }
        // Little-endian, placed in the top bytes of a 32-bit value: every width then shares the
        // full-scale of 2^31, and padding bits below the valid ones read as the zeros they are.
        uint32_t v = 0;
        // For 24 bits the shifts are 8, 16 and 24, so the bytes 00 00 40 become 0x40000000, which
        // is 0.5 after the division.
        for (size_t b = 0; b < width; ++b) {
            v |= static_cast<uint32_t>(s[b]) << (8 * (4 - width + b));
        }
        out[i] = static_cast<float>(static_cast<int32_t>(v) / 2147483648.0);
    }
}

}  // namespace platform
