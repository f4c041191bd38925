#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "../support/fake_http_server.h"
#include "../support/loopback_harness.h"
#include "../support/temp_dir.h"
#include "../support/voice_fakes.h"
#include "loopback/records.h"
#include "platform/descriptor_limit.h"
#include "support/app_log.h"

using loopbacktest::Connection;
using loopbacktest::exchange;
using loopbacktest::request_bytes;
using loopbacktest::World;
using voicetest::eventually;
using voicetest::LogRecorder;

extern char** environ;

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
    EXPECT_EQ(
        next->body,
        R"({"api_key_configured":true,"service":"Dravex Grok Proxy","status":"ok","version":"0.2.654"})");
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
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.request_time = std::chrono::milliseconds(300);
    limits.min_request_rate = 100;  // bytes per second
    return limits;
}

// Holds the fake upstream's replies until opened, at the latest when it goes out of scope
// (declared after the upstream, so that no reply waits on it while the upstream stops).
class Gate {
  public:
    ~Gate() { open(); }
    void open() {
        {
            std::lock_guard g(state_->m);
            state_->open = true;
        }
        state_->cv.notify_all();
    }
    testsupport::FakeHttpServer::Handler handler(testsupport::FakeResponse reply) {
        return [state = state_, reply](const testsupport::FakeRequest&) {
            std::unique_lock lock(state->m);
            state->cv.wait(lock, [&] { return state->open; });
            return reply;
        };
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

const std::string kSlowClaimHead =
    "POST /api/prompt/claim HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
    "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";

}  // namespace

// A connection that sent nothing of a request is closed quietly; one whose request was cut off
// (too slow, or a header over the limit) is told so before the close.
TEST(LoopbackServer, SilentSlowAndStalledConnectionsAreClosed) {
    World w(std::chrono::seconds(10), "", short_limits());
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    const std::string huge_header =
        "GET /api/prompt/pending HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nX-Pad: " +
        std::string(9000, 'a') + "\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> sends;  // each followed by reading its reply, the last not
        unsigned status;                 // the reply before the close; 0: none
        bool dribble = false;            // then a byte of body every 50 ms, until closed
    } cases[] = {
        {"never sends a request", {""}, 0},
        {"idle after a request", {poll, ""}, 0},
        {"header never finished", {"GET /api/prompt/pending HTTP/1.1\r\nHost: 127.0."}, 408},
        {"body stalls", {kSlowClaimHead + "{\"id\":"}, 408},
        // Every byte is news, so no stall is ever seen: only the whole request's time ends it.
        {"body dribbled", {kSlowClaimHead}, 408, true},
        {"header over the limit", {huge_header}, 431},
        {"header over the limit after a request", {poll, huge_header}, 431},
    };
    for (const auto& c : cases) {
        Connection conn(w.port());
        for (size_t i = 0; i < c.sends.size(); ++i) {
            conn.send(c.sends[i]);
            if (i + 1 < c.sends.size()) {
                ASSERT_TRUE(conn.read()) << c.name;
            }
        }
        if (c.status != 0) {
            std::optional<loopbacktest::Response> reply;
            for (int i = 0; !reply && i < (c.dribble ? 200 : 1); ++i) {
                if (c.dribble) {
                    conn.send(" ");
                }
                reply = conn.read(
                    false, c.dribble ? std::chrono::milliseconds(50) : std::chrono::seconds(5));
            }
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, c.status) << c.name;
            EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        }
        bool closed = false;
        for (int i = 0; !closed && i < (c.dribble ? 200 : 1); ++i) {
            if (c.dribble) {
                conn.send(" ");
            }
            closed = conn.closed_by_peer(c.dribble ? std::chrono::milliseconds(50)
                                                   : std::chrono::seconds(5));
        }
        EXPECT_TRUE(closed) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return w.server->stats().open_connections == 0; }));
}

