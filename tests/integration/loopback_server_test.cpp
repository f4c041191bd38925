#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../support/loopback_harness.h"
#include "../support/voice_fakes.h"
#include "loopback/records.h"
#include "support/app_log.h"

using loopbacktest::Connection;
using loopbacktest::exchange;
using loopbacktest::request_bytes;
using loopbacktest::World;
using voicetest::eventually;
using voicetest::LogRecorder;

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
    LogRecorder log;
    World w;
    auto second = loopback::LoopbackServer::start(w.port(), w.state);
    ASSERT_FALSE(second.ok());
    auto lines = log.lines();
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

namespace {

loopback::ServerLimits short_limits() {
    loopback::ServerLimits limits;
    limits.header_timeout = std::chrono::milliseconds(300);
    limits.body_stall_timeout = std::chrono::milliseconds(300);
    return limits;
}

}  // namespace

TEST(LoopbackServer, SilentAndStalledConnectionsAreClosed) {
    World w(std::chrono::seconds(10), "", short_limits());
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    struct Case {
        const char* name;
        std::vector<std::string> sends;  // each followed by reading its reply, the last not
    } cases[] = {
        {"never sends a request", {""}},
        {"idle after a request", {poll, ""}},
        {"header never finished", {"GET /api/prompt/pending HTTP/1.1\r\nHost: 127.0."}},
        {"body stalls",
         {"POST /api/prompt/claim HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
          "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"id\":"}},
    };
    for (const auto& c : cases) {
        Connection conn(w.port());
        for (size_t i = 0; i < c.sends.size(); ++i) {
            conn.send(c.sends[i]);
            if (i + 1 < c.sends.size()) {
                ASSERT_TRUE(conn.read()) << c.name;
            }
        }
        EXPECT_TRUE(conn.closed_by_peer(std::chrono::seconds(5))) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return w.server->stats().open_connections == 0; }));
}

TEST(LoopbackServer, BeyondTheCapTheLongestIdleConnectionIsClosed) {
    loopback::ServerLimits limits;
    limits.max_connections = 4;
    World w(std::chrono::seconds(10), "", limits);
    // Each connection waits for a request before the next one opens, so their order is known.
    auto open = [&](size_t idle) {
        auto c = std::make_unique<Connection>(w.port());
        EXPECT_TRUE(eventually([&] { return w.server->stats().idle_connections == idle; }));
        return c;
    };
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    auto idle1 = open(1);
    auto busy = open(2);  // inside a request: its body has not come yet
    busy->send(
        "POST /api/prompt/claim HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
        "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    auto go_on = busy->read();
    ASSERT_TRUE(go_on);
    ASSERT_EQ(go_on->status, 100u);
    auto idle3 = open(2);
    auto idle4 = open(3);

    // The mod's poll on a fifth connection is served, and the longest-idle one makes room.
    std::vector<std::unique_ptr<Connection>> mods;
    for (int round = 0; round < 2; ++round) {
        mods.push_back(std::make_unique<Connection>(w.port()));
        mods.back()->send(poll);
        auto r = mods.back()->read();
        ASSERT_TRUE(r) << round;
        EXPECT_EQ(r->body, "null");
    }
    EXPECT_TRUE(idle1->closed_by_peer());
    EXPECT_TRUE(idle3->closed_by_peer());
    EXPECT_EQ(w.server->stats().closed_idle, 2u);
    // A request in hand is never cut off, and younger idle connections stay.
    busy->send(R"({"id":"x"})");
    auto claimed = busy->read();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->status, 404u);
    idle4->send(poll);
    EXPECT_TRUE(idle4->read());
}

namespace {

// Lowers this process's descriptor limit and fills every free slot, until destroyed.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            filler_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : filler_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> filler_;
};

}  // namespace

TEST(LoopbackServer, OutOfDescriptorsAcceptingPausesUntilOneIsFree) {
    LogRecorder log;
    loopback::ServerLimits limits;
    limits.accept_pause = std::chrono::hours(1);  // only a closing connection ends the pause
    World w(std::chrono::seconds(10), "", limits);
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    auto first = std::make_unique<Connection>(w.port());
    first->send(poll);
    ASSERT_TRUE(first->read());

    // A socket made now, connected once nothing is left for the server's side of it.
    int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(late, 0);
    {
        DescriptorsExhausted exhausted;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(w.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        loopbacktest::send_all(late, poll);
        ASSERT_TRUE(eventually([&] { return w.server->stats().accept_failures > 0; }));
        // Waiting, not spinning: the failed accept is not retried while nothing changed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(w.server->stats().accept_failures, 1u);

        // A connection that ends gives its descriptor back, and the waiting one is served.
        first.reset();
        auto reply = loopbacktest::read_some(late, std::chrono::seconds(5));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rfind("HTTP/1.1 200", 0), 0u) << *reply;
    }
    ::close(late);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN app_lib::loopback Not accepting connections for now: Too many open "
                         "files"),
              1);
}

TEST(LoopbackServer, AnExceptionInARouteIsA500AndServingGoesOn) {
    LogRecorder log;
    World w;
    w.key_store_fails = true;
    Connection c(w.port());
    for (const auto& request :
         {request_bytes("GET", "/health"), request_bytes("POST", "/", R"({"messages":[]})")}) {
        c.send(request);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500u);
        EXPECT_EQ(r->header("Content-Type"), "application/json");
        EXPECT_EQ(r->body, R"({"error":"internal error"})");
    }
    // The same connection, and the server, serve on.
    c.send(request_bytes("GET", "/api/prompt/pending"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "null");
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR app_lib::loopback loopback route failed: key store exploded"),
              2);
}
