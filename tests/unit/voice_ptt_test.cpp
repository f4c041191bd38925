/*
 * Takes PushToTalk through whole recordings with a fake microphone, fake hotkeys and a test-driven
 * app loop. Starting and stopping happen on that loop; a stop hands the transcription to a task,
 * and its outcome shows up as page events, voice state, a result kept for the game, or a submitted
 * wish. Because the task may run on another thread, tests call wait_done() before they look at the
 * outcome. Timers never fire by themselves: they are collected and fired by hand. Unless a test
 * unsets it, the voice stub supplies a fixed transcript in place of the model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "support/clock.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/voice_fakes.h"
#include "voice/model.h"
#include "voice/ptt.h"

namespace {

using namespace std::chrono_literals;
using voice::ptt::PushToTalk;
using voice::state::VoicePhase;
using voicetest::Event;

const std::string kMicSentence =
    "Microphone is off or blocked: check Windows Settings > Privacy > Microphone";
const std::string kGeneric = "Voice didn't work that time — hold the talk key and try again";
const std::string kStubReady = R"({"text":"spawn a red sports car","auto_send":false})";
// The same transcript once the program queued it itself.
const std::string kStubQueued =
    R"({"text":"spawn a red sports car","auto_send":false,"queued":true,"id":"wish-1"})";

// Event payloads are JSON text, so an expected plain sentence has to be quoted and escaped the
// same way.
std::string json_text(const std::string& s) {
    return nlohmann::json(s).dump();
}

// Gives an empty list when the log does not exist. A line that is not valid JSON throws, which
// fails the test.
std::vector<nlohmann::json> event_log(const std::filesystem::path& data) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(data / "prompts.jsonl");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// The services handed to PushToTalk point into this fixture, so its members must outlive every
// task. The mutex m guards the lists that the services fill from the loop and from task threads.
class VoicePtt : public ::testing::Test {
  protected:
    VoicePtt() {
        voice::ptt::Services s;
        s.audio = &audio;
        s.voice_state = &voice_state;
        s.voice_result = &voice_result;
        s.submit = [this](const std::string& text,
                          const std::string& source) -> support::Result<std::string> {
            // Runs before m is taken: the callback may start a new recording, and arming that
            // recording's timer needs m as well.
            if (on_submit) {
                on_submit();
            }
            std::lock_guard g(m);
            // Recorded before the refusal is decided, so a test also sees an attempt that was
            // turned down.
            submitted.emplace_back(text, source);
            if (submit_error) {
                return support::err(*submit_error);
            }
            return std::string("wish-1");
        };
        // Keeps the function without running it; fire_watchdog() plays the passing of time.
        s.run_after = [this](std::chrono::steady_clock::duration d, std::function<void()> fn) {
            std::lock_guard g(m);
            watchdog_delays.push_back(d);
            watchdogs.push_back(std::move(fn));
        };
        s.run_task = [this](std::function<void()> fn) {
            std::lock_guard g(m);
            if (hold_tasks) {
                held_tasks.push_back(std::move(fn));
            } else {
                // Called with m held, so it relies on spawn not running fn on this thread: a task
                // that reached submit would lock m a second time.
                support::spawn(std::move(fn));
            }
        };
        // Looks the member up at each call, so a test can replace ensure_model after the fixture
        // is built.
        s.ensure_model = [this](shell::AppHandle&) { return ensure_model(); };
        ptt = std::make_unique<PushToTalk>(std::move(s));
        EXPECT_TRUE(settings::set_voice_auto_send(false).ok());
    }

    // Draining first lets stops still waiting on the loop turn into processing, which is then
    // waited for. A test that holds tasks back must run them before it ends, or this wait fails.
    ~VoicePtt() override {
        app.loop.drain();
        EXPECT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));
    }

    support::Status begin() {
        return app.loop.call([&] { return ptt->begin_capture(app); });
    }
    void end(bool auto_send = false) {
        app.loop.call([&] { ptt->end_capture(app, auto_send); });
    }
    bool capturing() {
        return app.loop.call([&] { return ptt->capturing(); });
    }
    // Waits for processing() and not for busy(): busy() is already false while a transcript is
    // being submitted, which is before its final event. The assertion leaves only this helper, so
    // a test goes on after a failure here.
    void wait_done() {
        app.loop.drain();
        ASSERT_TRUE(voicetest::eventually([&] { return !ptt->processing(); }));
    }
    // Runs the held tasks on the calling thread, so they are finished on return. They are swapped
    // out under the lock but run without it, because submit locks m itself. Later tasks are
    // spawned as usual again.
    void run_held_tasks() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard g(m);
            tasks.swap(held_tasks);
            hold_tasks = false;
        }
        for (auto& t : tasks) {
            t();
        }
    }
    void fire_watchdog(size_t i) {
        std::function<void()> fn;
        {
            std::lock_guard g(m);
            // Copied and not moved, so that a test can fire the same timer twice; at() throws for
            // a timer that was never armed.
            fn = watchdogs.at(i);
        }
        fn();
        // The timer may post its stop to the loop, so the loop is emptied before the caller looks.
        app.loop.drain();
    }
    // One recording of a little audio, stopped with the given auto-send.
    void record(bool auto_send = false) {
        ASSERT_TRUE(begin().ok());
        audio.feed_f32(std::vector<float>(48000, 0.0f), 48000);  // one second
        end(auto_send);
    }

    testsupport::TempDir data;
    // Must come after data, whose path it reads while the members are being initialised.
    testsupport::ScopedEnv data_dir{"DRAVEX_QWISP_APP_DATA_DIR", data.path().string()};
    testsupport::ScopedEnv stub{"DRAVEX_QWISP_VOICE_STUB", "1"};
    support::FakeClock clock;
    voice::state::VoiceStateStore voice_state{clock};
    voice::state::VoiceResultStore voice_result{clock};
    voicetest::FakeAudio audio;
    voicetest::LogRecorder log;

    std::mutex m;
    std::vector<std::pair<std::string, std::string>> submitted;
    std::optional<std::string> submit_error;
    std::function<void()> on_submit;  // the instant a transcript reaches the queue
    std::vector<std::chrono::steady_clock::duration> watchdog_delays;
    std::vector<std::function<void()>> watchdogs;
    bool hold_tasks = false;
    std::vector<std::function<void()>> held_tasks;
    // Refuses by default, so a test that needs the model without providing one gets a download
    // error.
    std::function<support::Result<std::filesystem::path>()> ensure_model = [] {
        return support::Result<std::filesystem::path>(support::err("model download failed: no"));
    };

    // Held by pointer so that a test can replace it with one built from other services.
    std::unique_ptr<PushToTalk> ptt;
    voicetest::FakeApp app;  // last: its loop stops before the rest goes
};

TEST(VoicePttSamples, ConvertsAveragesAndCaps) {
    support::PoisonableMutex<voice::ptt::SampleBuffer> buffer;
    auto samples = [&] { return (*buffer.lock())->samples; };
    (*buffer.lock())->cap = 5;

    // 16-bit samples are divided by 32768, so -32768 becomes -1.0 and 16384 becomes 0.5. The last
    // argument counts frames, not values.
    voice::ptt::on_samples_i16(buffer, 1, std::vector<int16_t>{-32768, 16384}.data(), 2);
    EXPECT_EQ(samples(), (std::vector<float>{-1.0f, 0.5f}));
    // Two channels are averaged per frame: (-1.0 + 0) / 2 = -0.5 and (0.5 + 0.5) / 2 = 0.5, which
    // makes four values. The next call adds 0.5 as the fifth and drops its second frame at the
    // cap.
    voice::ptt::on_samples_i16(buffer, 2, std::vector<int16_t>{-32768, 0, 16384, 16384}.data(), 2);
    voice::ptt::on_samples_f32(buffer, 2, std::vector<float>{0.25f, 0.75f, 1.0f, 1.0f}.data(), 2);
    // One value per frame, and nothing beyond the cap.
    EXPECT_EQ(samples(), (std::vector<float>{-1.0f, 0.5f, -0.5f, 0.5f, 0.5f}));

    buffer.poison();
    voice::ptt::on_samples_f32(buffer, 1, std::vector<float>{1.0f}.data(), 1);  // dropped, no crash
}

TEST_F(VoicePtt, DesktopRecordingIsTranscribedLoggedAndDelivered) {
    audio.config = platform::InputConfig{2, 48000, platform::SampleFormat::I16, "i16"};
    ASSERT_TRUE(begin().ok());
    EXPECT_EQ(voice_state.snapshot().message, "Listening… Talk now, then let go of F9.");
    EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Listening);
    // 1920 values in two channels are 960 frames, 20 ms at 48000.
    audio.feed_i16(std::vector<int16_t>(1920, 100), 960);
    end(/*auto_send=*/true);
    wait_done();

    // The list starts with processing because begin_capture() changes only the voice state; the
    // listening event belongs to the hotkey and game routes.
    EXPECT_EQ(app.events(),
              (std::vector<Event>{{"voice-phase", R"("processing")"},
                                  {"voice-transcript-ready",
                                   R"({"text":"spawn a red sports car","auto_send":true})"}}));
    EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Idle);
    // A desktop transcript goes to the page, which receives the auto-send flag, and is not queued
    // here.
    EXPECT_TRUE(submitted.empty());

    auto lines = event_log(data.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "submitted");
    EXPECT_EQ(lines[1]["outcome"], "success");
    EXPECT_EQ(lines[1]["message"], "transcribed");
    for (auto& l : lines) {
        EXPECT_EQ(l["source"], "voice");
        EXPECT_EQ(l["prompt"], "spawn a red sports car");
        // Both lines carry the id of the first one, which is how the success is tied to its
        // submission.
        EXPECT_EQ(l["prompt_id"], lines[0]["id"]);
    }
}

