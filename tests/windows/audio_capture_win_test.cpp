// The microphone's WASAPI back end against wine's ALSA driver. ctest runs each suite with its own
// hermetic ALSA configuration (wine's driver reads it when the process starts): WasapiCapture with
// the fixture whose default device reads silence from /dev/zero, WasapiNoMicrophone with one that
// has no device. Run under any other configuration, they are skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/wave_format.h"

namespace {

using namespace std::chrono_literals;

bool alsa_config_is(const char* fixture) {
    const char* path = std::getenv("ALSA_CONFIG_PATH");
    const std::string want = std::string("/tests/fixtures/alsa/") + fixture;
    return path != nullptr && std::string(path).ends_with(want);
}

template <class F>
bool eventually(F condition, std::chrono::seconds bound = 30s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(WasapiCapture, DefaultEndpointRecordsSilenceInItsMixFormatAndCanBeOpenedAgain) {
    if (!alsa_config_is("asound.conf")) {
        GTEST_SKIP() << "needs ALSA_CONFIG_PATH=tests/fixtures/alsa/asound.conf";
    }
    auto device = platform::default_audio_capture().default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config.ok()) << config.error();
    // What wine's driver offers in shared mode; the format reaches the callbacks as floats.
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 2u);
    EXPECT_EQ(config->format, platform::SampleFormat::F32);
    EXPECT_EQ(config->format_name, "f32");

    // A recording, then a second one once the first stream is gone: the endpoint is released.
    for (int round = 0; round < 2; ++round) {
        std::atomic<size_t> frames{0};
        std::atomic<bool> nonzero{false}, errored{false};
        platform::InputCallbacks callbacks;
        const uint16_t channels = config->channels;
        callbacks.on_f32 = [&](const float* data, size_t n) {
            for (size_t i = 0; i < n * channels; ++i) {
                nonzero = nonzero || data[i] != 0.0f;
            }
            frames += n;
        };
        callbacks.on_error = [&](const std::string&) { errored = true; };
        auto stream = device->build_input_stream(*config, callbacks);
        ASSERT_TRUE(stream.ok()) << stream.error();
        ASSERT_TRUE((*stream)->start().ok());
        ASSERT_TRUE(eventually([&] { return frames.load() >= 48000; })) << frames.load();
        stream->reset();
        EXPECT_FALSE(nonzero.load());
        EXPECT_FALSE(errored.load());
        device = platform::default_audio_capture().default_input_device();
        ASSERT_TRUE(device);
    }

    // A configuration the endpoint does not offer is refused, not opened half-way.
    platform::InputConfig other = *config;
    other.sample_rate = 16000;
    auto refused = device->build_input_stream(other, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the input device's format changed; try again");
}

// A throw out of a data callback ends the stream; the error it reports says why.
TEST(WasapiCapture, AThrowingCallbackEndsTheStreamWithItsText) {
    if (!alsa_config_is("asound.conf")) {
        GTEST_SKIP() << "needs ALSA_CONFIG_PATH=tests/fixtures/alsa/asound.conf";
    }
    auto device = platform::default_audio_capture().default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config.ok()) << config.error();
    std::promise<std::string> reported;
    platform::InputCallbacks callbacks;
    callbacks.on_i16 = [](const int16_t*, size_t) { throw std::runtime_error("callback boom"); };
    callbacks.on_f32 = [](const float*, size_t) { throw std::runtime_error("callback boom"); };
    callbacks.on_error = [&](const std::string& error) { reported.set_value(error); };
    auto stream = device->build_input_stream(*config, callbacks);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->start().ok());
    auto error = reported.get_future();
    ASSERT_EQ(error.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(error.get(), "the input stream stopped unexpectedly: callback boom");
}

TEST(WasapiNoMicrophone, NoCaptureEndpointMeansNoDevice) {
    if (!alsa_config_is("no-capture.conf")) {
        GTEST_SKIP() << "needs ALSA_CONFIG_PATH=tests/fixtures/alsa/no-capture.conf";
    }
    // The capture layer answers "no device", which the voice input reports as "no microphone
    // found"; it is asked afresh at every call.
    EXPECT_EQ(platform::default_audio_capture().default_input_device(), nullptr);
    EXPECT_EQ(platform::default_audio_capture().default_input_device(), nullptr);
}

TEST(WaveFormat, EveryOfferedLayoutBecomesI16OrF32) {
    using platform::WaveConversion;
    using platform::WaveEncoding;
    struct Case {
        platform::WaveLayout layout;
        WaveConversion conversion;
        const char* name;
    };
    const Case cases[] = {
        {{WaveEncoding::Pcm, 16, 16, 2}, WaveConversion::AsI16, "i16"},
        {{WaveEncoding::Float, 32, 32, 2}, WaveConversion::AsF32, "f32"},
        {{WaveEncoding::Float, 64, 64, 1}, WaveConversion::ToF32, "f64"},
        {{WaveEncoding::Pcm, 8, 8, 1}, WaveConversion::ToF32, "u8"},
        {{WaveEncoding::Pcm, 24, 24, 2}, WaveConversion::ToF32, "i24"},
        {{WaveEncoding::Pcm, 32, 24, 2}, WaveConversion::ToF32, "i24/32"},
        {{WaveEncoding::Pcm, 32, 32, 2}, WaveConversion::ToF32, "i32"},
        {{WaveEncoding::Pcm, 20, 20, 2}, WaveConversion::Unsupported, "i20"},
        {{WaveEncoding::Float, 16, 16, 2}, WaveConversion::Unsupported, "f16"},
        {{WaveEncoding::Pcm, 16, 16, 0}, WaveConversion::Unsupported, "i16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::conversion_for(c.layout), c.conversion) << c.name;
        EXPECT_EQ(platform::wave_format_name(c.layout), c.name);
    }
}

TEST(WaveFormat, ConvertedSamplesKeepTheirSignAndFullScale) {
    using platform::WaveEncoding;
    struct Case {
        platform::WaveLayout layout;
        std::vector<uint8_t> bytes;  // little-endian samples
        std::vector<float> want;
    };
    auto f64 = [](std::vector<double> v) {
        std::vector<uint8_t> out(v.size() * 8);
        std::memcpy(out.data(), v.data(), out.size());
        return out;
    };
    const Case cases[] = {
        {{WaveEncoding::Pcm, 8, 8, 1}, {0x00, 0x80, 0xC0}, {-1.0f, 0.0f, 0.5f}},
        {{WaveEncoding::Pcm, 24, 24, 1},
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40},
         {-1.0f, 8388607.0f / 8388608.0f, 0.5f}},
        {{WaveEncoding::Pcm, 32, 24, 1},
         {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0},
         {-1.0f, -0.5f}},
        {{WaveEncoding::Pcm, 32, 32, 1},
         {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00},
         {1.0f, 0.0f}},
        {{WaveEncoding::Float, 64, 64, 1}, f64({-0.25, 1.0}), {-0.25f, 1.0f}},
    };
    for (const auto& c : cases) {
        std::vector<float> got(c.want.size());
        platform::wave_to_f32(c.layout, c.bytes.data(), got.size(), got.data());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.want[i], 1e-6)
                << platform::wave_format_name(c.layout) << " #" << i;
        }
    }
}

}  // namespace
