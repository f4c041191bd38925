// One wish through the real program, driven from outside as the in-game mod drives it: queue,
// claim, progress, a relayed chat-completions call, a busy retry, the outcome and the event log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/fake_http_server.h"
#include "support/mod_client.h"
#include "support/qwisp_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpReply;
using testsupport::ModClient;
using testsupport::QwispProcess;

namespace {

// One JSON value for each line of the file, in file order. A missing file gives an empty vector.
std::vector<json> event_lines(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(platform::read_file(file).value_or(""));
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that does not parse becomes a discarded value instead
        // of a throw. It is not an object, so the is_object assertion in the first test catches
        // it.
        out.push_back(json::parse(line, nullptr, false));
    }
    return out;
}

// Polls the front of the queue until a wish shows up there.
HttpReply wait_for_pending(const ModClient& mod, milliseconds timeout) {
    // The queue is read at least once, and the last reply is returned either way. On a time-out
    // that is the body "null", which then fails the caller's comparison with a readable message.
    const auto deadline = steady_clock::now() + timeout;
    HttpReply r = mod.pending();
    while (r.body == "null" && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        r = mod.pending();
    }
    return r;
}

}  // namespace

TEST(WishRoad, FromSubmitThroughTheGameToTheEventLog) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // Made before the program, because its URL goes into the program's environment, and so also
    // destroyed after it.
    testsupport::FakeHttpServer upstream;
    // The two spaces at each end of the content matter: the relay must hand them on unchanged,
    // while the event log's excerpt is expected without them.
    upstream.route("/v1/chat/completions",
                   testsupport::FakeResponse::text(
                       200, R"({"choices":[{"message":{"role":"assistant",)"
                            R"("content":"  spawn_vehicle('sports', 'red')  "}}]})"));
    QwispProcess app(
        {.data_dir = data,
         .env = {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"},
                 {"DRAVEX_QWISP_TEST_XAI_URL", upstream.url("/v1/chat/completions")}}});
    // Our own program must hold the port, not a leftover one.
    ASSERT_TRUE(app.wait_for_stdout("Loopback server listening on http://127.0.0.1:8765", 30s))
        << app.stdout_text() << app.stderr_text();
    ModClient mod;
    ASSERT_TRUE(mod.wait_until_serving(10s));

    ASSERT_EQ(mod.heartbeat(true, true, "0.5.1").status, 200);
    EXPECT_TRUE(app.wait_for_stdout("In-game bridge connected (first heartbeat received)", 5s))
        << app.stdout_text() << app.stderr_text();

    // Sent with spaces around it and without a source; the reply shows the prompt trimmed and the
    // source filled in as "desktop".
    const HttpReply a = mod.submit("  spawn a red sports car  ");
    ASSERT_EQ(a.status, 200) << a.body;
    // The id is made by the program, so the expected object borrows it. If it were missing, id
    // would be empty and the comparison would still fail, since the reply would have no such
    // member.
    const std::string id = a.json().value("id", "");
    EXPECT_EQ(a.json(),
              json({{"id", id}, {"prompt", "spawn a red sports car"}, {"source", "desktop"}}));
    // This second wish stays queued behind the first for the whole test, which makes it possible
    // to see whether anything overtakes the first.
    const HttpReply b = mod.submit("make it rain cars", "voice");
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(mod.submit("hi", "Game").json(), json({{"error", "invalid source"}}));

    // Reading the front does not take the wish off the queue; claiming it is a separate call.
    EXPECT_EQ(mod.pending().json(), a.json());
    // The mod echoes the wish's text and source in its reports.
    const auto report = [&](json body) {
        // The body is taken by value, so the three shared members are added to a copy of what the
        // caller passed.
        body["id"] = id;
        body["prompt"] = "spawn a red sports car";
        body["source"] = "desktop";
        return body;
    };
    ASSERT_EQ(mod.claim(id).status, 200);
    ASSERT_EQ(mod.progress(report({{"stage", "planning"}})).status, 200);

    // The game is still busy with something else: the wish goes back to the front, held back.
    ASSERT_EQ(mod.outcome(report({{"success", false}, {"busy", true}})).status, 200);
    // The second wish is waiting as well, yet nothing is offered: a held-back wish blocks the ones
    // behind it and does not lose its place to them.
    EXPECT_EQ(mod.pending().body, "null");
    EXPECT_EQ(wait_for_pending(mod, 10s).json(), a.json()) << "the busy wish is first again";
    EXPECT_EQ(mod.active_progress().json().value("stage", ""), "waiting_for_game");

    // After the busy outcome the same id can be claimed again. This second round accounts for the
    // repeated stages in the expected road at the end.
    ASSERT_EQ(mod.claim(id).status, 200);
    ASSERT_EQ(mod.progress(report({{"stage", "planning"}})).status, 200);
    const HttpReply running = mod.progress(report({{"stage", "running"},
                                                   {"step_index", 1},
                                                   {"step_total", 2},
                                                   {"step_name", "Spawning the car"}}));
    ASSERT_EQ(running.status, 200) << running.body;
    const json active = mod.active_progress().json();
    EXPECT_EQ(active.value("id", ""), id);
    EXPECT_EQ(active.value("stage", ""), "running");
    EXPECT_EQ(active["step_index"], 1);
    EXPECT_EQ(active["step_total"], 2);
    EXPECT_EQ(active["step_name"], "Spawning the car");

    // Nothing stored in the keyring and no key in the call: refused before going upstream.
    const json call = {
        {"model", "grok-test"},
        {"messages",
         {{{"role", "system"}, {"content", "You plan scenes."}},
          {{"role", "user"},
           {"content", "Scene notes\n## User Request\nspawn a red sports car\n---\nrules"}}}}};
    // The refusal is answered by the program itself: the fake server's count is still zero
    // afterwards.
    const HttpReply refused = mod.chat(call);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "API key required");
    EXPECT_EQ(upstream.request_count(), 0u);

    // Works on a copy, so that call stays without the key and can be compared below with what
    // arrived upstream.
    json keyed = call;
    keyed["api_key"] = "xai-e2e-key";
    const HttpReply relayed = mod.chat(keyed);
    ASSERT_EQ(relayed.status, 200) << relayed.body;
    EXPECT_EQ(relayed.json()["choices"][0]["message"]["content"],
              "  spawn_vehicle('sports', 'red')  ");
    EXPECT_EQ(relayed.header("Content-Type"), "application/json");
    // An assertion and not an expectation, because front() on an empty list in the next line would
    // be undefined.
    ASSERT_EQ(upstream.request_count(), 1u);
    const testsupport::FakeRequest sent = upstream.requests().front();
    // The key changes place on the way: it comes in as a body member and goes out as a bearer
    // header.
    EXPECT_EQ(sent.header("Authorization"), "Bearer xai-e2e-key");
    EXPECT_EQ(json::parse(sent.body), call) << "forwarded without the key member";

    ASSERT_EQ(mod.outcome(report({{"success", true}, {"message", "Spawned it"}})).status, 200);
    // A finished wish stays readable as the active progress, so the mod can still fetch its result
    // after the outcome was reported.
    const json done = mod.active_progress().json();
    EXPECT_EQ(done.value("id", ""), id);
    EXPECT_EQ(done.value("stage", ""), "finished");
    EXPECT_EQ(done["success"], true);
    EXPECT_EQ(mod.pending().json(), b.json()) << "the next wish moves up";

    // The event log tells the wish's whole road, in order, under its id.
    std::vector<std::string> road;
    // Filled by the relayed call's "submitted" line and compared at the wish's own "success" line.
    // This works because the file is read in the order it was written.
    std::string call_id;
    for (const json& e : event_lines(data / "prompts.jsonl")) {
        ASSERT_TRUE(e.is_object());
        // Drops the events of the second wish, which share the file.
        if (e.value("prompt_id", "") != id) {
            continue;
        }
        // Gives entries such as "submitted desktop": first the outcome, then the source.
        road.push_back(e.value("outcome", "") + " " + e.value("source", ""));
        if (e.value("source", "") == "game" && e.value("outcome", "") == "submitted") {
            call_id = e.value("call_id", "");
            // The relayed call has an id of its own, which is both its id and its call_id;
            // prompt_id is what ties it to the wish.
            EXPECT_EQ(e.value("id", ""), call_id);
            // The chat message held more than this. From "Scene notes\n## User Request\nspawn a
            // red sports car\n---\nrules" only the text between the heading and the "---" line is
            // logged as the prompt.
            EXPECT_EQ(e.value("prompt", ""), "spawn a red sports car");
        }
        if (e.value("source", "") == "game" && e.value("outcome", "") == "success") {
            EXPECT_EQ(e.value("message", ""), "proxy_ok");
            EXPECT_EQ(e.value("script_excerpt", ""), "spawn_vehicle('sports', 'red')");
        }
        if (e.value("source", "") == "desktop" && e.value("outcome", "") == "success") {
            EXPECT_EQ(e.value("id", ""), id);
            EXPECT_EQ(e.value("call_id", ""), call_id) << "the outcome names the relayed call";
            EXPECT_EQ(e.value("message", ""), "Spawned it");
        }
    }
    // Without a logged submission call_id would be empty, and the comparison in the loop could
    // pass with two empty strings.
    EXPECT_FALSE(call_id.empty());
    // The busy outcome shows up as a return to waiting_for_game, not as a failure. The refused
    // chat call leaves no line under this id: there is one "submitted game", from the call that
    // carried a key.
    const std::vector<std::string> expected = {"submitted desktop",
                                               "stage_queued desktop",
                                               "stage_waiting_for_game desktop",
                                               "stage_understanding desktop",
                                               "stage_planning desktop",
                                               "stage_waiting_for_game desktop",  // the busy retry
                                               "stage_understanding desktop",
                                               "stage_planning desktop",
                                               "stage_running desktop",
                                               "submitted game",  // the relayed call
                                               "success game",
                                               "success desktop",
                                               "stage_finished desktop"};
    EXPECT_EQ(road, expected);

    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}

