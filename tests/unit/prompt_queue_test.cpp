/*
 * Drives a wish queue through submit, claim and outcome report, and checks its answers along with
 * the events and progress records that come out. A wish waits as pending until a claim makes it
 * active; a busy report for the active wish usually puts it back at the front for a later retry,
 * and another outcome ends it. Queue, progress store and bridge share one fake clock, so holds and
 * time limits are reached by advancing it, and sweep_now applies the limits that have run out. The
 * store also asks the queue for the text and source of a wish when a game report leaves them out.
 * The last test runs the same path from several threads and counts how often each wish ends.
 */
#include "prompt_queue/prompt_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using prompt_progress::ProgressStage;
using prompt_queue::OutcomeBody;

namespace {

// Spelled out in full, so a change in the wording the queue sends fails the tests that compare
// with these. The concurrency test compares with the header's constants instead.
const std::string kTooBusy = "Dravex stayed too busy. Wait a little, then try your wish again.";
const std::string kDisconnected = "Dravex disconnected. Restart the game and try your wish again.";
const std::string kRequeued = "Dravex is still finishing up. Your wish is next in line.";

class PromptQueueTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse. The clock has to come first and
    // the queue last, because the queue is given all the others.
    support::FakeClock clock;
    testsupport::RecordingEventSink events;
    prompt_progress::ProgressStore progress{clock, events};
    game_ready::BridgePoll bridge{clock};
    prompt_queue::PromptQueue queue{clock, progress, bridge, events};

    // Takes the value without checking for an error, so the text must hold more than white space.
    prompt_queue::QueuedPrompt submit(const std::string& text) {
        return queue.submit_prompt(text, "desktop").value();
    }
    // Submits a wish and claims it.
    prompt_queue::QueuedPrompt submit_and_claim(const std::string& text) {
        // The claim only works when the new wish is the visible front, so call this with nothing
        // else pending. An active wish is no obstacle: the claim replaces it.
        auto w = submit(text);
        EXPECT_TRUE(queue.claim_prompt(w.id));
        return w;
    }
    // Reports busy through the flag alone, with no message. The ASSERT leaves only this helper on
    // failure, not the test that called it.
    void busy(const std::string& id) {
        ASSERT_TRUE(queue.record_outcome({.id = id, .success = false, .busy = true}).ok());
    }
    // Keeps the events that end a wish and drops the submitted and stage ones. The result holds
    // copies, so it stays valid after events.clear().
    std::vector<testsupport::RecordedEvent> outcomes() {
        std::vector<testsupport::RecordedEvent> out;
        for (auto& e : events.events()) {
            if (e.outcome == "success" || e.outcome == "error") {
                out.push_back(e);
            }
        }
        return out;
    }
};

TEST_F(PromptQueueTest, SubmitTrimsGivesV4IdAndWritesThreeEventsInOrder) {
    auto w = queue.submit_prompt("  Spawn a ramp \t", "voice");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->prompt, "Spawn a ramp");
    EXPECT_EQ(w->source, "voice");
    // The fixed 4 is the UUID version digit, and the group after it must start with 8, 9, a or b,
    // the variant bits of a random UUID.
    EXPECT_TRUE(std::regex_match(
        w->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(events.outline(),
              (std::vector<std::string>{"submitted " + w->id, "stage_queued " + w->id,
                                        "stage_waiting_for_game " + w->id}));
    auto latest = progress.latest_progress();
    EXPECT_EQ(latest->message, "Waiting for Dravex to pick this up.");
    EXPECT_EQ(queue.pending_prompt(), *w);
    // nlohmann::json sorts its keys while ordered_json keeps the order of insertion. The two texts
    // agree because id, prompt, source is already alphabetical.
    EXPECT_EQ(nlohmann::ordered_json(*w).dump(), nlohmann::json(*w).dump());

    // The three bytes form one UTF-8 character that trimming has to count as white space; cutting
    // ASCII blanks alone would leave a prompt that is not empty.
    EXPECT_EQ(queue.submit_prompt(" \xE3\x80\x80 ", "desktop").error(), "prompt is empty");
    // Still the three events of the first submit: a refused prompt leaves no trace.
    EXPECT_EQ(events.events().size(), 3u);
}

TEST(QueuedPromptJson, BothOrdersEscapeTheSameBytes) {
    const prompt_queue::QueuedPrompt p{"w1", "say \"hi\" \\ \u00e9\t\x01 /", "voice"};
    const std::string want = R"({"id":"w1","prompt":"say \"hi\" \\ )"
                             "\u00e9"
                             R"(\t\u0001 /","source":"voice"})";
    EXPECT_EQ(nlohmann::ordered_json(p).dump(), want);
    EXPECT_EQ(nlohmann::json(p).dump(), want);
}

