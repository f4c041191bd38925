/*
 * Runs the loopback proxy end to end: a World is pointed at the URL of a fake upstream, raw HTTP
 * goes to the World's port, and the reply is compared with what the upstream received and what
 * `w.proxy_events` recorded. A relayed call that holds a user request leaves two events,
 * "submitted" and then "outcome", while a request refused up front leaves none and does not reach
 * the upstream. The upstream's route has to be set before the World is built, because `serve`
 * yields the URL the World relays to. The upstream is also declared first, so that it outlives the
 * World that calls it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "../support/fake_http_server.h"
#include "../support/log_capture.h"
#include "../support/loopback_harness.h"

using loopbacktest::Connection;
using loopbacktest::exchange;
using loopbacktest::request_bytes;
using loopbacktest::World;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using namespace std::chrono_literals;

namespace {

// Inside the raw string `\n` stays a JSON escape, so the message decodes to a heading line
// followed by "red car". The key "__desktop__" is not sent on but replaced by the stored one,
// which is why tests using this body call `set_key` first.
const std::string kAsk =
    R"({"api_key":"__desktop__","model":"m","messages":[{"role":"user","content":"## User Request\nred car"}]})";
const char* const kPath = "/v1/chat/completions";

// The stand-in for the chat-completions service answers every call with `reply`.
std::string serve(FakeHttpServer& upstream, FakeResponse reply) {
    // Routing the same path again replaces the earlier reply, so a test can change the upstream's
    // answer while its World keeps running.
    upstream.route(kPath, std::move(reply));
    return upstream.url(kPath);
}

}  // namespace

TEST(LoopbackProxy, RelaysWithTheStoredKeyAndRecordsTheCall) {
    FakeHttpServer upstream;
    // The odd content type and the spaces around "drive" are there to be noticed: the client must
    // get application/json with the body untouched, while the recorded excerpt is trimmed.
    World w(10s, serve(upstream,
                       FakeResponse::text(200, R"({"choices":[{"message":{"content":" drive "}}]})",
                                          "text/x-upstream")));
    w.set_key("xai-stored");
    auto wish = w.queue.submit_prompt("red car", "desktop");
    ASSERT_TRUE(wish.ok());
    // The claim must come before the call: it makes the wish the active one, and that is how the
    // events below get its id. Without an active wish `prompt_id` stays empty.
    ASSERT_TRUE(w.queue.claim_prompt(wish->id));

    // Members in reverse key order, api_key among them, with white space.
    auto r = exchange(
        w.port(),
        request_bytes(
            "POST", "/",
            R"({ "z": 1.5, "messages": [{"role":"user","content":"## User Request\nred car"}], "api_key": "__desktop__", "a": "\u00e9" })"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"choices":[{"message":{"content":" drive "}}]})");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Connection"), "close");

    ASSERT_EQ(upstream.request_count(), 1u);
    const testsupport::FakeRequest sent = upstream.requests()[0];
    EXPECT_EQ(sent.method + " " + sent.target + " " + sent.version,
              "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(
        sent.body,
        R"({"a":"é","messages":[{"content":"## User Request\nred car","role":"user"}],"z":1.5})");
    // Host and length are left out because they vary with the fake server's address and the body.
    // The rest is compared as an ordered list, so an extra, missing or moved header fails the
    // test.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : sent.headers) {
        if (h.first != "host" && h.first != "content-length")
            ours.push_back(h);
    }
    EXPECT_EQ(ours,
              (std::vector<std::pair<std::string, std::string>>{
                  {"authorization", "Bearer xai-stored"},
                  {"content-type", "application/json"},
                  {"user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"},
                  {"accept", "application/json"},
                  {"origin", "https://console.x.ai"},
                  {"referer", "https://console.x.ai/"}}));

    auto events = w.proxy_events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "submitted");
    EXPECT_EQ(events[0].prompt, "red car");
    EXPECT_EQ(events[0].prompt_id, wish->id);
    EXPECT_EQ(events[0].call_id.size(), 36u);
    EXPECT_EQ(events[1].kind, "outcome");
    EXPECT_EQ(events[1].call_id, events[0].call_id);
    EXPECT_TRUE(events[1].success);
    EXPECT_EQ(events[1].message, "proxy_ok");
    EXPECT_EQ(events[1].script_excerpt, "drive");

    // The wish's own outcome event carries the call id.
    ASSERT_TRUE(w.queue.record_outcome({wish->id, true}).ok());
    bool found = false;
    // `w.events` is a different log from `w.proxy_events`. The entry is looked up by outcome and
    // id, not by position, and `found` keeps the loop from passing when nothing matches.
    for (const auto& e : w.events.events()) {
        if (e.outcome == "success" && e.id == wish->id) {
            found = true;
            EXPECT_EQ(e.call_id, events[0].call_id);
        }
    }
    EXPECT_TRUE(found);
}

// The event log failing (out of descriptors, a full disk) costs the record, never the answer.
TEST(LoopbackProxy, AnUnrecordableCallStillGetsItsReply) {
    testsupport::LogCapture log;
    FakeHttpServer upstream;
    World w(10s, serve(upstream, FakeResponse::text(200, R"({"choices":[]})")));
    w.set_key("xai-stored");
    // Set before the call, so that the recording of its start and of its outcome both fail.
    w.proxy_events.fail = true;
    auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"choices":[]})");
    EXPECT_EQ(upstream.request_count(), 1u);
    auto lines = log.lines();
    // One line for each of the two records shows that the outcome is still attempted after the
    // start could not be recorded, and that neither is retried.
    for (const char* what : {"start", "outcome"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("ERROR app_lib::loopback recording a relayed call's ") +
                                 what + " failed: event log unavailable"),
                  1)
            << what;
    }
}

// An upstream error keeps its status and body, and that body becomes the event's message. A 200
// counts as a success even when its body is not JSON; there is then just no excerpt to record.
TEST(LoopbackProxy, UpstreamErrorsAndNonJsonPassThrough) {
    FakeHttpServer upstream;
    World w(10s, serve(upstream, FakeResponse::text(401, R"({"error":"bad key"})")));
    w.set_key("k");
    auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->body, R"({"error":"bad key"})");
    auto events = w.proxy_events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].success);
    EXPECT_EQ(events[1].message, R"({"error":"bad key"})");
    EXPECT_EQ(events[0].prompt_id, std::nullopt);  // no wish was active

    // The returned URL can be ignored, since the World already holds the same one.
    serve(upstream, FakeResponse::text(200, "plain words", "text/plain"));
    r = exchange(w.port(), request_bytes("POST", "/", kAsk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "plain words");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    // `events` is fetched again because it holds the state after the first call. The log goes on
    // growing, so `back()` is the second call's outcome.
    events = w.proxy_events.events();
    EXPECT_EQ(events.back().message, "proxy_ok");
    EXPECT_EQ(events.back().script_excerpt, std::nullopt);
}

// No key is stored here, yet the malformed bodies are answered "Invalid JSON" and not "API key
// required": the body is checked before the key. "12" and the 129 nested arrays are well-formed
// JSON, refused for being a bare number and for their depth.
TEST(LoopbackProxy, RefusalsLeaveNoTrace) {
    FakeHttpServer upstream;
    World w(10s, serve(upstream, FakeResponse::text(200, "{}")));
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        const char* text;
    } cases[] = {
        {"no key", "{}", 400, "API key required"},
        {"not utf-8", "{\"a\":\"\xFF\"}", 400, "Invalid JSON"},
        {"chunk of text", "5\r\nhello\r\n0\r\n", 400, "Invalid JSON"},
        {"bare number", "12", 400, "Invalid JSON"},
        {"too deep", std::string(129, '[') + std::string(129, ']'), 400, "Invalid JSON"},
    };
    for (const auto& c : cases) {
        auto r = exchange(w.port(), request_bytes("POST", "/", c.body));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.text) << c.name;
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    // Checked once after the loop, so a trace left by any of the cases would show.
    EXPECT_TRUE(w.proxy_events.events().empty());
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST(LoopbackProxy, KeysFromTheBody) {
    FakeHttpServer upstream;
    World w(10s, serve(upstream, FakeResponse::text(200, "{}")));

    // A chunk-framed body whose key has spaces: used as sent; an array goes unchanged.
    std::string inner = R"({"api_key":" sk 1 ","x":[]})";
    char size[16];
    // Chunk sizes are hexadecimal: `inner` has 27 bytes, so the body starts with the line "1b" and
    // ends with the zero-size chunk.
    snprintf(size, sizeof size, "%zx\r\n", inner.size());
    auto r = exchange(w.port(), request_bytes("POST", "/", size + inner + "\r\n0\r\n\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    // An array has no place for an `api_key` member, so the second call needs a stored key. The
    // first had to do without one, which shows that a key in the body is enough.
    w.set_key("stored");
    r = exchange(w.port(), request_bytes("POST", "/", "[3, 1]"));
    ASSERT_TRUE(r);
    auto sent = upstream.requests();
    ASSERT_EQ(sent.size(), 2u);
    // (The fake server trims the value's end; the leading space shows it is used untrimmed.)
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer  sk 1");
    EXPECT_EQ(sent[0].body, R"({"x":[]})");
    // Only the white space goes; the elements keep their order.
    EXPECT_EQ(sent[1].body, "[3,1]");
    EXPECT_TRUE(w.proxy_events.events().empty());  // no user request, no events

    // A key that would break the header line is never sent.
    r = exchange(w.port(), request_bytes("POST", "/",
                                         R"({"api_key":"k\r\nX-Evil: 1",)"
                                         R"("messages":[{"role":"user","content":"hi"}]})"));
    ASSERT_TRUE(r);
    // The JSON escapes decode to a real line break inside the key. The failure comes after the
    // call was recorded as submitted, so unlike the 400 refusals it leaves both events. The
    // message also shows that plain "hi", without the heading, counts as a user request.
    EXPECT_EQ(r->status, 502u);
    EXPECT_EQ(r->body, "Failed to connect to Grok API: invalid header value");
    // Still the two calls from above: this one failed before anything reached the upstream.
    EXPECT_EQ(upstream.request_count(), 2u);
    auto events = w.proxy_events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "invalid header value");
}

TEST(LoopbackProxy, ConnectionFailuresAndTimeouts) {
    {
        std::string dead_url;
        {
            // The server lives only in this inner scope. Once it is destroyed its URL points to a
            // port where it no longer listens, and connecting fails.
            FakeHttpServer gone;
            dead_url = gone.url(kPath);
        }
        World w(10s, dead_url);
        w.set_key("k");
        auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502u);
        // `rfind` with position 0 tests for a prefix. The rest of the text is the reason, which
        // the event must hold without the prefix.
        EXPECT_EQ(r->body.rfind("Failed to connect to Grok API: ", 0), 0u) << r->body;
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        auto events = w.proxy_events.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_FALSE(events[1].success);
        EXPECT_EQ("Failed to connect to Grok API: " + events[1].message, r->body);
    }
    FakeResponse before_reply;
    before_reply.hang = true;
    FakeResponse in_body = FakeResponse::text(200, R"({"partial":"reply that never ends"})");
    // Five bytes of the body arrive and then the connection stays open and silent, so only the
    // timeout can end the call.
    in_body.cut_after = 5;
    in_body.after_cut = FakeResponse::AfterCut::Hang;
    // The content type depends on how far the reply got: plain text if no head had arrived,
    // application/json once it had. The status is 504 in both cases, even though the second
    // upstream had already answered 200.
    for (const auto& [name, reply, content_type] :
         {std::tuple{"before the reply", before_reply, "text/plain; charset=utf-8"},
          std::tuple{"inside the body", in_body, "application/json"}}) {
        FakeHttpServer upstream;
        // The timeout is half a second here, while the text of the reply is fixed and names 120
        // seconds whatever the World was given.
        World w(500ms, serve(upstream, reply));
        w.set_key("k");
        auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->status, 504u) << name;
        EXPECT_EQ(r->body, "AI reply timed out after 120 seconds") << name;
        EXPECT_EQ(r->header("Content-Type"), content_type) << name;
        auto events = w.proxy_events.events();
        ASSERT_EQ(events.size(), 2u) << name;
        EXPECT_FALSE(events[1].success) << name;
        if (reply.cut_after) {
            EXPECT_EQ(events[1].message, "AI reply timed out after 120 seconds");
        }
    }
}

// A reply broken off after its head is a failed call, never an empty success.
TEST(LoopbackProxy, BrokenOffRepliesAreFailedCalls) {
    const std::string answer = R"({"choices":[{"message":{"content":"spawn a car"}}]})";
    // Ten bytes of the answer get through, `{"choices"`, before the connection is closed or reset.
    auto cut = [&](FakeResponse::Framing framing, FakeResponse::AfterCut after) {
        FakeResponse r = FakeResponse::text(200, answer);
        r.framing = framing;
        r.cut_after = 10;
        r.after_cut = after;
        return r;
    };
    FakeResponse short_of_length = FakeResponse::text(200, answer);
    // All of the JSON arrives here and would parse; only the 50 bytes still owed show that the
    // reply is incomplete.
    short_of_length.declared_length = answer.size() + 50;
    FakeResponse chunked_unfinished = FakeResponse::text(200, answer);
    chunked_unfinished.framing = FakeResponse::Framing::Chunked;
    chunked_unfinished.cut_after = answer.size();  // every chunk, but never the last one
    struct Case {
        const char* name;
        FakeResponse reply;
    } cases[] = {
        {"ends before its declared length", short_of_length},
        {"cut inside the body",
         cut(FakeResponse::Framing::ContentLength, FakeResponse::AfterCut::Close)},
        {"chunked framing never finished", chunked_unfinished},
        {"chunked, cut in a chunk",
         cut(FakeResponse::Framing::Chunked, FakeResponse::AfterCut::Close)},
        {"reset inside the body",
         cut(FakeResponse::Framing::ContentLength, FakeResponse::AfterCut::Reset)},
    };
    // A new upstream and World for each case, so the event count covers that case alone.
    for (const auto& c : cases) {
        FakeHttpServer upstream;
        World w(10s, serve(upstream, c.reply));
        w.set_key("k");
        auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 502u) << c.name;
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(r->body.rfind("Failed to connect to Grok API: ", 0), 0u)
            << c.name << ": " << r->body;
        auto events = w.proxy_events.events();
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_FALSE(events[1].success) << c.name;
        EXPECT_EQ("Failed to connect to Grok API: " + events[1].message, r->body) << c.name;
        // Not even the cases that delivered the whole answer may record "spawn a car" as a script.
        EXPECT_EQ(events[1].script_excerpt, std::nullopt) << c.name;
    }
}

TEST(LoopbackProxyConcurrency, HangingCallsDoNotDelayPollsOrHeartbeats) {
    FakeHttpServer upstream;
    FakeResponse hang;
    hang.hang = true;
    // The long timeout keeps the calls hanging for the whole test, so they end through `stop()`
    // below and not by themselves.
    World w(60s, serve(upstream, hang));
    w.set_key("k");
    std::vector<std::unique_ptr<Connection>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::make_unique<Connection>(w.port()));
        calls.back()->send(request_bytes("POST", "/", kAsk));
    }
    // All 16 calls must have reached the upstream before the polls start; otherwise the polls
    // might be served before the proxy is busy.
    ASSERT_TRUE(upstream.wait_for_requests(16, 5s));
    for (int i = 0; i < 5; ++i) {
        Connection c(w.port());
        c.send(request_bytes("GET", "/api/prompt/pending"));
        auto poll = c.read(false, 2s);  // generous: only a stall behind the proxy fails it
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->body, "null");
        c.send(request_bytes("POST", "/api/game/heartbeat",
                             R"({"level_loaded":true,"player_vehicle_present":true})"));
        auto beat = c.read(false, 2s);
        ASSERT_TRUE(beat);
        EXPECT_EQ(beat->status, 200u);
    }
    upstream.stop();  // the held calls end, so the server can drain
    for (auto& call : calls) {
        auto r = call->read();
        ASSERT_TRUE(r);
        // The upstream broke the connections off, so this is 502 and not the 504 of a timeout.
        EXPECT_EQ(r->status, 502u);
    }
}
