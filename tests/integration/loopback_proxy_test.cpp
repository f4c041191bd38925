#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../support/loopback_harness.h"

using loopbacktest::Connection;
using loopbacktest::exchange;
using loopbacktest::FakeUpstream;
using loopbacktest::request_bytes;
using loopbacktest::World;
using namespace std::chrono_literals;

namespace {

const std::string kAsk =
    R"({"api_key":"__desktop__","model":"m","messages":[{"role":"user","content":"## User Request\nred car"}]})";

std::string header_block(const std::string& raw) {
    return raw.substr(0, raw.find("\r\n\r\n"));
}
std::string body_of(const std::string& raw) {
    return raw.substr(raw.find("\r\n\r\n") + 4);
}

// The names of the headers in the order they were sent.
std::vector<std::string> header_names(const std::string& raw) {
    std::vector<std::string> names;
    std::string head = header_block(raw);
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos)
            next = head.size();
        names.push_back(head.substr(pos, head.find(':', pos) - pos));
        pos = next + 2;
    }
    return names;
}

}  // namespace

TEST(LoopbackProxy, RelaysWithTheStoredKeyAndRecordsTheCall) {
    FakeUpstream upstream;
    World w(10s, upstream.url());
    w.set_key("xai-stored");
    auto wish = w.queue.submit_prompt("red car", "desktop");
    ASSERT_TRUE(wish.ok());
    ASSERT_TRUE(w.queue.claim_prompt(wish->id));
    upstream.script(FakeUpstream::Mode::Reply, 200,
                    R"({"choices":[{"message":{"content":" drive "}}]})");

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
    const std::string sent = upstream.requests()[0];
    EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(
        body_of(sent),
        R"({"a":"é","messages":[{"content":"## User Request\nred car","role":"user"}],"z":1.5})");
    auto names = header_names(sent);
    std::vector<std::string> ours;
    for (const auto& n : names) {
        if (n != "Host" && n != "Content-Length")
            ours.push_back(n);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "User-Agent",
                                              "Accept", "Origin", "Referer"}));
    const std::string head = header_block(sent);
    for (const char* line :
         {"Authorization: Bearer xai-stored", "Content-Type: application/json",
          "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36",
          "Accept: application/json", "Origin: https://console.x.ai",
          "Referer: https://console.x.ai/"}) {
        EXPECT_NE(head.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line;
    }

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
    for (const auto& e : w.events.events()) {
        if (e.outcome == "success" && e.id == wish->id) {
            found = true;
            EXPECT_EQ(e.call_id, events[0].call_id);
        }
    }
    EXPECT_TRUE(found);
}

TEST(LoopbackProxy, UpstreamErrorsAndNonJsonPassThrough) {
    FakeUpstream upstream;
    World w(10s, upstream.url());
    w.set_key("k");
    upstream.script(FakeUpstream::Mode::Reply, 401, R"({"error":"bad key"})");
    auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->body, R"({"error":"bad key"})");
    auto events = w.proxy_events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].success);
    EXPECT_EQ(events[1].message, R"({"error":"bad key"})");
    EXPECT_EQ(events[0].prompt_id, std::nullopt);  // no wish was active

    upstream.script(FakeUpstream::Mode::Reply, 200, "plain words");
    r = exchange(w.port(), request_bytes("POST", "/", kAsk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "plain words");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    events = w.proxy_events.events();
    EXPECT_EQ(events.back().message, "proxy_ok");
    EXPECT_EQ(events.back().script_excerpt, std::nullopt);
}

TEST(LoopbackProxy, RefusalsLeaveNoTrace) {
    FakeUpstream upstream;
    World w(10s, upstream.url());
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
    EXPECT_TRUE(w.proxy_events.events().empty());
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST(LoopbackProxy, KeysFromTheBody) {
    FakeUpstream upstream;
    World w(10s, upstream.url());
    upstream.script(FakeUpstream::Mode::Reply, 200, "{}");

    // A chunk-framed body whose key has spaces: used as sent; an array goes unchanged.
    std::string inner = R"({"api_key":" sk 1 ","x":[]})";
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", inner.size());
    auto r = exchange(w.port(), request_bytes("POST", "/", size + inner + "\r\n0\r\n\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    w.set_key("stored");
    r = exchange(w.port(), request_bytes("POST", "/", "[3, 1]"));
    ASSERT_TRUE(r);
    auto sent = upstream.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(header_block(sent[0]).find("\r\nAuthorization: Bearer  sk 1 \r\n"),
              std::string::npos);
    EXPECT_EQ(body_of(sent[0]), R"({"x":[]})");
    EXPECT_EQ(body_of(sent[1]), "[3,1]");
    EXPECT_TRUE(w.proxy_events.events().empty());  // no user request, no events

    // A key that would break the header line is never sent.
    r = exchange(w.port(), request_bytes("POST", "/",
                                         R"({"api_key":"k\r\nX-Evil: 1",)"
                                         R"("messages":[{"role":"user","content":"hi"}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    EXPECT_EQ(r->body, "Failed to connect to Grok API: invalid header value");
    EXPECT_EQ(upstream.request_count(), 2u);
    auto events = w.proxy_events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, "invalid header value");
}

TEST(LoopbackProxy, ConnectionFailuresAndTimeouts) {
    {
        std::string dead_url;
        {
            FakeUpstream gone;
            dead_url = gone.url();
        }
        World w(10s, dead_url);
        w.set_key("k");
        auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502u);
        EXPECT_EQ(r->body.rfind("Failed to connect to Grok API: ", 0), 0u) << r->body;
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        auto events = w.proxy_events.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_FALSE(events[1].success);
        EXPECT_EQ("Failed to connect to Grok API: " + events[1].message, r->body);
    }
    for (auto mode : {FakeUpstream::Mode::HangBeforeReply, FakeUpstream::Mode::HangInBody}) {
        FakeUpstream upstream;
        World w(500ms, upstream.url());
        w.set_key("k");
        upstream.script(mode, 200);
        auto r = exchange(w.port(), request_bytes("POST", "/", kAsk));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 504u);
        EXPECT_EQ(r->body, "AI reply timed out after 120 seconds");
        const bool before = mode == FakeUpstream::Mode::HangBeforeReply;
        EXPECT_EQ(r->header("Content-Type"),
                  before ? "text/plain; charset=utf-8" : "application/json");
        auto events = w.proxy_events.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_FALSE(events[1].success);
        if (!before) {
            EXPECT_EQ(events[1].message, "AI reply timed out after 120 seconds");
        }
    }
}

TEST(LoopbackProxyConcurrency, HangingCallsDoNotDelayPollsOrHeartbeats) {
    auto hanging = std::make_unique<FakeUpstream>();
    FakeUpstream& upstream = *hanging;
    World w(60s, upstream.url());
    w.set_key("k");
    upstream.script(FakeUpstream::Mode::HangBeforeReply);
    std::vector<std::unique_ptr<Connection>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::make_unique<Connection>(w.port()));
        calls.back()->send(request_bytes("POST", "/", kAsk));
    }
    for (int spin = 0; spin < 200 && upstream.request_count() < 16; ++spin) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(upstream.request_count(), 16u);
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
    hanging.reset();  // the held calls end, so the server can drain
    for (auto& call : calls) {
        auto r = call->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502u);
    }
}