TEST(PromptQueueEventLog, SubmitWritesItsLinesToThePromptLog) {
    testsupport::TempDir dir;
    // Declared ahead of the store and the queue, so the log folder is already redirected when they
    // are built and stays so until they are gone.
    testsupport::ScopedEnv data("DRAVEX_QWISP_APP_DATA_DIR", dir.path().string());
    support::FakeClock clock;
    prompt_progress::ProgressStore progress{clock};
    game_ready::BridgePoll bridge{clock};
    prompt_queue::PromptQueue queue{clock, progress, bridge, prompt_progress::event_log_sink()};
    ASSERT_TRUE(queue.submit_prompt("   ", "desktop").error() == "prompt is empty");
    // A blank prompt must not even create the log file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "prompts.jsonl"));

    auto w = queue.submit_prompt(" Spawn a ramp ", "desktop").value();
    std::ifstream in(dir.path() / "prompts.jsonl");
    std::vector<std::string> outcomes;
    for (std::string line; std::getline(in, line);) {
        // The searches are for compact JSON, without a space after the colon, and for the trimmed
        // prompt, so they also pin the form of the line.
        EXPECT_NE(line.find("\"id\":\"" + w.id + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"prompt\":\"Spawn a ramp\""), std::string::npos) << line;
        auto at = line.find("\"outcome\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        // Steps over the 11 characters of the search text, so the value runs from here to the next
        // quote.
        at += 11;
        outcomes.push_back(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"submitted", "stage_queued", "stage_waiting_for_game"}));
}

// A stop word is needed but is not enough, since one word outside the accepted ones spoils it:
// "please stop the car now" counts and "stop the red car" does not. Punctuation separates words,
// so "stop-stop" is two stop words, while "stopping" is a different word. "please" alone holds no
// stop word.
TEST(StopWish, WordListsAndLimits) {
    struct Case {
        const char* text;
        bool stop;
    } cases[] = {
        {"STOP!", true},
        {"make it stop", true},
        {"please stop the car now", true},
        {"Halt\xE2\x80\xA6 everything, right away!", true},
        {"stop-stop", true},
        {"stop the red car", false},
        {"stop spinning my car right away please", false},  // seven words
        {"please", false},
        {"stopping", false},
        {"!!!", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prompt_queue::is_stop_wish(c.text), c.stop) << c.text;
    }
}

TEST_F(PromptQueueTest, StopWishDrainsPendingInOrderAndLeavesActiveAlone) {
    auto active = submit_and_claim("drive");
    auto a = submit("one");
    auto b = submit("two");
    auto c = submit("three");
    events.clear();

    // The stop wish is queued like any other, and only then are the wishes ahead of it dropped,
    // which makes it the front.
    auto stop = submit("Please STOP!");
    EXPECT_EQ(queue.pending_prompt(), stop);
    EXPECT_EQ(queue.active_prompt_id(), active.id);
    // The order is part of the check: first the three events of the stop wish itself, then an
    // error and a failed stage for each drained wish, oldest first.
    std::vector<std::string> want{"submitted " + stop.id, "stage_queued " + stop.id,
                                  "stage_waiting_for_game " + stop.id};
    for (const auto& w : {a, b, c}) {
        want.push_back("error " + w.id);
        want.push_back("stage_failed " + w.id);
    }
    EXPECT_EQ(events.outline(), want);
    for (const auto& e : outcomes()) {
        EXPECT_EQ(e.message, "Cancelled by stop");
        EXPECT_FALSE(e.call_id);
    }
    // The progress text differs from the outcome message, so the two are checked apart.
    EXPECT_EQ(progress.latest_progress()->message, "Stopped before it started.");

    auto ordinary = submit("stop the red car");
    EXPECT_EQ(queue.pending_prompt(), stop);  // queued behind, nothing drained
    (void)ordinary;
}

