#include <gtest/gtest.h>

#include <numeric>

#include "support/temp_dir.h"
#include "voice/pipeline.h"

namespace {

using voice::pipeline::resample_to_16k;
using voice::pipeline::transcribe;

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

TEST(VoicePipelineResample, PicksTheNearestEarlierSample) {
    EXPECT_EQ(*resample_to_16k(ramp(5), 16000), ramp(5));
    EXPECT_EQ(*resample_to_16k(ramp(3), 48000), std::vector<float>{0});
    EXPECT_EQ(*resample_to_16k(ramp(3), 8000), (std::vector<float>{0, 0, 1, 1, 2, 2}));

    auto at_44k = resample_to_16k(ramp(100), 44100);
    ASSERT_TRUE(at_44k.ok());
    EXPECT_EQ(at_44k->size(), 36u);  // floor(100 / 2.75625)
    EXPECT_EQ((*at_44k)[4], 11.0f);
}

TEST(VoicePipelineResample, TooShortForTheRate) {
    auto r = resample_to_16k(ramp(2), 48000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "audio too short to resample");
}

TEST(VoicePipelineTranscribe, ChecksInOrderBeforeTheModel) {
    testsupport::TempDir data;
    testsupport::ScopedEnv dir("DRAVEX_QWISP_APP_DATA_DIR", data.path().string());
    struct Case {
        std::optional<std::string> stub;
        std::vector<float> samples;
        uint32_t rate;
        std::string expected;  // error text, or the transcript when the stub answers
        bool ok;
    };
    const Case cases[] = {
        {"1", {}, 16000, "no audio captured", false},
        {"1", ramp(10), 0, "spawn a red sports car", true},
        {"true", ramp(10), 0, "invalid sample rate", false},
        {" 1", ramp(10), 0, "invalid sample rate", false},
        {std::nullopt, ramp(2), 48000, "audio too short to resample", false},
        {std::nullopt, ramp(16000), 16000, "whisper model not downloaded yet", false},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv stub("DRAVEX_QWISP_VOICE_STUB", c.stub);
        auto r = transcribe(c.samples, c.rate);
        ASSERT_EQ(r.ok(), c.ok) << c.expected;
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
    }
}

TEST(VoicePipelineUtf8, NamesTheFirstInvalidSequence) {
    const std::string prefix = "Invalid UTF-8 detected in a string from Whisper. ";
    const std::pair<std::string, std::string> cases[] = {
        {" spawn a red car", ""},
        {" caf\xc3\xa9 \xf0\x9f\x9a\x97", ""},
        {" ok\xff", prefix + "Index: 3, Length: 1."},
        {" ok \xe2\x82", prefix + "Index: 4."},
        {"\xe2\x28\xa1", prefix + "Index: 0, Length: 1."},
        {"a\xf0\x9f\x98\x41", prefix + "Index: 1, Length: 3."},
        {"\xed\xa0\x80", prefix + "Index: 0, Length: 1."},  // a surrogate
        {"\xc0\xaf", prefix + "Index: 0, Length: 1."},      // overlong
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(voice::pipeline::invalid_utf8_text(text), expected) << text;
    }
}

}  // namespace
