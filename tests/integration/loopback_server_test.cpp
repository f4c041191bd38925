#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "../support/loopback_harness.h"
#include "loopback/records.h"
#include "support/app_log.h"

using loopbacktest::Connection;
using loopbacktest::exchange;
using loopbacktest::request_bytes;
using loopbacktest::World;

namespace {

struct LogCapture {
    LogCapture() {
        previous = support::set_log_sink(
            [this](support::LogLevel level, std::string_view target, std::string_view message) {
                std::lock_guard g(m);
                lines.push_back(std::string(support::level_name(level)) + " " +
                                std::string(target) + " " + std::string(message));
            });
    }
    ~LogCapture() { support::set_log_sink(previous); }
    std::vector<std::string> snapshot() {
        std::lock_guard g(m);
        return lines;
    }
    support::LogSink previous;
    std::mutex m;
    std::vector<std::string> lines;
};

}  // namespace

TEST(LoopbackServer, GuardsRoutingAndFrameworkReplies) {
    World w;
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
        std::optional<std::string> allow;
    } cases[] = {
        {"unknown path", request_bytes("GET", "/nope"), 404, std::nullopt},
        {"foreign host", "GET /nope HTTP/1.1\r\nHost: example:8765\r\n\r\n", 403, std::nullopt},
        {"no host", "GET /health HTTP/1.1\r\n\r\n", 403, std::nullopt},
        {"trailing slash", request_bytes("GET", "/health/"), 404, std::nullopt},
        {"get on a post route", request_bytes("GET", "/api/prompt/submit"), 405, "POST"},
        {"post on a get route", request_bytes("POST", "/health", "{}"), 405, "GET,HEAD"},
        {"json guard before 405", request_bytes("POST", "/health", "{}", ""), 415, std::nullopt},
        {"json guard before 404", request_bytes("POST", "/nope", "{}", ""), 415, std::nullopt},
        {"proxy route guarded", request_bytes("POST", "/", "{}", "text/plain"), 415, std::nullopt},
        {"browser page",
         request_bytes("GET", "/api/voice/result", std::nullopt, "",
                       "Origin: https://evil.example\r\n"),
         403, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = exchange(w.port(), c.request);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, "") << c.name;
        EXPECT_EQ(r->header("Content-Type"), std::nullopt) << c.name;
        EXPECT_EQ(r->header("Allow"), c.allow) << c.name;
    }
    // The refused browser read never counted as the mod's contact.
    EXPECT_EQ(w.bridge.age(w.clock.steady_now()), std::nullopt);
}

TEST(LoopbackServer, HealthAndHead) {
    World w;
    auto get = exchange(w.port(), request_bytes("GET", "/health"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200u);
    EXPECT_EQ(get->header("Content-Type"), "application/json");
    EXPECT_EQ(
        get->body,
        R"({"api_key_configured":false,"service":"Dravex Grok Proxy","status":"ok","version":"0.2.654"})");

    w.set_key("xai-123");
    Connection c(w.port());
    c.send(request_bytes("HEAD", "/health"));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size() - 1));  // "true"
    // No body bytes follow: the next reply on the connection starts right away.
    c.send(request_bytes("GET", "/health"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_NE(next->body.find(R"("api_key_configured":true)"), std::string::npos);
    // Health is not the mod's contact.
    EXPECT_EQ(w.bridge.age(w.clock.steady_now()), std::nullopt);
}

TEST(LoopbackServer, BodyRefusalsAndLimit) {
    World w;
    auto r = exchange(w.port(), request_bytes("POST", "/api/prompt/submit", R"({"prompt":"hi"})",
                                              "application/jsonl"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415u);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");

    r = exchange(w.port(), request_bytes("POST", "/api/prompt/claim", "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422u);
    EXPECT_EQ(r->body,
              "Failed to deserialize the JSON body into the target type: missing field `id` at "
              "line 1 column 2");

    // Exactly at the limit the body is read (and parsed); one byte more is refused unread.
    std::string at_limit = R"({"id":"x","pad":")";
    at_limit += std::string(loopback::kBodyLimit - at_limit.size() - 2, 'a') + "\"}";
    ASSERT_EQ(at_limit.size(), loopback::kBodyLimit);
    r = exchange(w.port(), request_bytes("POST", "/api/prompt/claim", at_limit));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);  // read, then no such wish
    r = exchange(w.port(), request_bytes("POST", "/api/prompt/claim", at_limit + " "));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

    // Chunked bodies meet the same limit.
    Connection c(w.port());
    c.send(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1 << 20, ' ');
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 3; ++i) {
        c.send(size_line + chunk + "\r\n");
    }
    auto chunked = c.read();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413u);
    EXPECT_EQ(chunked->body, "Failed to buffer the request body: length limit exceeded");
}

TEST(LoopbackServer, UnreadBodyIsNeverTakenForARequest) {
    World w;
    const std::string smuggled = request_bytes("GET", "/api/prompt/pending");
    for (const auto& first :
         {request_bytes("POST", "/api/prompt/submit", smuggled, "text/plain"),
          request_bytes("POST", "/nope", smuggled), request_bytes("POST", "/health", smuggled)}) {
        Connection c(w.port());
        c.send(first);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 200u);
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_EQ(w.bridge.age(w.clock.steady_now()), std::nullopt);
}

TEST(LoopbackServer, KeepAliveServesRequestsInTurn) {
    World w;
    Connection c(w.port());
    for (int i = 0; i < 3; ++i) {
        c.send(request_bytes("GET", "/api/prompt/pending"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "null");
    }
}

TEST(LoopbackServer, AnswersExpectContinueBeforeTheBody) {
    World w;
    Connection c(w.port());
    const std::string body = R"({"prompt":"hi"})";
    c.send(
        "POST /api/prompt/submit HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
        "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    auto go_on = c.read();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100u);
    c.send(body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST(LoopbackServer, SecondInstanceFailsToBindWithOneLine) {
    LogCapture log;
    World w;
    auto second = loopback::LoopbackServer::start(w.port(), w.state);
    ASSERT_FALSE(second.ok());
    auto lines = log.snapshot();
    const std::string port = std::to_string(w.port());
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "INFO app_lib::loopback Loopback server listening on http://127.0.0.1:" + port),
        1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR app_lib::loopback Failed to bind 127.0.0.1:" + port +
                             " — Address already in use"),
              1);
    // The first one still serves.
    auto r = exchange(w.port(), request_bytes("GET", "/api/prompt/pending"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST(LoopbackServer, NoIpv6Listener) {
    World w;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(w.port());
    addr.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(LoopbackServer, ShutdownSignalOnDrop) {
    auto [sender, receiver] = loopback::make_shutdown_signal();
    bool fired = false;
    loopback::loopback_shutdown_signal(receiver, [&] { fired = true; });
    auto copy = sender;
    sender = loopback::LoopbackShutdownSender();
    EXPECT_FALSE(fired);  // a copy still holds it
    copy = loopback::LoopbackShutdownSender();
    EXPECT_TRUE(fired);
}