TEST_F(PromptQueueTest, OnlyTheVisibleFrontCanBeClaimed) {
    auto a = submit("one");
    auto b = submit("two");
    // Being in the queue is not enough: b stands behind a, so its claim is refused just as an
    // unknown id is.
    EXPECT_FALSE(queue.claim_prompt(b.id));
    EXPECT_FALSE(queue.claim_prompt("nope"));
    // A successful claim hands back the whole wish and moves its progress on to the understanding
    // stage.
    EXPECT_EQ(queue.claim_prompt(a.id), a);
    auto p = progress.latest_progress();
    EXPECT_EQ(p->stage, ProgressStage::Understanding);
    EXPECT_EQ(p->message, "Understanding your prompt.");

    // A second claim replaces the active wish without any outcome for the first.
    EXPECT_EQ(queue.claim_prompt(b.id), b);
    EXPECT_EQ(queue.active_prompt_id(), b.id);
    EXPECT_TRUE(outcomes().empty());
}

TEST_F(PromptQueueTest, BusyRequeueHoldsTheFrontBackForTwoSeconds) {
    auto a = submit_and_claim("one");
    auto b = submit("two");
    events.clear();
    // The busy flag is not set here; the message alone makes it a busy report, after trimming and
    // without regard to case.
    ASSERT_TRUE(queue.record_outcome({.id = a.id, .success = false, .message = " Busy "}).ok());
    EXPECT_FALSE(queue.active_prompt_id());
    auto p = progress.latest_progress();
    EXPECT_EQ(p->stage, ProgressStage::WaitingForGame);
    EXPECT_EQ(p->message, kRequeued);
    // Going back into the queue is not an end, so no outcome event is written.
    EXPECT_TRUE(outcomes().empty());

    clock.advance(1900ms);
    EXPECT_FALSE(queue.pending_prompt());
    EXPECT_FALSE(queue.claim_prompt(a.id));
    EXPECT_FALSE(queue.claim_prompt(b.id));  // nothing behind a held-back front either
    // That makes 2000 ms since the report. The hold is over at exactly two seconds, not just
    // after.
    clock.advance(100ms);
    EXPECT_EQ(queue.pending_prompt(), a);
    EXPECT_EQ(queue.claim_prompt(a.id), a);
}

TEST_F(PromptQueueTest, BusyWindowGivesUpPendingButOnlyResetsActive) {
    // No contact is noted on the bridge in this test, so only the busy window can end a wish,
    // however long the clock runs.
    auto a = submit_and_claim("one");
    busy(a.id);
    clock.advance(2s);
    ASSERT_TRUE(queue.claim_prompt(a.id));
    clock.advance(100s);
    busy(a.id);  // the window still counts from the first report
    // Now 119 s after the first report (2 + 100 + 17). The second hold ended at 104 s, so the wish
    // is on offer and one second short of the limit.
    clock.advance(17s);
    queue.sweep_now();
    EXPECT_TRUE(queue.pending_prompt());
    clock.advance(1s);  // 120 s after the first busy report
    queue.sweep_now();
    EXPECT_FALSE(queue.pending_prompt());
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, a.id);
    EXPECT_EQ(out[0].message, kTooBusy);
    EXPECT_EQ(progress.latest_progress()->message, kTooBusy);
    EXPECT_EQ(progress.latest_progress()->stage, ProgressStage::Failed);

    // Run out while active: the entry goes, the wish stays, and a new report starts anew.
    auto b = submit_and_claim("two");
    busy(b.id);
    clock.advance(2s);
    ASSERT_TRUE(queue.claim_prompt(b.id));
    // 121 s after the report, so the window has run out, but the game holds the wish and the sweep
    // must not end it.
    clock.advance(119s);
    queue.sweep_now();
    EXPECT_EQ(queue.active_prompt_id(), b.id);
    // Opens a new window at 0 s. Were the old one still counting, the wish would be at 121 s here
    // and be given up instead of coming back after its hold.
    busy(b.id);
    clock.advance(3s);
    EXPECT_EQ(queue.pending_prompt(), b);
}