TEST_F(VoicePtt, RepeatedStartIsHarmlessAndBusyStartIsRefused) {
    ASSERT_TRUE(begin().ok());
    const uint64_t generation = ptt->generation();
    // A second start during a capture succeeds without effect: the generation stays the same and
    // no second timer is armed.
    ASSERT_TRUE(begin().ok());
    EXPECT_EQ(ptt->generation(), generation);
    EXPECT_EQ(watchdogs.size(), 1u);

    // Holding the task back keeps the recording in its busy state for as long as the test needs.
    hold_tasks = true;
    audio.feed_f32({0.1f}, 1);
    end();
    auto refused = begin();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "voice busy: still working on the last recording");
    // Neither logged nor shown: the state still says what is going on.
    EXPECT_EQ(voice_state.snapshot().message, "Thinking about what you said…");
    EXPECT_TRUE(log.lines().empty());

    run_held_tasks();
    EXPECT_FALSE(ptt->busy());
    EXPECT_TRUE(begin().ok());
    end();
}

TEST_F(VoicePtt, StartFailuresAreLoggedShownAndReturned) {
    struct Case {
        std::function<void(voicetest::FakeAudio&)> setup;
        std::string error;
        std::string shown;
    };
    // The failures move one step further each time: finding the device, reading its format,
    // accepting the format, opening and starting. The errors that mention the microphone show the
    // microphone sentence, and the bare start error gets the general one.
    const Case cases[] = {
        {[](auto& a) { a.has_device = false; }, "no microphone found", kMicSentence},
        {[](auto& a) { a.config = support::err("device busy"); },
         "microphone unavailable: device busy", kMicSentence},
        {[](auto& a) {
             a.config = platform::InputConfig{1, 8000, platform::SampleFormat::Other, "u8"};
         },
         "unsupported microphone format: u8", kMicSentence},
        {[](auto& a) { a.build_error = "rate refused"; }, "failed to open microphone: rate refused",
         kMicSentence},
        {[](auto& a) { a.start_error = "Device unavailable"; }, "Device unavailable", kGeneric},
    };
    for (const auto& c : cases) {
        // Supplies the default device and format, so that the fault of one case does not carry
        // over into the next.
        voicetest::FakeAudio fresh;
        audio.has_device = fresh.has_device;
        audio.config = fresh.config;
        audio.build_error.reset();
        audio.start_error.reset();
        c.setup(audio);

        auto r = begin();
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Error);
        EXPECT_EQ(voice_state.snapshot().message, c.shown);
        EXPECT_EQ(log.count("WARN app_lib::voice::ptt push-to-talk could not start: " + c.error),
                  1u);
        EXPECT_FALSE(capturing());
        EXPECT_FALSE(audio.streaming());
    }
    // begin_capture() reports a failure by its return value, the log and the voice state; telling
    // the page is left to the hotkey and game routes.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(VoicePtt, PoisonedLocks) {
    // The rate has to be poisoned first: once both locks are poisoned, the buffer is the one
    // reported.
    ptt->poison_rate_for_test();
    auto r = begin();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sample rate lock");

    ptt->poison_buffer_for_test();
    r = begin();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "buffer lock");
}

