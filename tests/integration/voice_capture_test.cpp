// Captures through the real ALSA path against a hermetic ALSA configuration whose default
// device reads silence from /dev/zero, and transcribes with the real whisper.cpp path.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "prompt_queue/prompt_queue.h"
#include "support/clock.h"
#include "support/temp_dir.h"
#include "support/voice_fakes.h"
#include "support/voice_models.h"
#include "voice/model.h"
#include "voice/pipeline.h"
#include "voice/ptt.h"

namespace {

using namespace std::chrono_literals;
using voice::state::VoicePhase;
using voicetest::Event;

// Expected when no microphone can be opened and also when the transcript turns out blank. The
// phase message carries it as plain text, while the voice-error payload is JSON and so wraps it in
// quotes.
const std::string kMicSentence =
    "Microphone is off or blocked: check Windows Settings > Privacy > Microphone";
// Both the stub and the tiny model's default output give this sentence, so one constant serves the
// tests with and without the stub.
const std::string kReady = R"({"text":"spawn a red sports car","auto_send":false})";

std::string alsa_config(const char* name) {
    return std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/alsa/" + name;
}

// Runs a real PushToTalk with a few services replaced. Member order matters: the environment
// overrides come after the temporary directory they point at, and ptt comes after the stores,
// mutex and vector that its services refer to, so it is destroyed before them.
class VoiceCapture : public ::testing::Test {
  protected:
    VoiceCapture() {
        voice::ptt::Services s = voice::ptt::default_services();
        s.voice_state = &voice_state;
        s.voice_result = &voice_result;
        // Delayed work is dropped, so no timer can change the state behind a test's back. Only the
        // fake clock moves time on.
        s.run_after = [](auto, auto) {};
        // A capture that finds no usable model gets this error instead of starting a download.
        s.ensure_model = [](shell::AppHandle&) -> support::Result<std::filesystem::path> {
            return support::err("model download failed: not in tests");
        };
        // Submits to the real prompt queue and keeps a copy of each accepted prompt, so a test can
        // compare its text, source and id. A refused prompt is passed back as an error and not
        // recorded. The mutex guards the append; tests read the vector only once processing has
        // ended.
        s.submit = [this](const std::string& text,
                          const std::string& source) -> support::Result<std::string> {
            auto queued = prompt_queue::instance().submit_prompt(text, source);
            if (!queued) {
                return std::move(queued).take_error();
            }
            std::lock_guard g(m);
            this->queued.push_back(*queued);
            return queued->id;
        };
        ptt = std::make_unique<voice::ptt::PushToTalk>(std::move(s));
    }
    // Work still in progress could use the app and the stores, so the loop is drained and
    // processing must finish before the members go away.
    ~VoiceCapture() override {
        app.loop.drain();
        EXPECT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));
    }

    // Holds the talk control until the microphone has delivered some audio.
    void hold_and_release() {
        ASSERT_TRUE(app.loop.call([&] { return ptt->begin_capture(app); }).ok());
        ASSERT_TRUE(voicetest::eventually([&] { return ptt->recorded_samples() >= 16000; }));
        app.loop.call([&] { ptt->end_capture(app, false); });
        app.loop.drain();
        // The longer limit leaves room for loading and running a real model, which some callers
        // do.
        ASSERT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }, 60s));
    }

    testsupport::TempDir data;
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    testsupport::ScopedEnv alsa{"ALSA_CONFIG_PATH", alsa_config("asound.conf")};
    // Transcription is stubbed by default. Tests that need the real model unset this in their own
    // scope.
    testsupport::ScopedEnv stub{"DRAVEX_QWISP_VOICE_STUB", "1"};
    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voice::state::VoiceResultStore voice_result{clock};
    voicetest::LogRecorder log;
    std::mutex m;
    std::vector<prompt_queue::QueuedPrompt> queued;
    std::unique_ptr<voice::ptt::PushToTalk> ptt;
    voicetest::FakeApp app;
};

TEST_F(VoiceCapture, GameVoiceBarWithTheBarOpenKeepsTheTranscript) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    ASSERT_TRUE(control->start_from_game("game", true).ok());
    app.loop.drain();
    auto listening = voice_state.snapshot();
    EXPECT_EQ(listening.phase, VoicePhase::Listening);
    EXPECT_EQ(listening.message, "Listening… Talk now, then let go of F9.");
    ASSERT_TRUE(voicetest::eventually([&] { return ptt->recorded_samples() > 0; }));

    ASSERT_TRUE(control->stop_from_game("game").ok());
    app.loop.drain();
    ASSERT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));

    // Compares the whole event list, so an extra, missing or reordered event fails the test.
    // Payloads are JSON text, which is why the phase names carry quotes.
    EXPECT_EQ(app.events(), (std::vector<Event>{{"voice-phase", R"("listening")"},
                                                {"voice-phase", R"("processing")"},
                                                {"voice-transcript-ready", kReady}}));
    // Taking the result empties the store, so the second call finds nothing.
    EXPECT_EQ(voice_result.take_result(), "spawn a red sports car");
    EXPECT_EQ(voice_result.take_result(), std::nullopt);

    std::ifstream in(data.path() / "prompts.jsonl");
    std::vector<std::string> outcomes;
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["source"], "voice");
        // A null message becomes an empty string, which leaves the trailing space in "submitted "
        // below.
        outcomes.push_back(j["outcome"].get<std::string>() + " " +
                           (j["message"].is_null() ? "" : j["message"].get<std::string>()));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"submitted ", "success transcribed"}));
}

