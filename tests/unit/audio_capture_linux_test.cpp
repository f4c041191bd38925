// The microphone's ALSA back end against the hermetic fixture whose default device reads silence
// from /dev/zero.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "platform/audio_capture.h"
#include "support/temp_dir.h"

namespace {

// A throw out of a data callback ends the stream; the error it reports says why.
TEST(AlsaCapture, AThrowingCallbackEndsTheStreamWithItsText) {
    testsupport::ScopedEnv config(
        "ALSA_CONFIG_PATH", std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/alsa/asound.conf");
    auto device = platform::default_audio_capture().default_input_device();
    ASSERT_TRUE(device);
    auto input = device->default_input_config();
    ASSERT_TRUE(input.ok()) << input.error();
    std::promise<std::string> reported;
    platform::InputCallbacks callbacks;
    callbacks.on_i16 = [](const int16_t*, size_t) { throw std::runtime_error("callback boom"); };
    callbacks.on_f32 = [](const float*, size_t) { throw std::runtime_error("callback boom"); };
    callbacks.on_error = [&](const std::string& error) { reported.set_value(error); };
    auto stream = device->build_input_stream(*input, callbacks);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->start().ok());
    auto error = reported.get_future();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(error.get(), "the input stream stopped unexpectedly: callback boom");
}

}  // namespace