TEST_F(PromptQueueTest, SilentModGivesUpBusyWishesOnly) {
    // Silence is measured from a contact, so one has to be noted first; without it this rule does
    // not end a wish.
    bridge.note();
    auto a = submit_and_claim("one");
    busy(a.id);
    auto never_busy = submit("two");
    // 15 s of silence is enough for a wish that has reported busy. The second wish has waited just
    // as long but was never busy, so it stays.
    clock.advance(15s);
    queue.sweep_now();
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, a.id);
    EXPECT_EQ(out[0].message, kDisconnected);
    EXPECT_EQ(queue.pending_prompt(), never_busy);

    // A busy report for the active wish while the mod is silent gives it up at once.
    ASSERT_TRUE(queue.claim_prompt(never_busy.id));
    // The mod is still silent, so the wish is not put back for a retry: the report itself ends it,
    // with no sweep.
    busy(never_busy.id);
    EXPECT_FALSE(queue.pending_prompt());
    EXPECT_EQ(outcomes().back().id, never_busy.id);
    EXPECT_EQ(outcomes().back().message, kDisconnected);
    EXPECT_EQ(progress.latest_progress()->message, kDisconnected);
}

// A wish the game took and then lost ends as a silent busy wish does, once the mod has been
// silent for longer than readiness waits for it while a wish is active.
TEST_F(PromptQueueTest, SilentModEndsTheActiveWishPastTheActiveContactLimit) {
    bridge.note();
    auto a = submit_and_claim("make it rain");
    // Set so the check below can show that an end by silence leaves the call id out of its
    // outcome.
    queue.set_call_id("c1");
    auto next = submit("a red car");
    clock.advance(100s);
    bridge.note();  // any contact starts the wait anew
    // 235 s after the first contact but exactly 135 s after the second. The limit itself is still
    // allowed, and the 1 ms added later passes it.
    clock.advance(135s);
    queue.sweep_now();
    EXPECT_EQ(queue.active_prompt_id(), a.id);
    EXPECT_TRUE(outcomes().empty());

    clock.advance(1ms);
    queue.sweep_now();
    EXPECT_FALSE(queue.active_prompt_id());
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, a.id);
    EXPECT_EQ(out[0].prompt, "make it rain");
    EXPECT_EQ(out[0].source, "desktop");
    EXPECT_EQ(out[0].message, kDisconnected);
    EXPECT_FALSE(out[0].call_id);
    auto latest = progress.latest_progress();
    EXPECT_EQ(latest->id, a.id);
    EXPECT_EQ(latest->stage, ProgressStage::Failed);
    EXPECT_EQ(latest->message, kDisconnected);
    // The wish behind it was never busy: it waits for the game to come back.
    EXPECT_EQ(queue.pending_prompt(), next);
}

TEST_F(PromptQueueTest, OutcomesForOtherIdsAndCallIds) {
    auto a = submit_and_claim("one");
    queue.set_call_id("c1");

    // Busy for an id that is not active is a plain failure.
    ASSERT_TRUE(queue.record_outcome({.id = "other", .success = false, .message = "busy"}).ok());
    EXPECT_EQ(outcomes().back().id, "other");
    EXPECT_FALSE(outcomes().back().call_id);
    // The queue knows no wish by this id and the report names no source, so it falls back to
    // "game".
    EXPECT_EQ(outcomes().back().source, "game");
    EXPECT_EQ(progress.latest_progress()->message, "Dravex is busy with another prompt.");
    EXPECT_EQ(queue.active_prompt_id(), a.id);

    ASSERT_TRUE(queue
                    .record_outcome({.id = a.id,
                                     .success = true,
                                     .message = "spawned 3 cars",
                                     .prompt = "one",
                                     .source = "desktop",
                                     .script_excerpt = "x()"})
                    .ok());
    auto done = outcomes().back();
    // The report carries no call id; the queue adds the one set for the active wish.
    EXPECT_EQ(done.call_id, "c1");
    EXPECT_EQ(done.script_excerpt, "x()");
    EXPECT_EQ(done.outcome, "success");
    EXPECT_FALSE(queue.active_prompt_id());
    // The progress text is built from the report: "spawned 3 cars" gets a capital, a full stop and
    // the lead-in.
    EXPECT_EQ(progress.latest_progress()->message, "All done! Spawned 3 cars.");

    // The call id was cleared with the wish.
    auto b = submit_and_claim("two");
    ASSERT_TRUE(queue.record_outcome({.id = b.id, .success = false}).ok());
    EXPECT_FALSE(outcomes().back().call_id);
}