// An idle server sets no timer; a connection opened after such a rest still has its deadline
// kept, and once it is gone the server rests again.
TEST(LoopbackServer, DeadlinesAreSweptOnlyWhileAConnectionIsOpen) {
    World w(std::chrono::seconds(10), "", short_limits());  // a sweep every 75 ms while armed
    // Nothing happens while resting, so there is no event to wait for: a few periods pass.
    auto rests = [&] {
        const uint64_t before = w.server->stats().sweeps;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return w.server->stats().sweeps == before;
    };
    EXPECT_TRUE(rests());
    for (int round = 0; round < 2; ++round) {
        Connection conn(w.port());
        conn.send(request_bytes("GET", "/api/prompt/pending"));
        ASSERT_TRUE(conn.read()) << round;
        EXPECT_TRUE(conn.closed_by_peer(std::chrono::seconds(5))) << round;  // idle too long
        ASSERT_TRUE(eventually([&] { return w.server->stats().open_connections == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a sweep armed still runs
        EXPECT_TRUE(rests()) << round;
    }
    EXPECT_GT(w.server->stats().sweeps, 0u);
}

TEST(LoopbackServer, BeyondTheCapTheLeastUsefulConnectionIsClosed) {
    testsupport::FakeHttpServer upstream;
    Gate gate;
    upstream.set_handler(gate.handler(testsupport::FakeResponse::text(200, "{}")));
    loopback::ServerLimits limits;
    limits.max_connections = 4;
    limits.request_time = std::chrono::minutes(5);
    limits.min_request_rate = size_t{1} << 40;  // requests rank by their start alone
    World w(std::chrono::seconds(10), upstream.url("/v1/chat/completions"), limits);
    w.set_key("xai-1");
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    auto count = [&](size_t loopback::ServerStats::*field, size_t n) {
        return eventually([&] { return w.server->stats().*field == n; });
    };

    // Busy: its call is upstream.
    Connection busy(w.port());
    busy.send(request_bytes("POST", "/", R"({"messages":[]})"));
    ASSERT_TRUE(upstream.wait_for_requests(1, std::chrono::seconds(20)));
    // Idle: kept alive after a request.
    Connection idle(w.port());
    idle.send(poll);
    ASSERT_TRUE(idle.read());
    ASSERT_TRUE(count(&loopback::ServerStats::idle_connections, 1));
    // Requests arriving slowly, each opened once the one before is counted.
    const std::string body = R"({"id":"x"})" + std::string(100000 - 10, ' ');
    std::vector<std::unique_ptr<Connection>> slow;
    auto open_slow = [&] {
        slow.push_back(std::make_unique<Connection>(w.port()));
        slow.back()->send(kSlowClaimHead + body.substr(0, 1));
        return count(&loopback::ServerStats::reading_connections, slow.size());
    };
    ASSERT_TRUE(open_slow());
    ASSERT_TRUE(open_slow());

    // The mod's polls, each on a connection of its own, are served: room is made first from the
    // idle connection, then from the request furthest behind.
    auto mod_poll = [&] {
        Connection mod(w.port());
        mod.send(
            request_bytes("GET", "/api/prompt/pending", std::nullopt, "", "Connection: close\r\n"));
        auto r = mod.read();
        return r && r->body == "null";
    };
    ASSERT_TRUE(mod_poll());
    EXPECT_TRUE(idle.closed_by_peer());
    ASSERT_TRUE(count(&loopback::ServerStats::open_connections, 3));
    ASSERT_TRUE(open_slow());
    ASSERT_TRUE(mod_poll());
    EXPECT_TRUE(slow[0]->closed_by_peer());
    EXPECT_EQ(w.server->stats().closed_for_room, 2u);
    // The younger requests are whole and answered; the call upstream was never cut off.
    for (size_t i = 1; i < slow.size(); ++i) {
        slow[i]->send(body.substr(1));
        auto claimed = slow[i]->read();
        ASSERT_TRUE(claimed) << i;
        EXPECT_EQ(claimed->status, 404u);
    }
    gate.open();
    auto relayed = busy.read();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200u);
}

// A kept-alive connection whose next request is in, though the server has not read it yet, is
// not the one closed to make room: its client sent it before it could learn of any close, and
// would see it go unanswered.
TEST(LoopbackServer, AConnectionWithBytesWaitingIsNeverClosedForRoom) {
    // The one I/O thread is held right after a newcomer claimed the idle connection's place; the
    // idle connection's request arrives meanwhile, with nothing to read it.
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, holding = false, sent = false;
    loopback::ServerLimits limits;
    limits.max_connections = 1;
    limits.io_threads = 1;
    limits.on_admitted = [&] {
        std::unique_lock lock(m);
        if (armed) {
            armed = false;
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return sent; });
        }
    };
    World w(std::chrono::seconds(10), "", limits);
    struct Release {
        std::mutex& m;
        std::condition_variable& cv;
        bool& sent;
        void operator()() {
            std::lock_guard g(m);
            sent = true;
            cv.notify_all();
        }
        ~Release() { (*this)(); }
    } release{m, cv, sent};
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    Connection idle(w.port());
    idle.send(poll);
    ASSERT_TRUE(idle.read());
    ASSERT_TRUE(eventually([&] { return w.server->stats().idle_connections == 1; }));
    {
        std::lock_guard g(m);
        armed = true;
    }
    Connection newcomer(w.port());
    newcomer.send(poll);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
    }
    idle.send(poll);
    release();
    auto again = idle.read();
    ASSERT_TRUE(again) << "the request waiting on the connection closed for room went unanswered";
    EXPECT_EQ(again->status, 200u);
    auto first = newcomer.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
}