TEST_F(VoicePtt, StopWithoutCaptureDoesNothing) {
    end();
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(ptt->busy());
}

TEST_F(VoicePtt, StopBeforeAnySampleReportsNoAudio) {
    ASSERT_TRUE(begin().ok());
    end();
    wait_done();
    EXPECT_EQ(app.payloads("voice-error"), std::vector<std::string>{json_text(kMicSentence)});
    EXPECT_EQ(voice_state.snapshot().message, kMicSentence);
    // Without a transcript there is nothing to log, so the prompt log is not even created.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "prompts.jsonl"));
}

TEST_F(VoicePtt, DroppedTaskStillReleasesBusy) {
    ptt = std::make_unique<PushToTalk>([&] {
        voice::ptt::Services s;
        s.audio = &audio;
        s.voice_state = &voice_state;
        s.voice_result = &voice_result;
        s.run_after = [](auto, auto) {};
        // Destroys the task without running it. Busy must be released by that destruction as well,
        // or every later start would be refused.
        s.run_task = [](std::function<void()>) {};  // the run time went away
        return s;
    }());
    record();
    EXPECT_FALSE(ptt->busy());
}

TEST_F(VoicePtt, WatchdogStopsOnlyTheRecordingItWasArmedFor) {
    // When the timer stops a recording there is no caller to pass the auto-send flag, so the
    // stored setting decides. The second recording below shows it.
    ASSERT_TRUE(settings::set_voice_auto_send(true).ok());
    record();
    wait_done();
    ASSERT_TRUE(begin().ok());
    ASSERT_EQ(watchdogs.size(), 2u);
    EXPECT_EQ(watchdog_delays[0], std::chrono::seconds(30));

    // Firing the timer of the first recording while the second one runs must leave the second
    // alone.
    fire_watchdog(0);  // the first recording already ended
    EXPECT_TRUE(capturing());

    app.clear_events();
    audio.feed_f32({0.1f}, 1);
    fire_watchdog(1);
    EXPECT_FALSE(capturing());
    wait_done();
    EXPECT_EQ(log.count("INFO app_lib::voice::ptt push-to-talk hit the 30s cap; stopping the mic"),
              1u);
    EXPECT_EQ(app.payloads("voice-transcript-ready"),
              std::vector<std::string>{R"({"text":"spawn a red sports car","auto_send":true})"});

    // The capture is gone by now, so neither the same timer nor a late stop may produce a second
    // transcript.
    fire_watchdog(1);  // late release of the key: nothing more
    end();
    EXPECT_EQ(app.payloads("voice-transcript-ready").size(), 1u);
}

