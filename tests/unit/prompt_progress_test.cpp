/*
 * Covers the store that tracks how far each prompt has come and the functions that turn a raw
 * outcome into a line for the player. Reports enter through update_progress, apply_game_update or
 * finish_progress; the first two return the resulting record, and latest_progress gives back the
 * one changed last. The store shares a fake clock and a recording event sink with its tests, so
 * timestamps and emitted events can be checked exactly. The wording functions end_line,
 * cap_message and has_timeout_word are called without a store.
 */
#include "prompt_progress/prompt_progress.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/recording_event_sink.h"

using prompt_progress::ProgressStage;
using prompt_progress::ProgressUpdateBody;

namespace {

// clock and events must stay declared before store, which is built from them and is destroyed
// first. GoogleTest makes a fresh fixture for each test, so ids such as "w" and "A" can be reused
// without records leaking across.
class ProgressStoreTest : public ::testing::Test {
  protected:
    support::FakeClock clock;
    testsupport::RecordingEventSink events;
    prompt_progress::ProgressStore store{clock, events};
};

// ordered_json writes keys in the order they were added, while plain json sorts them by name, so
// the same record has two exact texts. An unset success is written as null, not left out.
TEST_F(ProgressStoreTest, JsonFormsKeepDeclaredAndSortedOrder) {
    // This many milliseconds after the epoch is 2026-01-02 03:04:05.120 UTC; the trailing zero
    // shows that the fraction keeps three digits.
    clock.set_utc(support::UtcTime(std::chrono::milliseconds(1'767'323'045'120)));
    auto p = store.update_progress("w1", "desktop", "spawn \"car\"", ProgressStage::Running,
                                   "Running it in the game.", 2, 5, "spawn");
    EXPECT_EQ(
        nlohmann::ordered_json(p).dump(),
        R"({"id":"w1","prompt":"spawn \"car\"","source":"desktop","stage":"running",)"
        R"("message":"Running it in the game.","step_index":2,"step_total":5,)"
        R"("step_name":"spawn","updated_at":"2026-01-02T03:04:05.120+00:00","success":null})");
    EXPECT_EQ(nlohmann::json(p).dump(),
              R"({"id":"w1","message":"Running it in the game.","prompt":"spawn \"car\"",)"
              R"("source":"desktop","stage":"running","step_index":2,"step_name":"spawn",)"
              R"("step_total":5,"success":null,"updated_at":"2026-01-02T03:04:05.120+00:00"})");
}

TEST_F(ProgressStoreTest, GameUpdatesValidateStageAndFillDefaults) {
    // Stage names must match exactly: neither a capital letter nor a leading space is forgiven. A
    // refused update leaves no event and no record behind.
    EXPECT_EQ(store.apply_game_update({"w", "Planning"}).error(), "invalid stage");
    EXPECT_EQ(store.apply_game_update({"w", " running"}).error(), "invalid stage");
    EXPECT_TRUE(events.events().empty());
    EXPECT_FALSE(store.latest_progress());

    // The fields are filled by position: id, stage, message. The empty message is replaced by the
    // stage's stock line, and the source falls back to "game".
    ProgressUpdateBody running{"w", "running", ""};
    auto r = store.apply_game_update(running);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->message, "Running it in the game.");
    EXPECT_EQ(r->source, "game");
    EXPECT_EQ(r->prompt, "");

    // Only a truly empty message gets the stock line; two spaces count as text and are kept as
    // sent.
    ProgressUpdateBody blank{"w", "planning", "  "};
    EXPECT_EQ(store.apply_game_update(blank)->message, "  ");

    // The mod's own words stand for a final stage too; only outcomes get the friendly line.
    ProgressUpdateBody failed{"w",          "failed", "lua error", std::nullopt, std::nullopt,
                              std::nullopt, "p",      "voice",     false};
    // A source given in the body overrides the "game" default. Comparing success with false also
    // proves that it is set, since an empty optional does not equal false.
    auto f = store.apply_game_update(failed);
    EXPECT_EQ(f->message, "lua error");
    EXPECT_EQ(f->source, "voice");
    EXPECT_EQ(f->success, false);
}