// A client still writing a request the server refused (its header far over the limit) finishes
// writing, then reads the refusal: the server reads on and drops what comes instead of resetting
// the connection under the client's feet.
TEST(LoopbackServer, AClientStillSendingARefusedRequestGetsTheReply) {
    World w;
    Connection c(w.port());
    // A small send buffer, and many times more than the two sockets' buffers hold while nobody
    // reads.
    const int send_buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    const std::string huge = "GET /api/prompt/pending HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nX-Pad: " +
                             std::string(size_t{4} << 20, 'a');
    std::string_view rest = huge;
    int error = 0;
    while (!rest.empty()) {
        const ssize_t n = ::send(c.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            error = errno;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    EXPECT_EQ(rest.size(), 0u) << "sending failed: " << std::strerror(error);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
    EXPECT_EQ(r->header("Connection"), "close");
}

// A connection is handed to the server once its request begins: a client between its connect
// and its request (the mod's, under a flood that re-opens every connection closed) is never taken
// for an idle connection and closed to make room.
TEST(LoopbackServer, AConnectionCountsOnlyOnceItsRequestBegins) {
    World w;
    Connection silent(w.port());
    auto served = exchange(w.port(), request_bytes("GET", "/api/prompt/pending", std::nullopt, "",
                                                   "Connection: close\r\n"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);
    // The silent connection came first, and is not among the server's yet.
    EXPECT_EQ(w.server->stats().idle_connections, 0u);
    silent.send(request_bytes("GET", "/api/prompt/pending"));
    auto r = silent.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

// A connection admitted just as shutdown begins closes at once: shutdown never waits for a
// request that such a connection may never finish.
TEST(LoopbackServer, AConnectionAdmittedAsShutdownBeginsClosesAtOnce) {
    std::atomic<loopback::LoopbackServer*> target{nullptr};
    std::atomic<bool> admitted{false};
    loopback::ServerLimits limits;
    limits.request_time = std::chrono::hours(1);
    limits.on_admitted = [&] {
        auto* server = target.load();
        if (server == nullptr || admitted.exchange(true)) {
            return;
        }
        while (!server->stats().stopping) {
            std::this_thread::yield();
        }
    };
    World w(std::chrono::seconds(10), "", limits);
    target = w.server.get();
    std::optional<Connection> client(w.port());  // silent: the server takes it up after a wait
    ASSERT_TRUE(eventually([&] { return admitted.load(); }));
    auto stopped = std::async(std::launch::async, [&] { w.server->shutdown(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "shutdown still waits for the connection admitted as it began";
    client.reset();  // lets a waiting shutdown end, so the test does too
    stopped.get();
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

int connect_socket(int fd, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

}  // namespace

// Out of descriptors with no connection that may be closed, the waiting connection is told so
// at once (a spare descriptor is kept for that), and served again once descriptors are free.
TEST(LoopbackServer, OutOfDescriptorsTheWaitingConnectionIsAnswered503) {
    LogRecorder log;
    loopback::ServerLimits limits;
    limits.accept_pause = std::chrono::hours(1);  // no retry of its own would answer it
    World w(std::chrono::seconds(10), "", limits);
    const std::string poll = request_bytes("GET", "/api/prompt/pending");
    // Twice in a row: the second time is the same episode of trouble, not worth a second line.
    for (int round = 1; round <= 2; ++round) {
        Connection open(w.port());  // kept alive: within the few that are never closed for room
        open.send(poll);
        ASSERT_TRUE(open.read());
        // The last round's connections have given their descriptors back.
        ASSERT_TRUE(eventually([&] { return w.server->stats().open_connections == 1; }));
        // A socket made now, connected once nothing is left for the server's side of it.
        int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(late, 0);
        {
            DescriptorsExhausted exhausted;
            ASSERT_EQ(connect_socket(late, w.port()), 0);
            loopbacktest::send_all(late, poll);
            auto reply = loopbacktest::read_some(late, std::chrono::seconds(20));
            ASSERT_TRUE(reply) << "no reply while out of descriptors";
            EXPECT_EQ(reply->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *reply;
            EXPECT_NE(reply->find("\r\n\r\nout of descriptors: the descriptor limit is too low "
                                  "for this program"),
                      std::string::npos)
                << *reply;
        }
        ::close(late);
        EXPECT_EQ(w.server->stats().unavailable, static_cast<uint64_t>(round));
        // Descriptors free again: served as before, on the open connection and on a new one.
        open.send(poll);
        EXPECT_TRUE(open.read());
        auto served = exchange(w.port(), poll);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200u) << served->body;
    }
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind(
                                           "WARN app_lib::loopback Out of descriptors: new "
                                           "connections are answered 503 for now. The "
                                           "descriptor limit (",
                                           0) == 0;
                            }),
              1);
}

namespace {

// This test program run as LoopbackLowDescriptorLimit.ServerChild: a server at a low descriptor
// limit in a process of its own, relaying to the upstream, writing its event log under data.
class ChildServer {
  public:
    // limit: the child's descriptor limit; fill: it takes every descriptor left once it serves,
    // as the window's own monitors do at a low limit.
    ChildServer(const std::string& upstream, const std::filesystem::path& data, int limit = 64,
                bool fill = false) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.push_back("QWISP_TEST_LOW_LIMIT_UPSTREAM=" + upstream);
        env.push_back("DRAVEX_QWISP_APP_DATA_DIR=" + data.string());
        env.push_back("QWISP_TEST_LOW_LIMIT=" + std::to_string(limit) + (fill ? ",fill" : ""));
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=LoopbackLowDescriptorLimit.ServerChild";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // The child's first line of its own is its port.
        while (true) {
            size_t at = text_.find("port ");
            if (at != std::string::npos && text_.find('\n', at) != std::string::npos) {
                port_ = static_cast<uint16_t>(std::stoi(text_.substr(at + 5)));
                return;
            }
            if (!read_more()) {
                return;
            }
        }
    }
    ~ChildServer() { finish(); }

    uint16_t port() const { return port_; }

    // Ends the child (it stops when its input closes) and returns all it printed.
    std::string finish() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        while (stdout_ >= 0 && read_more()) {
        }
        if (stdout_ >= 0) {
            ::close(stdout_);
            stdout_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return text_;
    }
    int exit_code() const { return exit_code_; }

  private:
    // False at the end of the output (or after a long silence).
    bool read_more() {
        pollfd p{stdout_, POLLIN, 0};
        char buf[4096];
        const ssize_t n = ::poll(&p, 1, 60'000) > 0 ? ::read(stdout_, buf, sizeof buf) : 0;
        if (n <= 0) {
            return false;
        }
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
    int exit_code_ = -1;
    std::string text_;
};

}  // namespace

// The server's child process in the test below; skipped in every other run.
TEST(LoopbackLowDescriptorLimit, ServerChild) {
    const char* upstream = std::getenv("QWISP_TEST_LOW_LIMIT_UPSTREAM");
    if (upstream == nullptr) {
        GTEST_SKIP() << "runs as the child of LoopbackLowDescriptorLimit.KeepsAnsweringTheMod";
    }
    LogRecorder log;
    // The limit a user may set (ulimit -n 64), with the descriptors a window holds taken.
    const std::string how = std::getenv("QWISP_TEST_LOW_LIMIT");
    const auto limit = static_cast<rlim_t>(std::stoul(how));
    rlimit low{limit, limit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> window;
    for (int i = 0; i < 24 && limit >= 64; ++i) {
        window.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    std::optional<World> w;
    w.emplace(std::chrono::seconds(30), upstream);
    w->set_key("xai-1");
    // The program's own record of calls: its event log, which needs descriptors.
    auto services = std::make_shared<loopback::Services>(*w->state.services);
    services->proxy_events = &loopback::event_log_proxy_events();
    w->server->shutdown();
    auto restarted = loopback::LoopbackServer::start(0, {w->client, w->voice, services});
    ASSERT_TRUE(restarted.ok());
    w->server = std::move(restarted).value();
    if (how.find("fill") != std::string::npos) {
        // Another thread may hold a descriptor for a moment and give it back once it failed for
        // want of a second one (a reactor's first timer on the run time, say): keep taking them
        // until none has come back for a quarter of a second.
        for (int quiet = 0; quiet < 5; ++quiet) {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; quiet = 0) {
                window.push_back(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::printf("port %u\n", w->port());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    auto lines = log.lines();
    const auto count = [&](const char* text) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    };
    std::printf("accept warnings %zu, cap %zu, too low at start %zu, answered 503 %zu\n",
                count("Not accepting"), w->server->stats().max_connections,
                count("WARN app_lib::loopback The descriptor limit (32) is too low for this "
                      "program: the mod's connections may be refused. Raise it to at least 64 "
                      "(ulimit -n)"),
                count("WARN app_lib::loopback Out of descriptors: new connections are answered "
                      "503 for now. The descriptor limit (32) is too low for this program"));
    std::fflush(stdout);
}

// The mod at a low descriptor limit, with hundreds of idle connections re-opened as fast as they
// are closed: polls are answered, and a call the service answers after descriptors ran out
// returns that answer.
TEST(LoopbackLowDescriptorLimit, KeepsAnsweringTheMod) {
    testsupport::TempDir tmp;
    testsupport::FakeHttpServer upstream;
    Gate gate;
    upstream.set_handler(gate.handler(testsupport::FakeResponse::text(200, R"({"choices":[]})")));
    ChildServer child(upstream.url("/v1/chat/completions"), tmp.path());
    const uint16_t port = child.port();
    ASSERT_NE(port, 0) << child.finish();

    Connection call(port);
    call.send(request_bytes(
        "POST", "/", R"({"messages":[{"role":"user","content":"## User Request\nred car"}]})"));
    ASSERT_TRUE(upstream.wait_for_requests(1, std::chrono::seconds(20)));

    // Idle connections, each re-opened as soon as the server closes it.
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread flood([&] {
        std::vector<int> open(300);
        for (int& fd : open) {
            fd = loopbacktest::connect_to(port);
        }
        std::vector<pollfd> watch(open.size());
        while (!stop) {
            for (size_t i = 0; i < open.size(); ++i) {
                watch[i] = {open[i], POLLIN, 0};
            }
            ::poll(watch.data(), watch.size(), 100);
            for (size_t i = 0; i < open.size(); ++i) {
                if (watch[i].revents != 0) {
                    ::close(open[i]);
                    open[i] = loopbacktest::connect_to(port);
                    ++reopened;
                }
            }
        }
        for (int fd : open) {
            ::close(fd);
        }
    });
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joined() {
            stop = true;
            thread.join();
        }
    } joined{stop, flood};
    EXPECT_TRUE(eventually([&] { return reopened.load() >= 100; }));
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        Connection mod(port);
        mod.send(request_bytes("GET", "/api/prompt/pending"));
        auto r = mod.read(false, std::chrono::seconds(20));
        answered += r && r->status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, 10);
    gate.open();
    auto relayed = call.read(false, std::chrono::seconds(20));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200u);
    EXPECT_EQ(relayed->body, R"({"choices":[]})");
    const std::string report = child.finish();
    size_t warnings = 99, cap = 0;
    const size_t at = report.find("accept warnings ");
    ASSERT_NE(at, std::string::npos) << report;
    std::sscanf(report.c_str() + at, "accept warnings %zu, cap %zu", &warnings, &cap);
    EXPECT_LE(warnings, 1u) << report;
    EXPECT_EQ(child.exit_code(), 0) << report;
}

// At a limit too low for the program, with every descriptor taken by the rest of it, the mod
// still hears from the server, and the log says why.
TEST(LoopbackLowDescriptorLimit, TooLowALimitIsNamedAndNeverSilent) {
    testsupport::TempDir tmp;
    testsupport::FakeHttpServer upstream;
    ChildServer child(upstream.url("/v1/chat/completions"), tmp.path(), 32, true);
    const uint16_t port = child.port();
    ASSERT_NE(port, 0) << child.finish();
    for (int i = 0; i < 5; ++i) {
        Connection mod(port);
        mod.send(request_bytes("GET", "/health"));
        auto r = mod.read(false, std::chrono::seconds(20));
        ASSERT_TRUE(r) << "request " << i << " went unanswered";
        EXPECT_EQ(r->status, 503u) << r->body;
        EXPECT_EQ(r->body, "out of descriptors: the descriptor limit is too low for this program");
    }
    const std::string report = child.finish();
    // Named at start (the child starts two servers), and once when connections were answered 503.
    EXPECT_NE(report.find("too low at start 2, answered 503 1"), std::string::npos) << report;
    EXPECT_EQ(child.exit_code(), 0) << report;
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

namespace {

// The soft descriptor limit a shell started now reports.
std::string child_soft_limit(bool via_glib) {
    if (via_glib) {  // as GLib starts children: WebKit's web processes, the URL opener
        char* out = nullptr;
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>("ulimit -Sn"), nullptr};
        if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                          nullptr, nullptr)) {
            return "spawn failed";
        }
        std::string text = out;
        g_free(out);
        return text;
    }
    // As the installer is started: posix_spawn, which runs no code in the child.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("ulimit -Sn"), nullptr};
    pid_t pid = 0;
    platform::restore_started_descriptor_limit();
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    platform::raise_descriptor_limit();
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (rc == 0) {
        ::waitpid(pid, nullptr, 0);
    }
    return text;
}

}  // namespace

// Started by the test below with a soft limit of 512; skipped in every other run.
TEST(LoopbackDescriptorLimit, RaisedInAFreshProcess) {
    if (std::getenv("QWISP_TEST_FRESH_LIMIT") == nullptr) {
        GTEST_SKIP() << "runs as the child of LoopbackDescriptorLimit.ChildrenGetTheStartedLimit";
    }
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    ASSERT_EQ(before.rlim_cur, 512u);
    World w;  // the server raises the limit
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
    EXPECT_EQ(child_soft_limit(true), "512\n");
    EXPECT_EQ(child_soft_limit(false), "512\n");
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, raised.rlim_cur);  // this process keeps its raised limit
}

TEST(LoopbackDescriptorLimit, ChildrenGetTheStartedLimit) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max <= 512) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    std::string command = "ulimit -Sn 512 && QWISP_TEST_FRESH_LIMIT=1 exec /proc/" +
                          std::to_string(::getpid()) +
                          "/exe --gtest_filter=LoopbackDescriptorLimit.RaisedInAFreshProcess";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