TEST_F(VoicePtt, GameStartNeedsTheGameSource) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    // The source must be exactly "game", so a capital letter is enough to be refused. Draining
    // afterwards shows that no work was posted either.
    for (auto r : {control->start_from_game("Game", false), control->stop_from_game("desktop")}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "invalid source");
    }
    app.loop.drain();
    EXPECT_FALSE(capturing());
    EXPECT_TRUE(app.events().empty());
}

TEST_F(VoicePtt, GameRecordingWithTheBarOpenIsKeptForTheGame) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    // Success means only that the request was accepted. The capture starts on the loop, which is
    // why the loop is drained before checking.
    ASSERT_TRUE(control->start_from_game("game", true).ok());
    app.loop.drain();
    ASSERT_TRUE(capturing());
    audio.feed_f32({0.1f, 0.2f}, 2);
    ASSERT_TRUE(control->stop_from_game("game").ok());
    wait_done();

    EXPECT_EQ(app.events(), (std::vector<Event>{{"voice-phase", R"("listening")"},
                                                {"voice-phase", R"("processing")"},
                                                {"voice-transcript-ready", kStubReady}}));
    // The game can take the transcript once; a second take finds nothing.
    EXPECT_EQ(voice_result.take_result(), "spawn a red sports car");
    EXPECT_EQ(voice_result.take_result(), std::nullopt);
    EXPECT_TRUE(submitted.empty());
}