// Step fields belong to one report and are not merged into the next: a report without them wipes
// 2, 5 and "spawn", and so does finishing.
TEST_F(ProgressStoreTest, StepsAreKeptAndClearedByTheNextReport) {
    ProgressUpdateBody with_steps{"w", "running", "go", 2, 5, "spawn"};
    auto a = store.apply_game_update(with_steps);
    EXPECT_EQ(a->step_index, 2u);
    EXPECT_EQ(a->step_total, 5u);
    EXPECT_EQ(a->step_name, "spawn");
    store.apply_game_update({"w", "running"}).value();
    auto b = store.latest_progress();
    // The optionals are tested for presence, not value, so even a leftover index of 0 would fail
    // here.
    EXPECT_FALSE(b->step_index || b->step_total || b->step_name);

    store.apply_game_update(with_steps).value();
    store.finish_progress("w", "game", "", true, "");
    auto done = store.latest_progress();
    EXPECT_EQ(done->stage, ProgressStage::Finished);
    EXPECT_FALSE(done->step_index || done->step_total || done->step_name);
    EXPECT_EQ(done->success, true);
}

// Recency decides, not stage: B is merely queued yet replaces the running A. The test does not
// advance the clock, so the order has to come from the sequence of changes. An update for an
// unknown id creates its record.
TEST_F(ProgressStoreTest, LatestIsTheRecordChangedLastAndEveryChangeIsAnEvent) {
    store.update_progress("A", "desktop", "a", ProgressStage::Running, "run");
    store.update_progress("B", "desktop", "b", ProgressStage::Queued, "line");
    EXPECT_EQ(store.latest_progress()->id, "B");
    store.apply_game_update({"never-queued", "planning"}).value();
    EXPECT_EQ(store.latest_progress()->id, "never-queued");
    EXPECT_EQ(events.outline(), (std::vector<std::string>{"stage_running A", "stage_queued B",
                                                          "stage_planning never-queued"}));
}

// With the store poisoned, the caller still gets its record and the event still goes out, but
// nothing can be read back through latest_progress.
TEST_F(ProgressStoreTest, PoisonedStoreStillWritesTheEvent) {
    store.poison_for_test();
    auto p = store.update_progress("A", "desktop", "a", ProgressStage::Queued, "line");
    EXPECT_EQ(p.id, "A");
    EXPECT_EQ(events.outline(), std::vector<std::string>{"stage_queued A"});
    EXPECT_FALSE(store.latest_progress());
}

