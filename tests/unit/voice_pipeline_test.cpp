/*
 * Tests the steps around the speech model: resampling to 16 kHz, the order of the input checks,
 * the thread count and the check of the returned text. The speech model itself does not run;
 * transcribe either gets the stub's answer or stops at an error. The thread tests use Linux
 * affinity calls and narrow them on a thread of their own.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "platform/cpu_count.h"
#include "support/temp_dir.h"
#include "voice/pipeline.h"

namespace {

using voice::pipeline::resample_to_16k;
using voice::pipeline::transcribe;

// Each sample equals its own index, so a resampled value tells which input sample it was taken
// from.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

TEST(VoicePipelineResample, PicksTheNearestEarlierSample) {
    EXPECT_EQ(*resample_to_16k(ramp(5), 16000), ramp(5));
    // At 48000 the step is 3, so three samples give one, the sample at index 0. At 8000 the step
    // is 0.5, and each sample is used twice.
    EXPECT_EQ(*resample_to_16k(ramp(3), 48000), std::vector<float>{0});
    EXPECT_EQ(*resample_to_16k(ramp(3), 8000), (std::vector<float>{0, 0, 1, 1, 2, 2}));

    auto at_44k = resample_to_16k(ramp(100), 44100);
    ASSERT_TRUE(at_44k.ok());
    EXPECT_EQ(at_44k->size(), 36u);  // floor(100 / 2.75625)
    // 4 * 2.75625 = 11.025, rounded down to index 11.
    EXPECT_EQ((*at_44k)[4], 11.0f);
}

TEST(VoicePipelineResample, TooShortForTheRate) {
    // Two samples at a step of 3 would give no output, which is an error and not an empty result.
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
    // Each row fixes one step of the order: empty audio fails even with the stub on, the stub
    // answers before the rate is looked at, then come rate, length and model. Only the exact text
    // "1" turns the stub on; "true" and " 1" do not.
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

TEST(VoicePipelineThreads, FollowTheCpusTheProcessMayRunOn) {
    std::vector<int> cpus;
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            cpus.push_back(cpu);
        }
    }
    EXPECT_EQ(voice::pipeline::speech_threads(),
              std::min(voice::pipeline::kMaxSpeechThreads, platform::usable_cpus()));

    // A thread under an affinity of one CPU and of two, as taskset or a container would set it
    // for the whole process; a quota of the control group may allow fewer still.
    for (size_t n : {1u, 2u}) {
        if (cpus.size() < n) {
            continue;
        }
        unsigned usable = 0;
        unsigned threads = 0;
        // Pid 0 means the calling thread, so the narrowed affinity ends with this thread and later
        // tests keep all their CPUs.
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < n; ++i) {
                CPU_SET(cpus[i], &some);
            }
            // A failed assertion leaves only the lambda; usable then stays 0 and the check for at
            // least 1 after the join fails too.
            ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            usable = platform::usable_cpus();
            threads = voice::pipeline::speech_threads();
        }).join();
        EXPECT_GE(usable, 1u) << n;
        EXPECT_LE(usable, n);
        EXPECT_EQ(threads, usable) << n;
    }
}

TEST(VoicePipelineThreads, ControlGroupQuotaInWholeCpus) {
    // The text is quota and period, and the quotient is rounded up: 150000 / 100000 = 1.5 gives 2,
    // and 1000 / 100000 gives 1. No limit, a missing number, a zero period or a negative quota
    // give no value.
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"max 100000", std::nullopt}, {"200000 100000", 2},       {"150000 100000", 2},
        {"50000 100000", 1},          {"1000 100000", 1},         {"", std::nullopt},
        {"100000", std::nullopt},     {"100000 0", std::nullopt}, {"-1 100000", std::nullopt},
    };
    for (const auto& [text, cpus] : cases) {
        EXPECT_EQ(platform::cpus_of_cpu_max(text), cpus) << text;
    }
}

TEST(VoicePipelineUtf8, NamesTheFirstInvalidSequence) {
    const std::string prefix = "Invalid UTF-8 detected in a string from Whisper. ";
    // Index is the byte offset of the first bad sequence, and Length counts its bytes. A sequence
    // cut off by the end of the text has no Length, as with the two bytes at index 4. In the row
    // with Length 3, three good bytes of a four-byte character are followed by the letter A.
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