TEST_F(VoicePtt, GameRecordingWithTheBarClosedIsQueued) {
    // The first round has the queue accept the wish, the second has it refuse. The wish is
    // submitted exactly once either way.
    for (std::optional<std::string> refusal :
         {std::optional<std::string>(), std::optional<std::string>("queue lock poisoned")}) {
        app.clear_events();
        submitted.clear();
        submit_error = refusal;
        auto control = voice::ptt::make_voice_control(*ptt, app);
        ASSERT_TRUE(control->start_from_game("game", false).ok());
        app.loop.drain();
        audio.feed_f32({0.1f}, 1);
        ASSERT_TRUE(control->stop_from_game("game").ok());
        wait_done();

        EXPECT_EQ(submitted, (std::vector<std::pair<std::string, std::string>>{
                                 {"spawn a red sports car", "voice"}}));
        if (!refusal) {
            EXPECT_EQ(app.payloads("voice-transcript-ready"),
                      std::vector<std::string>{kStubQueued});
        } else {
            EXPECT_TRUE(app.payloads("voice-transcript-ready").empty());
            // The page gets the queue's own error text, while the voice state, which the game
            // reads, gets the general sentence.
            EXPECT_EQ(app.payloads("voice-error"), std::vector<std::string>{json_text(*refusal)});
            EXPECT_EQ(voice_state.snapshot().message, kGeneric);
        }
        EXPECT_EQ(voice_result.take_result(), std::nullopt);
    }
}

// The game presses its talk key again as soon as its last wish shows up in the queue; that press
// must record, not meet the last recording's busy flag.
TEST_F(VoicePtt, GamePressRightAfterItsTranscriptWasQueuedRecords) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    // Starts empty so that a callback that never ran is not mistaken for busy being false.
    std::optional<bool> busy_when_queued;
    on_submit = [&] {
        busy_when_queued = ptt->busy();
        EXPECT_TRUE(control->start_from_game("game", false).ok());
    };
    ASSERT_TRUE(control->start_from_game("game", false).ok());
    app.loop.drain();
    audio.feed_f32({0.1f}, 1);
    ASSERT_TRUE(control->stop_from_game("game").ok());
    wait_done();
    // The callback posts its start from the task, possibly after wait_done() had emptied the loop,
    // so the loop is drained once more.
    app.loop.drain();

    EXPECT_EQ(busy_when_queued, false);
    EXPECT_TRUE(capturing());
    // The older recording finishes after the new one was requested, and must not put its own idle
    // state over Listening.
    EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Listening);
    EXPECT_EQ(app.payloads("voice-error"), std::vector<std::string>{});
    // Cleared before the last stop, because the callback refers to locals of this test that are
    // gone when the fixture waits for remaining tasks.
    on_submit = nullptr;
    end();
}