TEST_F(PromptQueueTest, OutcomeForPendingWishLeavesItClaimable) {
    auto a = submit_and_claim("one");
    busy(a.id);  // pending and held back
    // The wish is pending, not active, so the failure is recorded but does not take it out of the
    // queue.
    ASSERT_TRUE(queue.record_outcome({.id = a.id, .success = false, .message = "oops"}).ok());
    EXPECT_EQ(outcomes().back().id, a.id);
    EXPECT_EQ(progress.latest_progress()->stage, ProgressStage::Failed);
    // Its retry entry went with the outcome, so it is offered at once.
    EXPECT_EQ(queue.claim_prompt(a.id), a);
}

TEST_F(PromptQueueTest, ReportsLeavingOutTextOrSourceNameTheQueuedWish) {
    auto w = submit_and_claim("spawn a red car");
    events.clear();
    using prompt_progress::ProgressUpdateBody;
    // A field left out is filled from the queued wish, but an empty prompt that was sent is kept
    // as sent. An id the queue never saw gets an empty prompt and the source "game".
    struct Case {
        ProgressUpdateBody report;
        std::string prompt;
        std::string source;
    } cases[] = {
        {{.id = w.id, .stage = "planning"}, "spawn a red car", "desktop"},
        {{.id = w.id, .stage = "running", .source = "game"}, "spawn a red car", "game"},
        {{.id = w.id, .stage = "running", .prompt = ""}, "", "desktop"},
        {{.id = "never-queued", .stage = "running"}, "", "game"},
    };
    for (const auto& c : cases) {
        auto record = progress.apply_game_update(c.report).value();
        EXPECT_EQ(record.prompt, c.prompt) << c.report.id << " " << c.report.stage;
        EXPECT_EQ(record.source, c.source) << c.report.id << " " << c.report.stage;
        // The event must carry the same filled-in values as the returned record, not the gaps of
        // the report.
        EXPECT_EQ(events.events().back().prompt, c.prompt);
        EXPECT_EQ(events.events().back().source, c.source);
    }

    ASSERT_TRUE(queue.record_outcome({.id = w.id, .success = true, .message = "spawned it"}).ok());
    auto done = outcomes().back();
    EXPECT_EQ(done.prompt, "spawn a red car");
    EXPECT_EQ(done.source, "desktop");
    EXPECT_EQ(progress.latest_progress()->prompt, "spawn a red car");
    EXPECT_EQ(progress.latest_progress()->source, "desktop");

    // A report that comes after the wish ended, or about a wish a later claim replaced, however
    // many wishes were submitted since.
    EXPECT_EQ(progress.apply_game_update({.id = w.id, .stage = "finished"})->prompt,
              "spawn a red car");
    auto first = submit_and_claim("first");
    // This claim replaces the first wish without ending it, so that wish is neither pending nor
    // active when its late reports arrive.
    submit_and_claim("second");
    for (int i = 0; i < 100; ++i) {
        submit("later " + std::to_string(i));
    }
    auto late = progress.apply_game_update({.id = first.id, .stage = "running"}).value();
    EXPECT_EQ(late.prompt, "first");
    EXPECT_EQ(late.source, "desktop");
    ASSERT_TRUE(queue.record_outcome({.id = first.id, .success = false}).ok());
    EXPECT_EQ(outcomes().back().prompt, "first");
    EXPECT_EQ(outcomes().back().source, "desktop");
    EXPECT_EQ(progress.apply_game_update({.id = w.id, .stage = "finished"})->source, "desktop");
}

