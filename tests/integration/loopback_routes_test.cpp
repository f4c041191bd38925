/*
 * Calls the prompt, heartbeat and voice routes over HTTP and checks each answer, then looks into
 * the World's own objects for the side effects: logged events, the time of last contact, the mod's
 * version, the calls that reached the voice fake. Many bodies are compared as raw text, so key
 * order and spacing count. Each test has a World of its own and starts from empty state, but the
 * steps inside a test build on one another: a wish is submitted, claimed, reported on and finished
 * under the id its submission returned.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/loopback_harness.h"

using loopbacktest::exchange;
using loopbacktest::request_bytes;
using loopbacktest::World;

namespace {

// A flattened reply. `type` is empty when there was no Content-Type header, and `status` is 0 when
// no reply came at all.
struct Got {
    unsigned status;
    std::string body;
    std::optional<std::string> type;
};

// Without a reply this reports a failure and still returns a value, so the caller's checks fail in
// the ordinary way instead of reading an empty optional.
Got call(World& w, const char* method, const char* path,
         std::optional<std::string> body = std::nullopt) {
    auto r = exchange(w.port(), request_bytes(method, path, std::move(body)));
    EXPECT_TRUE(r) << method << " " << path;
    return r ? Got{r->status, r->body, r->header("Content-Type")} : Got{0, "", std::nullopt};
}

}  // namespace

TEST(LoopbackRoutes, AWishThroughTheGame) {
    World w;
    Got pending = call(w, "GET", "/api/prompt/pending");
    EXPECT_EQ(pending.status, 200u);
    EXPECT_EQ(pending.body, "null");
    EXPECT_EQ(pending.type, "application/json");
    EXPECT_TRUE(w.bridge.age(w.clock.steady_now()).has_value());  // even an empty poll counts

    Got bad_source = call(w, "POST", "/api/prompt/submit", R"({"prompt":"hi","source":"Game"})");
    EXPECT_EQ(bad_source.status, 400u);
    EXPECT_EQ(bad_source.body, R"({"error":"invalid source"})");
    Got blank = call(w, "POST", "/api/prompt/submit", R"({"prompt":"   "})");
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(blank.body, R"({"error":"prompt is empty"})");
    EXPECT_TRUE(w.events.events().empty());

    // No source is given and the prompt has spaces around it: the reply shows "desktop" filled in
    // and the prompt trimmed.
    Got submitted = call(w, "POST", "/api/prompt/submit", R"({"prompt":" red car "})");
    ASSERT_EQ(submitted.status, 200u);
    // The server picks the id, so it is taken from the reply and then put into the expected text,
    // which fixes the order of the members as well.
    auto wish = nlohmann::json::parse(submitted.body);
    const std::string id = wish["id"];
    EXPECT_EQ(submitted.body, R"({"id":")" + id + R"(","prompt":"red car","source":"desktop"})");
    // Polling does not take the wish; it stays pending until it is claimed.
    EXPECT_EQ(call(w, "GET", "/api/prompt/pending").body, submitted.body);

    // A claim for another id must leave the pending wish alone, as the successful claim that
    // follows shows. Repeating that claim then gives 404, because a wish can be claimed only once.
    Got wrong_claim = call(w, "POST", "/api/prompt/claim", R"({"id":"other"})");
    EXPECT_EQ(wrong_claim.status, 404u);
    EXPECT_EQ(wrong_claim.body, R"({"error":"not found"})");
    Got claimed = call(w, "POST", "/api/prompt/claim", R"({"id":")" + id + R"("})");
    EXPECT_EQ(claimed.status, 200u);
    EXPECT_EQ(claimed.body, submitted.body);
    EXPECT_EQ(call(w, "POST", "/api/prompt/claim", R"({"id":")" + id + R"("})").status, 404u);

    Got bad_stage =
        call(w, "POST", "/api/prompt/progress", R"({"id":")" + id + R"(","stage":"Planning"})");
    EXPECT_EQ(bad_stage.status, 400u);
    EXPECT_EQ(bad_stage.body, R"({"error":"invalid stage"})");

    Got progress =
        call(w, "POST", "/api/prompt/progress",
             R"({"id":")" + id + R"(","stage":"running","step_index":1,"step_total":3})");
    ASSERT_EQ(progress.status, 200u);
    // Compact, sorted keys, absent values as null.
    auto p = nlohmann::json::parse(progress.body);
    // `dump()` writes sorted keys without white space, so equality proves the body has that form.
    // Compare before the lookups below: `operator[]` on a non-const json adds a missing key, which
    // would change `p`.
    EXPECT_EQ(progress.body, p.dump());
    EXPECT_EQ(p["step_name"], nullptr);
    EXPECT_EQ(p["success"], nullptr);
    EXPECT_EQ(p["step_index"], 1);
    EXPECT_EQ(call(w, "GET", "/api/prompt/progress/active").body, progress.body);

    Got outcome =
        call(w, "POST", "/api/prompt/outcome", R"({"id":")" + id + R"(","success":true})");
    EXPECT_EQ(outcome.status, 200u);
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(outcome.type, std::nullopt);
    // The finished wish can still be read here; the outcome call itself moved its stage to
    // "finished".
    EXPECT_EQ(nlohmann::json::parse(call(w, "GET", "/api/prompt/progress/active").body)["stage"],
              "finished");
}

TEST(LoopbackRoutes, HeartbeatCountsAsContact) {
    World w;
    // `player_vehicle_present` is missing, which is refused with 422. `mod_version`, in contrast,
    // may be left out.
    Got refused = call(w, "POST", "/api/game/heartbeat", R"({"level_loaded":true})");
    EXPECT_EQ(refused.status, 422u);
    EXPECT_EQ(w.bridge.age(w.clock.steady_now()), std::nullopt);  // refused bodies are no contact

    Got beat = call(w, "POST", "/api/game/heartbeat",
                    R"({"level_loaded":true,"player_vehicle_present":true,"mod_version":"0.5.1"})");
    EXPECT_EQ(beat.status, 200u);
    EXPECT_EQ(beat.body, "");
    EXPECT_TRUE(w.bridge.age(w.clock.steady_now()).has_value());
    EXPECT_EQ(w.ready.last_mod_version(), "0.5.1");
}

TEST(LoopbackRoutes, VoiceRoutes) {
    World w;
    Got idle = call(w, "GET", "/api/voice/state");
    EXPECT_EQ(idle.status, 200u);
    EXPECT_EQ(idle.body, R"({"message":"","phase":"idle","seq":0})");
    EXPECT_TRUE(w.bridge.age(w.clock.steady_now()).has_value());

    // Set directly on the shared state, without a route. The change raises `seq` from 0 to 1, so a
    // poller can tell that something is new.
    w.voice_state.set_state(voice::state::VoicePhase::Listening, "Talk now");
    EXPECT_EQ(call(w, "GET", "/api/voice/state").body,
              R"({"message":"Talk now","phase":"listening","seq":1})");

    Got desktop = call(w, "POST", "/api/voice/start", R"({"source":"desktop"})");
    EXPECT_EQ(desktop.status, 400u);
    EXPECT_EQ(desktop.body, R"({"error":"invalid source"})");
    EXPECT_EQ(call(w, "POST", "/api/voice/start", R"({"source":"game"})").body, R"({"ok":true})");
    EXPECT_EQ(call(w, "POST", "/api/voice/stop", R"({"source":"game","bar_open":true})").body,
              R"({"ok":true})");
    // Exactly two calls: the refused "desktop" start never got as far as the voice control. A
    // start without `bar_open` counts as closed, and a stop passes no bar state on.
    EXPECT_EQ(w.voice->calls, (std::vector<std::string>{"start game closed", "stop game"}));

    // From here the fake refuses to start, and its text is handed to the client as the 503 error.
    w.voice->fail = "voice busy";
    Got busy = call(w, "POST", "/api/voice/start", R"({"source":"game","bar_open":true})");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, R"({"error":"voice busy"})");

    w.voice_result.store_result("spawn a \"red\" car");
    Got result = call(w, "GET", "/api/voice/result");
    EXPECT_EQ(result.body, R"({"text":"spawn a \"red\" car"})");
    // Reading the result takes it, so the second read finds nothing.
    EXPECT_EQ(call(w, "GET", "/api/voice/result").body, "null");
}