// A game press refused while the last recording is still being processed shows as an error in
// the voice state, which is all the game reads; the page keeps its own state, as before.
TEST_F(VoicePtt, GamePressRefusedAsBusyShowsTheErrorPhase) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    hold_tasks = true;
    ASSERT_TRUE(control->start_from_game("game", false).ok());
    app.loop.drain();
    audio.feed_f32({0.1f}, 1);
    ASSERT_TRUE(control->stop_from_game("game").ok());
    app.loop.drain();
    ASSERT_TRUE(ptt->busy());

    // Still reports success: whether a recording is in progress is decided on the loop, after this
    // call has returned.
    ASSERT_TRUE(control->start_from_game("game", true).ok());
    app.loop.drain();
    const std::string still_working =
        "Still working on your last message — wait a moment, then hold to talk again";
    EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Error);
    EXPECT_EQ(voice_state.snapshot().message, still_working);
    EXPECT_EQ(app.payloads("voice-error"), std::vector<std::string>{json_text(still_working)});
    EXPECT_TRUE(log.lines().empty());

    run_held_tasks();
    wait_done();
    // Finishing the held recording replaces the error phase, so the game is not left with a stale
    // error.
    EXPECT_EQ(voice_state.snapshot().phase, VoicePhase::Idle);
    // The refused press said the bar was open, but the first recording keeps its own route and is
    // still queued.
    EXPECT_EQ(
        submitted,
        (std::vector<std::pair<std::string, std::string>>{{"spawn a red sports car", "voice"}}));
}

TEST_F(VoicePtt, GameStopTakesOverADesktopRecordingBeingProcessed) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    ASSERT_TRUE(control->stop_from_game("game").ok());  // nothing going on: nothing happens
    app.loop.drain();
    EXPECT_TRUE(app.events().empty());

    hold_tasks = true;
    record(/*auto_send=*/true);
    // The recording has already stopped and its task is held, so this stop only changes where the
    // transcript goes. It is queued as a wish, and the event carries auto_send false although the
    // recording was stopped with true.
    ASSERT_TRUE(control->stop_from_game("game").ok());
    app.loop.drain();
    run_held_tasks();
    wait_done();
    EXPECT_EQ(
        submitted,
        (std::vector<std::pair<std::string, std::string>>{{"spawn a red sports car", "voice"}}));
    EXPECT_EQ(app.payloads("voice-transcript-ready"), std::vector<std::string>{kStubQueued});
}

// Three threads feed samples, start and stop at the same time. Which starts succeed depends on
// timing, so the test checks a balance of events and not a fixed sequence.
TEST_F(VoicePtt, ConcurrencyMicrophoneGameRoutesAndDesktopStops) {
    auto control = voice::ptt::make_voice_control(*ptt, app);
    std::atomic<bool> stop{false};
    std::thread mic([&] {
        const std::vector<float> block(480, 0.1f);
        while (!stop.load()) {
            audio.feed_f32(block, block.size());
        }
    });
    std::thread game([&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(control->start_from_game("game", i % 2 == 0).ok());
            EXPECT_TRUE(control->stop_from_game("game").ok());
        }
    });
    for (int i = 0; i < 40; ++i) {
        (void)begin();
        end(i % 2 == 0);
    }
    // The order matters: the game thread ends, its posted work is drained, a capture left open is
    // stopped, and only then does the microphone go quiet.
    game.join();
    app.loop.drain();
    end();
    stop.store(true);
    mic.join();
    wait_done();

    // Every stop that found a capture ends in exactly one outcome, whoever asked for it.
    const auto ready = app.payloads("voice-transcript-ready").size();
    // Only the no-audio sentence counts as the outcome of a stop. Starts refused as busy send
    // voice-error too, with another text, and would upset the balance.
    size_t failed = 0;
    for (auto& e : app.payloads("voice-error")) {
        failed += e == json_text(kMicSentence) ? 1 : 0;
    }
    const auto phases = app.payloads("voice-phase");
    const auto processing = std::count(phases.begin(), phases.end(), R"("processing")");
    // Each stop that found a capture announces processing once, so the count must match
    // transcripts plus no-audio errors.
    EXPECT_EQ(static_cast<size_t>(processing), ready + failed);
}