// A message with a plain space is trimmed, gets a capital first letter and a closing period unless
// it already ends in punctuation, then follows "All done!". Single words and certain script or
// timer phrases give way to "Check the game."
TEST(EndLine, SuccessLines) {
    // This is 300 characters long. The result keeps the capital S plus 216 more, 217 in all, and
    // three dots bring it to 220; the "All done!" prefix is not counted in that limit.
    const std::string long_msg = "spawn " + std::string(294, 'x');
    struct Case {
        std::string message;
        std::string want;
    } cases[] = {
        {"Spawned a red car.", "All done! Spawned a red car."},
        {"spawned 3 cars", "All done! Spawned 3 cars."},
        {"Spawned 2 cars...", "All done! Spawned 2 cars..."},
        {"  is it really?  ", "All done! Is it really?"},
        {"\xC3\x9f is here", "All done! SS is here."},  // full upper-casing of the first letter
        {"", "All done! Check the game."},
        {"ok", "All done! Check the game."},
        {"Done!", "All done! Check the game."},
        {"...", "All done! Check the game."},
        {"two\twords", "All done! Check the game."},  // only a plain space makes a sentence
        {"Script executed: 4 lines", "All done! Check the game."},
        {"Immediate script ran", "All done! Check the game."},
        {"Timer set", "All done! Check the game."},
        {"Execution complete", "All done! Check the game."},
        {long_msg, "All done! S" + long_msg.substr(1, 216) + "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prompt_progress::end_line(true, c.message), c.want) << c.message;
    }
}

// The order of the rules matters where a message fits several. "Proxy timeout" gets the connection
// line, not the timeout one, and "Request timed out" gets its own line while "script timed out"
// gets the general one.
TEST(EndLine, FailureRulesFirstMatchWins) {
    // This finished line passes through only when it matches exactly. One added space sends it to
    // the general fallback, which also shows that the word "busy" inside a longer text is not
    // enough for the busy rule.
    const std::string too_busy = "Dravex stayed too busy. Wait a little, then try your wish again.";
    // With a space added this no longer passes unchanged, but it still falls under the connection
    // rule instead of the general fallback.
    const std::string disconnected =
        "Dravex disconnected. Restart the game and try your wish again.";
    const std::string wrong = "Something went wrong. Try again or ask a grown-up for help.";
    // At 310 characters this is over the limit, so a line passed through as written is also cut to
    // 217 characters plus three dots.
    const std::string long_hitch = "The hitch " + std::string(300, 'h');
    struct Case {
        std::string message;
        std::string want;
    } cases[] = {
        {too_busy, too_busy},
        {too_busy + " ", wrong},
        {disconnected, disconnected},
        {disconnected + " ", "Could not reach the Qwisp app on your PC."},
        {"Cancelled by stop", "Stopped before it started."},
        {"CANCELLED BY STOP now", "Stopped before it started."},
        {"Stopped by the player", "Stopped."},
        {"  Not possible in Dravex:   the bridge is too long  ", "the bridge is too long"},
        {"Not possible in Dravex:", ""},
        {"not possible in Dravex: x", wrong},
        {"spawnRamp failed",
         "The jump ramp would not fit there. Try again, or drive to a big open space first."},
        {"Proxy timeout", "Could not reach the Qwisp app on your PC."},
        {"Connection refused", "Could not reach the Qwisp app on your PC."},
        {"Rate limit hit", "Too many tries too fast. Wait a minute and try again."},
        {"plan syntax error", "The game could not read the plan. Try saying it a different way."},
        {"bad API response", "The qwisp got mixed up. Try again, or say it a different way."},
        {"The trailer is too heavy to tow", "The trailer is too heavy to tow"},
        {"the trailer is too heavy to tow", wrong},
        {long_hitch, long_hitch.substr(0, 217) + "..."},
        {"NO_MATCHING_COUPLER_PAIR",
         "Those vehicles cannot hitch together. Use a semi truck or a pickup with a tow hitch for "
         "trailers."},
        {"coupler_offsets_not_ready",
         "The hitch is still getting ready. Wait a moment and try again."},
        {"hitch_gap_m=3", "The trailer did not latch on time. Try the wish again."},
        {"couple_session_busy", "Still hitching another trailer. Wait a moment and try again."},
        {"Request timed out",
         "That took a while to think up. Try again \u2014 shorter wishes usually answer faster."},
        {"script timed out", "That wish took too long, so it stopped. Try a smaller one."},
        {"error: timeout.", "That wish took too long, so it stopped. Try a smaller one."},
        {"Timeout while spawning", "That wish took too long, so it stopped. Try a smaller one."},
        {"request_timeout", wrong},
        {"Validation failed: x", "The plan did not look safe to run. Try simpler words."},
        {"  Busy ", "Dravex is busy with another prompt."},
        {"game is busy with another prompt", "Dravex is busy with another prompt."},
        {"operator non-scene request",
         "That looks like a grown-up test message, not a wish for the game. Say what you want to "
         "see in Dravex."},
        {"", wrong},
    };
    // The message is printed with a failure because it identifies the row; several rows share the
    // same expected line.
    for (const auto& c : cases) {
        EXPECT_EQ(prompt_progress::end_line(false, c.message), c.want) << c.message;
    }
}

// The limit is 220 characters, dots included, counted as code points. The 220 cars take 880 bytes
// and still pass whole; counting bytes would cut them and could split a character.
TEST(EndLine, CapCountsCodePointsAndTimeoutWordsArePieces) {
    const std::string car = "\xF0\x9F\x9A\x97";  // one character, four bytes
    std::string exact;
    for (int i = 0; i < 220; ++i) {
        exact += car;
    }
    EXPECT_EQ(prompt_progress::cap_message(exact), exact);
    std::string want;
    // 217 is the limit of 220 less the three dots. One extra "x" makes 221 characters, so three
    // cars and the "x" give way to the dots.
    for (int i = 0; i < 217; ++i) {
        want += car;
    }
    EXPECT_EQ(prompt_progress::cap_message(exact + "x"), want + "...");

    // Spaces, colons, periods and hyphens end a word, so "timeout" stands alone in each of these.
    for (const char* yes : {"timeout", "error: timeout.", "x-timeout-y", "\xC3\xA9 timeout"}) {
        EXPECT_TRUE(prompt_progress::has_timeout_word(yes)) << yes;
    }
    // Underscores, digits and letters join onto the word, accented letters included. This is why
    // end_line gives "request_timeout" the general failure line.
    for (const char* no : {"request_timeout", "timeouts", "timeout2", "\xC3\xA9timeout", ""}) {
        EXPECT_FALSE(prompt_progress::has_timeout_word(no)) << no;
    }
}

}  // namespace