TEST_F(VoiceCapture, GameVoiceBarWithTheBarClosedQueuesTheWish) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    ASSERT_TRUE(control->start_from_game("game", false).ok());
    app.loop.drain();
    ASSERT_TRUE(voicetest::eventually([&] { return ptt->recorded_samples() > 0; }));
    ASSERT_TRUE(control->stop_from_game("game").ok());
    app.loop.drain();
    ASSERT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));

    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].prompt, "spawn a red sports car");
    EXPECT_EQ(queued[0].source, "voice");
    // The page learns that this transcript is already a wish, and which one.
    EXPECT_EQ(app.payloads("voice-transcript-ready"),
              std::vector<std::string>{
                  R"({"text":"spawn a red sports car","auto_send":false,"queued":true,"id":")" +
                  queued[0].id + R"("})"});
    // The transcript was already queued, so it is not also left in the result store, where it
    // could be used a second time.
    EXPECT_EQ(voice_result.take_result(), std::nullopt);
}

TEST_F(VoiceCapture, RealModelTranscribesAndRecoversFromAGarbageModel) {
    testsupport::ScopedEnv no_stub("DRAVEX_QWISP_VOICE_STUB", std::nullopt);
    const auto model = voice::model::model_path();

    // Garbage fails the digest check: it is deleted and fetched again (which fails here).
    std::filesystem::create_directories(model.parent_path());
    // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk
    // before the capture looks for the model.
    std::ofstream(model, std::ios::binary) << std::string(4096, '\x5a');
    hold_and_release();
    EXPECT_EQ(app.payloads("voice-error"),
              std::vector<std::string>{R"("Could not download the speech model: check your )"
                                       R"(internet connection and try again")"});
    EXPECT_FALSE(std::filesystem::exists(model));

    // Without this, the check below would still see the first capture's events. The same ptt is
    // used again, which shows that the failed attempt did not leave it stuck.
    app.clear_events();
    auto genuine = voicetest::install_tiny_model(data.path());
    hold_and_release();
    EXPECT_EQ(app.payloads("voice-transcript-ready"), std::vector<std::string>{kReady});
}

TEST_F(VoiceCapture, BlankTranscriptIsNotDelivered) {
    testsupport::ScopedEnv no_stub("DRAVEX_QWISP_VOICE_STUB", std::nullopt);
    // The model does produce a segment, but it holds only spaces, so the user gets the microphone
    // message instead of an empty transcript.
    auto genuine = voicetest::install_tiny_model(data.path(), {"--segment", "   "});
    hold_and_release();
    EXPECT_EQ(app.payloads("voice-error"), std::vector<std::string>{"\"" + kMicSentence + "\""});
    EXPECT_TRUE(app.payloads("voice-transcript-ready").empty());
    EXPECT_FALSE(std::filesystem::exists(data.path() / "prompts.jsonl"));
}

// Whatever the sound system offers, the user hears that there is no microphone and the program
// goes on.
TEST_F(VoiceCapture, NoMicrophone) {
    for (const char* config : {"no_devices.conf", "empty.conf"}) {
        SCOPED_TRACE(config);
        // Overrides the fixture's configuration for one pass only. The working one is restored at
        // the end of each pass, which the last capture in this test depends on.
        testsupport::ScopedEnv no_devices("ALSA_CONFIG_PATH", alsa_config(config));
        auto r = app.loop.call([&] { return ptt->begin_capture(app); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "no microphone found");
        EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Error);
        EXPECT_EQ(voice_state.snapshot().message, kMicSentence);
        // Delayed callbacks do nothing here, so the return to Idle comes from the store reading
        // the advanced clock.
        clock.advance(8s);
        EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Idle);
    }
    EXPECT_EQ(
        log.count("WARN app_lib::voice::ptt push-to-talk could not start: no microphone found"),
        2u);
    hold_and_release();  // the test device is back
}

TEST(VoiceWhisper, TranscribesWhatTheTinyModelsSay) {
    struct Case {
        std::vector<std::string> model;  // generator options; empty path for garbage
        bool garbage;
        // Holds the transcript when ok is true and the error text otherwise.
        std::string expected;
        bool ok;
    };
    // Order matters, since the last case must succeed right after the garbage one. Spaces around
    // segments are tidied: " spawn a " and "  red car " give "spawn a red car". In the invalid
    // case, " ok " fills bytes 0 to 3, so the cut-off three-byte character starts at index 4,
    // counted before any trimming.
    const Case cases[] = {
        {{}, false, "spawn a red sports car", true},
        {{"--segment", " spawn a ", "--segment", "  red car "}, false, "spawn a red car", true},
        {{"--empty"}, false, "", true},
        {{"--segment", " ok \\xe2\\x82"},
         false,
         "Invalid UTF-8 detected in a string from Whisper. Index: 4.",
         false},
        {{}, true, "not a usable speech model: no ggml magic", false},
        {{}, false, "spawn a red sports car", true},  // a garbage file leaves nothing behind
    };
    testsupport::TempDir dir;
    // The audio is pure silence; the words come from the generated model.
    const std::vector<float> two_seconds(32000, 0.0f);
    for (const auto& c : cases) {
        auto path = dir.path() / "model.bin";
        if (c.garbage) {
            // Starting with the letters ggml is not enough to pass as a model. Truncating removes
            // the previous case's bytes.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << "ggml but not a model";
        } else {
            // Every case reuses one path, so from the second on the copy must replace an existing
            // file.
            std::filesystem::copy_file(voicetest::tiny_model(c.model), path,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        auto r = voice::pipeline::transcribe_with_model(path, two_seconds);
        // Stops at a mismatch, because the next line reads either the value or the error depending
        // on this outcome.
        ASSERT_EQ(r.ok(), c.ok) << c.expected << (r.ok() ? "" : r.error());
        EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
    }
}

}  // namespace