TEST_F(VoicePtt, RegistersOnlyTheAcceptedKeys) {
    // The saved key is trimmed and put in upper case before it is compared, which is why the
    // refusal of "ctrl+f9" names CTRL+F9.
    const std::pair<std::string, std::string> cases[] = {
        {" f10 ", ""},
        {"f9 ", ""},
        {"F11", "unsupported hotkey: F11"},
        {"ctrl+f9", "unsupported hotkey: CTRL+F9"},
    };
    for (const auto& [pref, error] : cases) {
        ASSERT_TRUE(settings::set_voice_hotkey(pref).ok());
        // Cleared so that a key left from the previous case cannot pass for one registered now.
        app.fake_hotkeys.registered_key.clear();
        auto r = ptt->register_hotkey(app);
        EXPECT_EQ(r.ok() ? "" : r.error(), error) << pref;
        EXPECT_EQ(app.fake_hotkeys.registered_key,
                  error.empty() ? support::to_upper(support::trim(pref)) : "");
    }
    ASSERT_TRUE(settings::set_voice_hotkey("F9").ok());
    app.fake_hotkeys.refusal = "the key F9 is already taken by another program";
    auto r = ptt->register_hotkey(app);
    ASSERT_FALSE(r.ok());
    // A refusal from the system side is passed on word for word.
    EXPECT_EQ(r.error(), *app.fake_hotkeys.refusal);
}

// A key saved after start-up listens only from the next start; until then the game names the
// key that works.
TEST_F(VoicePtt, ListeningNamesTheRegisteredKeyNotOneSavedLater) {
    EXPECT_EQ(ptt->registered_hotkey(), std::nullopt);
    ASSERT_TRUE(settings::set_voice_hotkey("F9").ok());
    ASSERT_TRUE(ptt->register_hotkey(app).ok());
    ASSERT_TRUE(settings::set_voice_hotkey("F10").ok());
    EXPECT_EQ(ptt->registered_hotkey(), "F9");
    ASSERT_TRUE(begin().ok());
    EXPECT_EQ(voice_state.snapshot().message, "Listening… Talk now, then let go of F9.");
    end();
}

TEST_F(VoicePtt, HotkeyPressAndReleaseRecordOnTheMainThread) {
    ASSERT_TRUE(ptt->register_hotkey(app).ok());
    ASSERT_TRUE(settings::set_voice_auto_send(true).ok());
    auto& key = app.fake_hotkeys.handler;

    key(shell::KeyState::Pressed);
    // The repeat announces listening a second time but neither restarts the capture nor arms
    // another timer.
    key(shell::KeyState::Pressed);  // auto-repeat while held
    app.loop.drain();
    EXPECT_TRUE(capturing());
    EXPECT_EQ(watchdogs.size(), 1u);
    audio.feed_f32({0.1f}, 1);
    key(shell::KeyState::Released);
    wait_done();
    EXPECT_EQ(app.events(),
              (std::vector<Event>{{"voice-phase", R"("listening")"},
                                  {"voice-phase", R"("listening")"},
                                  {"voice-phase", R"("processing")"},
                                  {"voice-transcript-ready",
                                   R"({"text":"spawn a red sports car","auto_send":true})"}}));

    app.clear_events();
    hold_tasks = true;
    key(shell::KeyState::Pressed);
    app.loop.drain();
    audio.feed_f32({0.1f}, 1);
    key(shell::KeyState::Released);
    // This press arrives while the task is held back, so it is refused as busy.
    key(shell::KeyState::Pressed);  // still processing
    app.loop.drain();
    EXPECT_EQ(app.payloads("voice-error"),
              std::vector<std::string>{json_text(
                  "Still working on your last message — wait a moment, then hold to talk again")});
    // Unlike a refused game press, a refused hotkey press tells the page but leaves the voice
    // state as it was.
    EXPECT_EQ(voice_state.snapshot().message, "Thinking about what you said…");
    run_held_tasks();
}

