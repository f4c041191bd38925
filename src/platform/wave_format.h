#pragma once
// The sample layouts a Windows audio endpoint may offer in shared mode, and their conversion to
// the two formats the capture seam hands on (16-bit integers as they are, everything else as
// 32-bit floats). Kept apart from the WASAPI calls so the conversion is checked on its own.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class WaveEncoding { Pcm, Float };

struct WaveLayout {
    WaveEncoding encoding = WaveEncoding::Pcm;
    uint16_t container_bits = 0;  // bits each sample occupies
    uint16_t valid_bits = 0;      // bits that carry the signal (left-justified in the container)
    uint16_t channels = 0;
};

enum class WaveConversion {
    AsI16,  // 16-bit PCM, handed on unchanged
    AsF32,  // 32-bit float, handed on unchanged
    ToF32,  // 8-bit, 24-bit, 32-bit PCM or 64-bit float, converted sample by sample
    Unsupported,
};

WaveConversion conversion_for(const WaveLayout& layout);
// The short name of a layout, as the "unsupported format" text shows it ("i24", "f64", ...).
std::string wave_format_name(const WaveLayout& layout);
// Converts count samples (frames times channels) of a ToF32 layout to floats in [-1, 1].
void wave_to_f32(const WaveLayout& layout, const uint8_t* in, size_t count, float* out);

}  // namespace platform