// The game's voice bar: a real capture from a silent microphone, the fixed test transcript, held
// for the game while the bar is open and queued as a spoken wish once it is closed.
TEST(WishRoad, SpokenThroughTheGamesVoiceBar) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // The program gets this path through its environment and speak_from_game gets it as an
    // argument, so both have to name the same file.
    const fs::path tap = tmp.path() / "microphone.raw";
    QwispProcess app({.data_dir = data,
                      .env = {{"ALSA_CONFIG_PATH",
                               std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/alsa/asound.conf"},
                              {"QWISP_TEST_MIC_TAP", tap.string()},
                              {"DRAVEX_QWISP_VOICE_STUB", "1"}}});
    ASSERT_TRUE(app.wait_for_stdout("Loopback server listening on http://127.0.0.1:8765", 30s))
        << app.stdout_text() << app.stderr_text();
    ModClient mod;
    ASSERT_TRUE(mod.wait_until_serving(10s));

    ASSERT_EQ(testsupport::speak_from_game(mod, true, tap, 30s).value("phase", ""), "idle")
        << app.stdout_text();
    // The phase is already idle at this point, but the transcript may come a little later, so it
    // is polled for up to 15 seconds.
    const auto deadline = steady_clock::now() + 15s;
    HttpReply result = mod.voice_result();
    while (result.body == "null" && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        result = mod.voice_result();
    }
    EXPECT_EQ(result.json(), json({{"text", "spawn a red sports car"}})) << app.stdout_text();
    // Reading the result uses it up, so the first non-null reply has to be kept; a second read
    // finds nothing.
    EXPECT_EQ(mod.voice_result().body, "null") << "taken once";
    EXPECT_EQ(mod.pending().body, "null") << "held for the bar, not queued";

    // The same speech with the flag turned to false: this time the transcript must go into the
    // queue, where wait_for_pending picks it up.
    ASSERT_EQ(testsupport::speak_from_game(mod, false, tap, 30s).value("phase", ""), "idle")
        << app.stdout_text();
    const json wish = wait_for_pending(mod, 15s).json();
    // The id is not known beforehand, so it is copied from the wish itself. The is_object test is
    // needed because json::value throws on null, and a time-out should show as a mismatch and not
    // as an exception.
    EXPECT_EQ(wish, json({{"id", wish.is_object() ? wish.value("id", "") : ""},
                          {"prompt", "spawn a red sports car"},
                          {"source", "voice"}}))
        << app.stdout_text();

    int spoken = 0;
    for (const json& e : event_lines(data / "prompts.jsonl")) {
        // The comparison yields a bool, which adds 1 for a matching line and 0 for others.
        spoken += e.value("source", "") == "voice" && e.value("outcome", "") == "submitted";
    }
    EXPECT_EQ(spoken, 3) << "two transcripts and the queued wish";

    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}