// The key stays down and keeps repeating its press: after the cap, or after a start that
// failed, nothing more happens until it goes up.
TEST_F(VoicePtt, HeldKeyStartsNothingMoreAfterItsCaptureEnded) {
    ASSERT_TRUE(ptt->register_hotkey(app).ok());
    ASSERT_TRUE(settings::set_voice_auto_send(true).ok());
    auto& key = app.fake_hotkeys.handler;

    key(shell::KeyState::Pressed);
    app.loop.drain();
    audio.feed_f32({0.1f}, 1);
    // Ends the capture at the cap while the key still counts as held down.
    fire_watchdog(0);
    wait_done();
    for (int i = 0; i < 3; ++i) {
        key(shell::KeyState::Pressed);
    }
    app.loop.drain();
    EXPECT_FALSE(capturing());
    // The release finds no capture to stop, so it adds no transcript; it only makes the next press
    // count as a new one.
    key(shell::KeyState::Released);
    wait_done();
    EXPECT_EQ(watchdogs.size(), 1u);
    EXPECT_EQ(app.payloads("voice-transcript-ready").size(), 1u);

    audio.has_device = false;
    app.clear_events();
    for (int i = 0; i < 3; ++i) {
        key(shell::KeyState::Pressed);
    }
    key(shell::KeyState::Released);
    app.loop.drain();
    // Three repeats of a press whose start failed give one error and one log line, not three.
    EXPECT_EQ(app.payloads("voice-error"), std::vector<std::string>{json_text(kMicSentence)});
    EXPECT_EQ(
        log.count("WARN app_lib::voice::ptt push-to-talk could not start: no microphone found"),
        1u);

    // A fresh press records again.
    audio.has_device = true;
    key(shell::KeyState::Pressed);
    app.loop.drain();
    EXPECT_TRUE(capturing());
    audio.feed_f32({0.1f}, 1);
    key(shell::KeyState::Released);
    wait_done();
}

TEST_F(VoicePtt, MissingModelIsFetchedFirst) {
    // Without the stub the recording has to find a real model file, so ensure_model comes into
    // play.
    testsupport::ScopedEnv no_stub("DRAVEX_QWISP_VOICE_STUB", std::nullopt);
    record();
    wait_done();
    EXPECT_EQ(
        app.payloads("voice-error"),
        std::vector<std::string>{json_text(
            "Could not download the speech model: check your internet connection and try again")});

    // Once the model is in place the transcription follows; this one is not a model at all, so
    // the check refuses it before the speech library sees it.
    app.clear_events();
    auto path = data.path() / "models" / "ggml-base.en.bin";
    // Replaced only after wait_done(), since no lock protects this member against a running task.
    // It refers to the local path, so the recording must finish within this test.
    ensure_model = [&]() -> support::Result<std::filesystem::path> {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written
        // before the path is returned.
        std::ofstream(path) << "not a model";
        return path;
    };
    record();
    wait_done();
    // Processing is announced twice when the model has to be fetched first, against once in the
    // stub tests.
    EXPECT_EQ(app.events(),
              (std::vector<Event>{
                  {"voice-phase", R"("processing")"},
                  {"voice-phase", R"("processing")"},
                  {"voice-error", json_text(voice::model::kDamagedModelText)}}));
    // The refused file is deleted, so a later recording does not meet the same damaged model
    // again.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