// Ended wishes are remembered only within a count and a size; a wish still in the queue is
// always known, and a recent one keeps its text and source for a late report.
TEST_F(PromptQueueTest, RemembersRecentWishesWithinABound) {
    // One case passes the limit on the number of wishes with short texts, the other the limit on
    // bytes with a few long ones.
    struct Case {
        const char* name;
        size_t text_bytes;
        size_t wishes;  // enough to pass the bound
    } cases[] = {
        {"count", 8, prompt_queue::kRememberedWishes},
        {"size", 64 * 1024, prompt_queue::kRememberedWishBytes / (64 * 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto active = submit_and_claim("active " + std::string(c.text_bytes, 'a'));
        auto oldest = submit("oldest " + std::string(c.text_bytes, 'o'));
        std::vector<prompt_queue::QueuedPrompt> later;
        // With the oldest wish this makes one more than fits. In the size case n is the byte limit
        // divided by 64 KiB, and n + 1 texts of over 64 KiB each exceed it, so the oldest has to
        // be forgotten.
        for (size_t i = 0; i < c.wishes; ++i) {
            later.push_back(submit(std::to_string(i) + std::string(c.text_bytes, 'x')));
        }
        // Needed before the check, as wishes still in the queue are known whatever the limits say.
        auto stop = submit("stop");  // ends every waiting wish
        events.clear();

        EXPECT_FALSE(queue.find_wish(oldest.id));
        // For a forgotten wish the gaps are filled as for an unknown id.
        auto late = progress.apply_game_update({.id = oldest.id, .stage = "finished"}).value();
        // Compared by size: a failure would print the whole text.
        EXPECT_EQ(late.prompt.size(), 0u);
        EXPECT_EQ(late.source, "game");

        // The last to be submitted among the ended wishes, so it must still be within both limits.
        const auto& recent = later.back();
        ASSERT_TRUE(queue.record_outcome({.id = recent.id, .success = true}).ok());
        EXPECT_TRUE(outcomes().back().prompt == recent.prompt);
        EXPECT_EQ(outcomes().back().source, "desktop");

        // Submitted before the forgotten wish, yet still known because it is active.
        EXPECT_TRUE(queue.find_wish(active.id)->prompt == active.prompt);
        // Ends the active wish and then the stop wish, which leaves the queue empty. The next case
        // needs that for its first claim.
        ASSERT_TRUE(queue.record_outcome({.id = active.id, .success = true}).ok());
        ASSERT_TRUE(queue.claim_prompt(stop.id));
        ASSERT_TRUE(queue.record_outcome({.id = stop.id, .success = true}).ok());
        events.clear();
    }
}

TEST(PromptQueueWishes, StoreOutlivingItsQueueNoLongerAsksIt) {
    support::FakeClock clock;
    testsupport::RecordingEventSink events;
    prompt_progress::ProgressStore progress{clock, events};
    game_ready::BridgePoll bridge{clock};
    std::string id;
    {
        // The inner block ends the queue while the store lives on. The same report then changes
        // its source from "voice" to "game", because there is no queue left to ask.
        prompt_queue::PromptQueue queue{clock, progress, bridge, events};
        id = queue.submit_prompt("red car", "voice")->id;
        EXPECT_EQ(progress.apply_game_update({.id = id, .stage = "running"})->source, "voice");
    }
    EXPECT_EQ(progress.apply_game_update({.id = id, .stage = "running"})->source, "game");
}

TEST_F(PromptQueueTest, PoisonedLock) {
    // From here each call has to come back with an error or an empty answer instead of throwing or
    // hanging.
    queue.poison_for_test();
    EXPECT_EQ(queue.submit_prompt("hi", "desktop").error(), "queue lock poisoned");
    EXPECT_EQ(events.events().size(), 3u);  // submitted and both stages stand
    EXPECT_EQ(queue.record_outcome({.id = "x", .success = true}).error(), "queue lock poisoned");
    EXPECT_FALSE(queue.pending_prompt());
    EXPECT_FALSE(queue.claim_prompt("x"));
    EXPECT_FALSE(queue.active_prompt_id());
    // These two give no result to check; returning at all is what is tested.
    queue.set_call_id("c");
    queue.sweep_now();
}

TEST(PromptQueueConcurrency, ProducersConsumerAndReadersFinish) {
    support::FakeClock clock;
    testsupport::RecordingEventSink events;
    prompt_progress::ProgressStore progress{clock, events};
    game_ready::BridgePoll bridge{clock};
    prompt_queue::PromptQueue queue{clock, progress, bridge, events};
    // Readiness reads the queue while heartbeats arrive, as the page and the mod do.
    struct NoGame : platform::ProcessProbe {
        std::optional<std::string> process_list() override { return std::string(); }
        std::optional<std::string> game_start_time() override { return std::string(); }
    } probe;
    game_ready::ProcessChecks processes{clock, probe};
    // The callback reads the queue, so readiness checks on one thread reach into it while others
    // submit and claim.
    game_ready::GameReady game{clock, bridge, processes,
                               [&queue] { return queue.active_prompt_id().has_value(); }, [] {}};
    std::atomic<bool> done{false};
    std::atomic<int> finished{0};

    std::vector<std::thread> threads;
    // Four producers with 50 wishes each make 200. One submit, halfway through the first thread,
    // is the stop wish that drains whatever is pending then.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                (void)queue.submit_prompt(i == 25 && t == 0 ? "stop" : "wish", "desktop");
            }
        });
    }
    threads.emplace_back([&] {
        int busy_count = 0;
        while (!done) {
            // Each poll of the mod's is contact, as on the server; without it, a heartbeat thread
            // held off the CPU while this one winds the clock would leave a claimed wish silent
            // past the active limit, and the report after it would end that wish a second time.
            bridge.note();
            auto front = queue.pending_prompt();
            // The claim can fail even after a front was seen, since a stop wish or a sweep on
            // another thread may remove it in between. Only this thread moves the clock, so holds
            // run out only while it finds nothing to claim.
            if (!front || !queue.claim_prompt(front->id)) {
                clock.advance(500ms);
                continue;
            }
            queue.set_call_id("call");
            // Every third claimed wish is reported busy, so retries mix with the successes.
            bool busy = (++busy_count % 3) == 0;
            (void)queue.record_outcome({.id = front->id, .success = !busy, .busy = busy});
            if (!busy) {
                ++finished;
            }
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            game.record_heartbeat({true, true, "0.5.1"});
            (void)game.evaluate_readiness();
            queue.sweep_now();
            (void)queue.active_prompt_id();
            (void)progress.latest_progress();
        }
    });
    // All producers must be done before the ends are counted; otherwise every wish submitted so
    // far could have ended while more were still to come.
    for (int t = 0; t < 4; ++t) {
        threads[t].join();
    }
    // Every wish ends, each once: delivered, cancelled by the stop wish, or given up (too busy,
    // or the mod silent, which the consumer's polls make rare).
    const auto ends = [&] {
        std::map<std::string, std::vector<std::string>> by_wish;
        for (const auto& e : events.events()) {
            if (e.outcome == "submitted") {
                // Makes an empty entry, so a wish that has not ended shows up as one without
                // outcomes.
                by_wish[e.id];
            } else if (e.outcome == "success" || e.outcome == "error") {
                by_wish[e.id].push_back(e.outcome + " " + e.message);
            }
        }
        return by_wish;
    };
    const auto all_ended = [&] {
        const auto by_wish = ends();
        return std::all_of(by_wish.begin(), by_wish.end(),
                           [](const auto& wish) { return !wish.second.empty(); });
    };
    // At least 30 s of waiting in all, so a wish that gets stuck fails the checks below instead of
    // hanging the test.
    for (int i = 0; i < 30000 && !all_ended(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    // The first four threads are already joined; the consumer and the reader stop once done is
    // set.
    for (size_t t = 4; t < threads.size(); ++t) {
        threads[t].join();
    }
    const auto by_wish = ends();
    EXPECT_EQ(by_wish.size(), 200u);
    int delivered = 0;
    for (const auto& [id, outcomes] : by_wish) {
        // Has to be an ASSERT, because the next line reads the first outcome.
        ASSERT_EQ(outcomes.size(), 1u) << id << " ended " << outcomes.size() << " times";
        const std::string& how = outcomes[0];
        // Adds 1 for a success. The text ends in a space because the consumer's reports have no
        // message.
        delivered += how.rfind("success ", 0) == 0;
        EXPECT_TRUE(how == "success " || how == "error Cancelled by stop" ||
                    how == "error " + std::string(prompt_queue::kTooBusyText) ||
                    how == "error " + std::string(prompt_queue::kDisconnectedText))
            << id << ": " << how;
    }
    // The consumer's own count has to match the events, so a success that was lost or written
    // twice shows here.
    EXPECT_EQ(delivered, finished.load());
    EXPECT_GT(delivered, 0);
    EXPECT_FALSE(queue.pending_prompt());
    EXPECT_FALSE(queue.active_prompt_id());
}

}  // namespace
