/*
 * Exercises the voice state store, the voice result store and the functions friendly_error and
 * snapshot_to_json through their public calls. Where age matters, the store is given a FakeClock
 * and advance() moves it, so limits of up to ten minutes are reached without waiting. Each test
 * builds its own stores, so nothing carries over between tests and their order is free.
 * poison_for_test() brings a store into its broken-lock state, after which reads must give the
 * empty answer instead of what was stored.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/enum_print.h"
#include "voice/state.h"

using namespace std::chrono_literals;
using voice::state::VoicePhase;
using voice::state::VoiceStateSnapshot;

namespace {

const char* const kGeneric = "Voice didn't work that time — hold the talk key and try again";
const char* const kMicrophone =
    "Microphone is off or blocked: check Windows Settings > Privacy > Microphone";

}  // namespace

TEST(VoiceState, SeqCountsChangesAndRepeatsRefreshTheAge) {
    support::FakeClock clock;
    voice::state::VoiceStateStore store(clock);
    store.set_state(VoicePhase::Listening, "a");
    EXPECT_EQ(store.snapshot().seq, 1u);

    // The two steps add up to 100 s, past the 60 s limit for Listening. The record still reads as
    // Listening because the repeat between them restarted its age, which leaves 50 s.
    clock.advance(50s);
    store.set_state(VoicePhase::Listening, "a");  // same: no new seq, but the age restarts
    clock.advance(50s);
    EXPECT_EQ(store.snapshot(), (VoiceStateSnapshot{VoicePhase::Listening, "a", 1}));

    // Same phase, other message: that counts as a change, so seq goes from 1 to 2.
    store.set_state(VoicePhase::Listening, "b");
    EXPECT_EQ(store.snapshot().seq, 2u);
}

// The limit itself is already stale: Listening still reads at 59 s and is Idle at 60 s. Expiry
// empties the message but keeps seq at 1, so going stale does not count as a change.
TEST(VoiceState, StaleRecordsReadAsIdleWithTheirSeq) {
    struct Case {
        VoicePhase phase;
        std::chrono::seconds limit;
    } cases[] = {
        {VoicePhase::Listening, 60s}, {VoicePhase::Processing, 600s}, {VoicePhase::Error, 8s}};
    for (const auto& c : cases) {
        support::FakeClock clock;
        voice::state::VoiceStateStore store(clock);
        store.set_state(c.phase, "m");
        clock.advance(c.limit - 1s);
        EXPECT_EQ(store.snapshot(), (VoiceStateSnapshot{c.phase, "m", 1}));
        clock.advance(1s);
        EXPECT_EQ(store.snapshot(), (VoiceStateSnapshot{VoicePhase::Idle, "", 1}));
    }
}

TEST(VoiceState, PoisonedLockDropsWritesAndReadsIdle) {
    voice::state::VoiceStateStore store;
    store.set_state(VoicePhase::Error, "x");
    store.poison_for_test();
    store.set_state(VoicePhase::Listening, "y");
    // A seq of 0 tells this from an expired record, which would have kept the 1 from the first
    // write.
    EXPECT_EQ(store.snapshot(), (VoiceStateSnapshot{VoicePhase::Idle, "", 0}));
}

// Matching ignores case. "voice busy" and "failed to open microphone" match with more text after
// them, while "no audio captured yet" passes through, so that rule needs the whole text. A text
// without a rule comes back unchanged, capitals included.
TEST(VoiceState, FriendlyErrorRules) {
    struct Case {
        const char* raw;
        const char* want;
    } cases[] = {
        {"voice busy: still working on the last recording",
         "Still working on your last message — wait a moment, then hold to talk again"},
        {"VOICE BUSY",
         "Still working on your last message — wait a moment, then hold to talk again"},
        {"NO AUDIO CAPTURED", kMicrophone},
        {"empty transcript", kMicrophone},
        {"failed to open microphone: device gone", kMicrophone},
        {"no audio captured yet", "no audio captured yet"},
        {"Whisper model not downloaded",
         "Speech model is not ready yet — hold to talk again after download finishes"},
        {"model download HTTP 404",
         "Could not download the speech model: check your internet connection and try again"},
        {"downloaded model failed SHA-256 check",
         "Could not download the speech model: check your internet connection and try again"},
        {"Invalid Sample Rate", "Invalid Sample Rate"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(voice::state::friendly_error(c.raw), c.want) << c.raw;
    }
}

TEST(VoiceState, ErrorListeningAndDownloadMessages) {
    voice::state::VoiceStateStore store;
    // friendly_error hands this text back as it is, but the store shows the generic message in its
    // place.
    store.set_error("invalid sample rate");
    EXPECT_EQ(store.snapshot().message, kGeneric);
    store.set_error("no microphone found");
    EXPECT_EQ(store.snapshot().message, kMicrophone);

    // The key name is trimmed and put in capitals; a blank one falls back to F9.
    store.set_listening("  f10\t");
    EXPECT_EQ(store.snapshot().message, "Listening… Talk now, then let go of F10.");
    store.set_listening("  ");
    EXPECT_EQ(store.snapshot().message, "Listening… Talk now, then let go of F9.");

    // The percentage is rounded down to tens and capped at 100: 47 shows 40, 9 shows 0, 250 shows
    // 100.
    struct Case {
        uint8_t percent;
        const char* want;
    } cases[] = {{47, "Downloading speech model (40%)…"},
                 {9, "Downloading speech model (0%)…"},
                 {100, "Downloading speech model (100%)…"},
                 {250, "Downloading speech model (100%)…"}};
    for (const auto& c : cases) {
        store.set_downloading(c.percent);
        auto s = store.snapshot();
        EXPECT_EQ(s.phase, VoicePhase::Processing);
        EXPECT_EQ(s.message, c.want);
    }
}

TEST(VoiceState, SnapshotJsonHasSortedKeys) {
    EXPECT_EQ(voice::state::snapshot_to_json({VoicePhase::Listening, "hi \"x\"", 7}),
              R"({"message":"hi \"x\"","phase":"listening","seq":7})");
}

TEST(VoiceResult, TakenOnceWithinSixtySeconds) {
    support::FakeClock clock;
    voice::state::VoiceResultStore store(clock);
    store.store_result(" spawn a car ");
    clock.advance(59s);
    EXPECT_EQ(store.take_result(), " spawn a car ");
    EXPECT_EQ(store.take_result(), std::nullopt);

    store.store_result("old");
    store.store_result("   ");  // blank keeps the older one
    // At exactly 60 s a result is gone, while 59 s was still in time above.
    clock.advance(60s);
    EXPECT_EQ(store.take_result(), std::nullopt);
    store.store_result("new");
    store.clear_result();
    EXPECT_EQ(store.take_result(), std::nullopt);

    store.store_result("lost");
    store.poison_for_test();
    EXPECT_EQ(store.take_result(), std::nullopt);
}
