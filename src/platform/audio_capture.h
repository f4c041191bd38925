#pragma once
// Microphone capture: the default input device in its default configuration, with data and error
// callbacks on the capture layer's own thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace platform {

enum class SampleFormat { I16, F32, Other };

struct InputConfig {
    uint16_t channels = 1;
    uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    std::string format_name;  // short name, for the "unsupported format" text
};

// Called on the capture thread with interleaved frames; only the one matching the format is used.
struct InputCallbacks {
    std::function<void(const int16_t* data, size_t frames)> on_i16;
    std::function<void(const float* data, size_t frames)> on_f32;
    std::function<void(const std::string& error)> on_error;
};

// Destroying a stream stops it and releases the device; no callback runs afterwards.
class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual support::Status start() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    virtual support::Result<InputConfig> default_input_config() = 0;
    virtual support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, InputCallbacks callbacks) = 0;
};

class AudioCapture {
  public:
    virtual ~AudioCapture() = default;
    // None when the system has no input device; looked up afresh at every call.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The program's capture layer (ALSA on Linux). Nothing of it is loaded before the first call.
AudioCapture& default_audio_capture();

}  // namespace platform
