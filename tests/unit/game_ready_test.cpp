/*
 * Checks how the readiness of the game is worked out from bridge contact, heartbeats and the
 * process list, and how the process answers are parsed and cached. Time comes from a fake clock
 * and process data from a fake probe, so limits are met to the millisecond without waiting. One
 * clock drives the bridge, the caches and the readiness object together, so each advance ages them
 * all. A changed probe answer shows only once the cached one has expired, which is why tests move
 * the clock before they ask again.
 */
#include "game_ready/game_ready.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/fs.h"
#include "support/app_log.h"
#include "support/enum_print.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using game_ready::ReadyPhase;

namespace {

// Answers from public fields that a test may change at any time, and counts the calls so that a
// cached answer can be told from a fresh one. An empty optional stands for a probe that gave no
// answer at all, unlike an empty string.
class FakeProbe : public platform::ProcessProbe {
  public:
    std::optional<std::string> list = std::string("System Idle Process\n");
    std::optional<std::string> start = std::string("");
    int list_calls = 0;
    int start_calls = 0;
    std::optional<std::string> process_list() override {
        ++list_calls;
        return list;
    }
    std::optional<std::string> game_start_time() override {
        ++start_calls;
        return start;
    }
};

// The name and its ".exe" stand on the same line; ProcessListLinesAndCache shows that a match
// needs both there.
const char* kGameLine = "Dravex.trek.exe               4242 Console    1    812,344 K\n";

// The order of the members matters: they are built from top to bottom, and bridge, processes and
// game are handed the clock, the probe and each other. The environment overrides come first, so
// they are in force before anything else exists.
class GameReadyTest : public ::testing::Test {
  protected:
    // The real checks must run: no seam from the environment.
    testsupport::ScopedEnv no_running{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", std::nullopt};
    testsupport::ScopedEnv no_start{"DRAVEX_QWISP_TEST_PROCESS_START_MS", std::nullopt};
    support::FakeClock clock;
    FakeProbe probe;
    game_ready::BridgePoll bridge{clock};
    game_ready::ProcessChecks processes{clock, probe};
    bool wish_active = false;
    int notice_checks = 0;
    // The lambdas go through this, so wish_active is read at the time of each call rather than
    // copied when the fixture is built.
    game_ready::GameReady game{clock, bridge, processes, [this] { return wish_active; },
                               [this] { ++notice_checks; }};

    // Also ages everything else on the clock by one second, which tests with exact limits must
    // count in.
    void set_running(bool running) {
        probe.list = running ? kGameLine : "explorer.exe\n";
        clock.advance(1s);  // past the process-list cache
    }
};

TEST_F(GameReadyTest, BridgePollAge) {
    EXPECT_FALSE(bridge.age(clock.steady_now()));
    auto before = clock.steady_now();
    clock.advance(1ms);
    bridge.note();
    // The moment asked about lies 1 ms before the note; the age is held at zero instead of going
    // negative.
    EXPECT_EQ(bridge.age(before), game_ready::Duration::zero());
    clock.advance(3s);
    bridge.note();
    clock.advance(2s);
    // Five seconds have passed since the first note but two since the second: the latest note
    // counts.
    EXPECT_EQ(bridge.age(clock.steady_now()), game_ready::Duration(2s));
    bridge.poison_for_test();
    // Once poisoned, the poll reads as if no contact had ever been noted.
    EXPECT_FALSE(bridge.age(clock.steady_now()));
}

// Tries the limits from both sides: a heartbeat counts as fresh at 8 s but not at 8.001 s, and
// contact alone holds at 10 s but not at 11 s. Contact 1.5 s old proves the game even when the
// process list lacks it, while at 2.001 s it no longer does. An active wish stretches the limits,
// with 135 s still accepted and 136 s not.
TEST_F(GameReadyTest, PhasesAtTheirBoundaries) {
    struct Case {
        const char* name;
        bool running;
        std::optional<std::chrono::milliseconds> contact;  // age of the last contact
        std::optional<std::chrono::milliseconds> heartbeat;
        // Sets both flags of the heartbeat alike; StatusJsonKeepsMemberOrderAndLabels covers one
        // flag without the other.
        bool level_and_vehicle;
        bool active;
        ReadyPhase phase;
        // Not implied by the phase: a heartbeat 9 s old is still fresh contact although the phase
        // is already BridgeDisconnected. When the game is judged not running, even contact 5 s old
        // is reported as not fresh.
        bool contact_fresh;  // a heartbeat is contact too
    } cases[] = {
        {"nothing", false, {}, {}, false, false, ReadyPhase::GameNotRunning, false},
        {"running, no contact", true, {}, {}, false, false, ReadyPhase::BridgeDisconnected, false},
        {"contact 5 s", true, 5s, {}, false, false, ReadyPhase::InMenu, true},
        {"contact 10 s", true, 10s, {}, false, false, ReadyPhase::InMenu, true},
        {"contact 11 s", true, 11s, {}, false, false, ReadyPhase::BridgeDisconnected, false},
        {"contact 5 s, not running",
         false,
         5s,
         {},
         false,
         false,
         ReadyPhase::GameNotRunning,
         false},
        {"recent contact proves the game", false, 1500ms, 3s, true, false, ReadyPhase::Ready, true},
        {"contact 2.001 s, not running", false, 2001ms, 3s, true, false, ReadyPhase::GameNotRunning,
         false},
        {"no vehicle", true, {}, 1s, false, false, ReadyPhase::InMenu, true},
        {"heartbeat 8 s", true, {}, 8s, true, false, ReadyPhase::Ready, true},
        {"heartbeat 8.001 s", true, {}, 8001ms, true, false, ReadyPhase::InMenu, true},
        {"heartbeat 8.5 s", true, {}, 8500ms, true, false, ReadyPhase::InMenu, true},
        {"heartbeat 9 s", true, {}, 9s, true, false, ReadyPhase::BridgeDisconnected, true},
        {"wish active, heartbeat 135 s", true, {}, 135s, true, true, ReadyPhase::Ready, true},
        {"wish active, heartbeat 136 s",
         true,
         {},
         136s,
         true,
         true,
         ReadyPhase::BridgeDisconnected,
         false},
        {"wish active, contact 135 s", true, 135s, {}, false, true, ReadyPhase::InMenu, true},
    };
    for (const auto& c : cases) {
        // New objects for each case, so no contact, heartbeat or cached process list reaches the
        // next one.
        support::FakeClock clk;
        FakeProbe pr;
        pr.list = c.running ? kGameLine : "";
        game_ready::BridgePoll br{clk};
        game_ready::ProcessChecks pc{clk, pr};
        game_ready::GameReady g{clk, br, pc, [&c] { return c.active; }, [] {}};
        // Contact first, then the heartbeat (which is contact too), then age them as asked.
        auto oldest = std::max(c.contact.value_or(0ms), c.heartbeat.value_or(0ms));
        if (c.heartbeat) {
            clk.advance(oldest - *c.heartbeat);
            g.record_heartbeat({c.level_and_vehicle, c.level_and_vehicle, "0.5.1"});
            clk.advance(*c.heartbeat);
            if (c.contact) {
                // Steps the clock back to place a contact newer than the heartbeat. With a
                // heartbeat of 3 s and a contact of 1.5 s, the clock has moved on 3 s, goes back
                // 1.5 s for the note and forward again, which leaves both at the ages asked for.
                clk.advance(-*c.contact);
                br.note();
                clk.advance(*c.contact);
            }
        } else if (c.contact) {
            br.note();
            clk.advance(*c.contact);
        }
        auto s = g.evaluate_readiness();
        EXPECT_EQ(s.phase, c.phase) << c.name;
        EXPECT_EQ(s.label, game_ready::phase_label(c.phase)) << c.name;
        EXPECT_EQ(s.prompt_enabled, c.phase == ReadyPhase::Ready) << c.name;
        EXPECT_EQ(s.bridge_poll_fresh, c.contact_fresh) << c.name;
        EXPECT_EQ(s.heartbeat_ever, c.heartbeat.has_value()) << c.name;
        EXPECT_EQ(s.bridge_poll_ever, c.contact || c.heartbeat) << c.name;
    }
}

TEST_F(GameReadyTest, StatusJsonKeepsMemberOrderAndLabels) {
    // The whole text is compared, so the order of members counts, and an age with nothing to
    // measure from must be written as null rather than left out.
    EXPECT_EQ(game_ready::to_json_text(game.evaluate_readiness()),
              R"({"phase":"game_not_running","label":"Game not running","prompt_enabled":false,)"
              R"("heartbeat_ever":false,"heartbeat_fresh":false,"heartbeat_age_secs":null,)"
              R"("bridge_poll_ever":false,"bridge_poll_fresh":false,"bridge_poll_age_secs":null})");
    set_running(true);
    // One flag set and the other clear is not enough for Ready, even with a fresh heartbeat and
    // the game running.
    game.record_heartbeat({true, false, std::nullopt});
    // The ages below read 1: whole seconds are cut off, not rounded, so 1.5 s does not become 2.
    clock.advance(1500ms);
    EXPECT_EQ(game_ready::to_json_text(game.evaluate_readiness()),
              "{\"phase\":\"in_menu\",\"label\":\"In menu \u2014 load a level\","
              "\"prompt_enabled\":false,\"heartbeat_ever\":true,\"heartbeat_fresh\":true,"
              "\"heartbeat_age_secs\":1,\"bridge_poll_ever\":true,\"bridge_poll_fresh\":true,"
              "\"bridge_poll_age_secs\":1}");
    EXPECT_EQ(game_ready::phase_label(ReadyPhase::BridgeDisconnected),
              "Dravex isn't connected to the app. Restart Dravex, then check the Mods menu that "
              "Qwisp is enabled");
    EXPECT_EQ(game_ready::phase_name(ReadyPhase::BridgeDisconnected), "bridge_disconnected");
}

TEST_F(GameReadyTest, HeartbeatsKeepVersionLogOnceAndRunTheNoticeCheck) {
    std::vector<std::string> lines;
    std::mutex m;
    auto previous = support::set_log_sink(
        [&](support::LogLevel level, std::string_view target, std::string_view message) {
            // Guards lines in case another thread logs while this sink is installed.
            std::lock_guard g(m);
            lines.push_back(std::string(support::level_name(level)) + " " + std::string(target) +
                            " " + std::string(message));
        });
    game.record_heartbeat({true, true, "0.5.1"});
    game.record_heartbeat({true, true, std::nullopt});
    game.record_heartbeat({true, true, ""});
    // Must happen before the test returns, as the sink refers to locals of this test.
    support::set_log_sink(previous);

    // Neither the missing version nor the empty one replaces the version stored by the first
    // heartbeat.
    EXPECT_EQ(game.last_mod_version(), "0.5.1");
    // The notice check runs for each heartbeat, while the log line below comes with the first one
    // alone.
    EXPECT_EQ(notice_checks, 3);
    EXPECT_EQ(lines, std::vector<std::string>{"INFO app_lib::game_ready In-game bridge connected "
                                              "(first heartbeat received)"});
    EXPECT_EQ(bridge.age(clock.steady_now()), game_ready::Duration::zero());

    game.poison_for_test();
    game.record_heartbeat({true, true, "9"});
    EXPECT_EQ(notice_checks, 4);  // also when the store was skipped
    // After the poisoning, the version and the heartbeats stored earlier read as absent too.
    EXPECT_FALSE(game.last_mod_version());
    EXPECT_FALSE(game.evaluate_readiness().heartbeat_ever);
}

TEST_F(GameReadyTest, ProcessListLinesAndCache) {
    // Letter case is ignored and text may stand between the name and ".exe", as in the second row.
    // A process listed as not responding does not count as running, and the two parts of the name
    // must share a line.
    struct Case {
        std::optional<std::string> output;
        bool running;
    } cases[] = {
        {std::string(kGameLine), true},
        {std::string("x\nDRAVEX.TREK.X64.EXE 1 Console\r\n"), true},
        {std::string("Dravex.trek.exe 1 Not Responding\n"), false},
        {std::string("Dravex.trek 1\nfoo.exe\n"), false},  // both parts on one line
        {std::string(""), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        probe.list = c.output;
        // Moves past the 1 s cache; otherwise the answer of the previous row would be returned
        // again.
        clock.advance(1s);
        EXPECT_EQ(processes.game_process_running(), c.running) << c.output.value_or("(none)");
    }

    probe.list = kGameLine;
    clock.advance(1s);
    // Taken before the first question, so that question accounts for calls + 1. The one at 999 ms
    // adds none, and the one at exactly 1 s makes it calls + 2.
    int calls = probe.list_calls;
    EXPECT_TRUE(processes.game_process_running());
    probe.list = "";
    clock.advance(999ms);
    EXPECT_TRUE(processes.game_process_running());  // cached under 1 s
    EXPECT_EQ(probe.list_calls, calls + 1);
    clock.advance(1ms);
    EXPECT_FALSE(processes.game_process_running());
    EXPECT_EQ(probe.list_calls, calls + 2);
}

// The Windows process list as the real tool prints it (tests/fixtures/tasklist): the table with
// no header and the CSV form, UTF-8 and OEM code-page names, and the line it prints when no
// process matches its filter.
TEST_F(GameReadyTest, RecordedProcessLists) {
    struct Case {
        const char* file;
        bool running;
    } cases[] = {
        {"table_game_running.txt", true},
        {"table_no_game.txt", false},
        {"table_oem_codepage_game_running.txt", true},
        {"csv_game_running.txt", true},
        {"csv_no_game.txt", false},
        {"csv_verbose_game_hung.txt", false},
        {"no_tasks.txt", false},
    };
    for (const auto& c : cases) {
        auto recorded = platform::read_file(std::string(QWISP_SOURCE_DIR) +
                                            "/tests/fixtures/tasklist/" + c.file);
        // An unreadable fixture must stop the test here: taken as an empty list, it would pass for
        // "no game".
        ASSERT_TRUE(recorded.ok()) << c.file;
        probe.list = *recorded;
        clock.advance(1s);
        EXPECT_EQ(processes.game_process_running(), c.running) << c.file;
    }
}

TEST_F(GameReadyTest, TestSeamsForProcessAndStartTime) {
    for (const char* yes : {"1", "TRUE", "true"}) {
        testsupport::ScopedEnv env("DRAVEX_QWISP_TEST_PROCESS_RUNNING", yes);
        // The probe's list holds no game, so a true answer can only come from the variable.
        EXPECT_TRUE(processes.game_process_running()) << yes;
    }
    // "yes" is not among the accepted words, and " 1" is not trimmed.
    for (const char* no : {"0", "yes", " 1"}) {
        testsupport::ScopedEnv env("DRAVEX_QWISP_TEST_PROCESS_RUNNING", no);
        clock.advance(1s);
        EXPECT_FALSE(processes.game_process_running()) << no;
    }
    // A leading plus is accepted, while signs below zero and fractions are refused. The last value
    // is 2^64, one more than uint64_t can hold, and must give nothing instead of wrapping round to
    // 0. The good values are returned although the probe lists no game.
    struct Case {
        const char* value;
        std::optional<uint64_t> want;
    } cases[] = {{"+1700000000000", 1700000000000},
                 {"42", 42},
                 {"-1", {}},
                 {"1.5", {}},
                 {"18446744073709551616", {}}};
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("DRAVEX_QWISP_TEST_PROCESS_START_MS", c.value);
        EXPECT_EQ(processes.game_start_time_ms(), c.want) << c.value;
    }
}

TEST_F(GameReadyTest, StartTimeParsingAndCache) {
    set_running(true);
    // Surrounding white space is allowed and the fraction is dropped, so .987 does not round up.
    // Exponent form is read as a number. Zero, negative values, NaN and text after the number give
    // no start time.
    struct Case {
        const char* output;
        std::optional<uint64_t> want;
    } cases[] = {
        {" 1700000000123.987\r\n", 1700000000123},
        {"1.7e12", 1700000000000},
        {"0", {}},
        {"-5", {}},
        {"NaN", {}},
        {"12 ms", {}},
    };
    for (const auto& c : cases) {
        probe.start = c.output;
        // Lets the start time kept from the previous row expire; set_running then adds the second
        // that refreshes the process list.
        clock.advance(30s);
        set_running(true);
        EXPECT_EQ(processes.game_start_time_ms(), c.want) << c.output;
    }

    // An empty answer is kept for 30 s while the game runs.
    probe.start = "";
    clock.advance(30s);
    set_running(true);
    EXPECT_FALSE(processes.game_start_time_ms());
    int calls = probe.start_calls;
    probe.start = "1000";
    // These 28 s and the 1 s inside set_running make 29 s, just under the limit, so the new answer
    // "1000" is not asked for yet and the call count stays the same.
    clock.advance(28s);
    set_running(true);
    EXPECT_FALSE(processes.game_start_time_ms());
    EXPECT_EQ(probe.start_calls, calls);

    // A stop of the game empties the cache.
    set_running(false);
    EXPECT_FALSE(processes.game_start_time_ms());
    set_running(true);
    EXPECT_EQ(processes.game_start_time_ms(), 1000u);

    probe.start = std::nullopt;  // could not be started
    // Past the 30 s limit the earlier 1000 must not be served in place of the failed query.
    clock.advance(30s);
    set_running(true);
    EXPECT_FALSE(processes.game_start_time_ms());
}

}  // namespace
