/*
 * Runs a real loopback server in the test process and talks to it over plain sockets, so tests
 * control and see the exact bytes. World builds the back ends, the HTTP client and the server;
 * request_bytes composes a request, and Connection sends it and parses the reply. Bytes read
 * beyond one reply stay in the connection for the next. The fakes for voice control and proxy
 * events record what the server calls, and can be told to fail.
 */
#pragma once
// A loopback server over fresh queue, progress, readiness and voice objects, and a raw HTTP
// client that speaks bytes. The chat-completions service is stood in for by
// testsupport::FakeHttpServer (fake_http_server.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game_ready/game_ready.h"
#include "loopback/server.h"
#include "loopback/state.h"
#include "prompt_progress/prompt_progress.h"
#include "prompt_queue/prompt_queue.h"
#include "recording_event_sink.h"
#include "support/clock.h"
#include "support/http_client.h"
#include "voice/control.h"
#include "voice/state.h"

namespace loopbacktest {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
inline int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data. An error ends it silently, so a test notices
// a lost connection only at its next read. MSG_NOSIGNAL matters: without it, writing to a
// connection the peer has closed would raise SIGPIPE and end the test process.
inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads what arrives within the time limit; empty optional on time-out, "" once the peer closed.
inline std::optional<std::string> read_some(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // A poll error is reported like a time-out.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        return std::nullopt;
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A failed recv, such as after a reset, gives the same "" as an orderly close.
    return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct Response {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // Ignores case and returns the first match when a name is repeated.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            // The sizes must be compared first, since std::equal reads as many characters from
            // name as n has.
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return v;
            }
        }
        return std::nullopt;
    }
};

// One client connection that sends raw bytes and reads framed replies.
class Connection {
  public:
    explicit Connection(uint16_t port) : fd_(connect_to(port)) {}
    ~Connection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(std::string_view bytes) { send_all(fd_, bytes); }

    // One reply; none when the connection closed or nothing came in time. The default limit only
    // ends a failing wait: a sanitizer build on a busy machine takes seconds over a 2 MB body.
    std::optional<Response> read(bool head = false,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        size_t end;
        // The limit applies to each wait for more bytes, not to the whole reply, so a peer that
        // keeps trickling data can take longer in total.
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(limit)) {
                return std::nullopt;
            }
        }
        Response r;
        std::string head_text = pending_.substr(0, end);
        // Drops the head and its blank line (4 bytes); whatever follows is the body and perhaps
        // the start of the next reply.
        pending_.erase(0, end + 4);
        size_t line_end = head_text.find("\r\n");
        std::string status_line = head_text.substr(0, line_end);
        // In "HTTP/1.1 200 OK" the version fills positions 0 to 7 and a space is at 8, so the
        // three characters from 9 are "200". Text that is not a number there makes stoi throw.
        r.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
        // A head with only a status line has no CRLF left in it, so the header loop is skipped.
        size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
        while (pos < head_text.size()) {
            size_t next = head_text.find("\r\n", pos);
            // The last header has no CRLF of its own, because the head was cut just before the
            // blank line.
            if (next == std::string::npos) {
                next = head_text.size();
            }
            std::string line = head_text.substr(pos, next - pos);
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            // A value of nothing but spaces becomes empty, as find_first_not_of then returns npos
            // and erase removes it all.
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = next + 2;
        }
        // A reply to HEAD may announce a length without sending a body, and waiting for it would
        // run into the time limit. A reply without Content-Length is taken to have no body.
        size_t length = head ? 0 : std::stoul(r.header("Content-Length").value_or("0"));
        while (pending_.size() < length) {
            if (!fill(limit)) {
                return std::nullopt;
            }
        }
        r.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return r;
    }

    // True when the server closed the connection (and sent nothing more) within the limit.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto chunk = read_some(fd_, limit);
        return chunk.has_value() && chunk->empty() && pending_.empty();
    }

  private:
    // Appends one chunk to pending_; false covers both a time-out and a closed connection, which
    // read() doesn't tell apart.
    bool fill(std::chrono::milliseconds limit) {
        auto chunk = read_some(fd_, limit);
        if (!chunk || chunk->empty()) {
            return false;
        }
        pending_ += *chunk;
        return true;
    }

    int fd_;
    std::string pending_;
};

// A request as the mod sends it: Host 127.0.0.1:8765 whatever port the test server uses.
inline std::string request_bytes(std::string_view method, std::string_view path,
                                 std::optional<std::string> body = std::nullopt,
                                 std::string_view content_type = "application/json",
                                 std::string_view extra_headers = "") {
    // Each extra header must end with its own CRLF, since the next header or the blank line
    // follows directly.
    std::string out = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + std::string(extra_headers);
    // An empty body differs from none: it sends "Content-Length: 0" and a content type, while
    // nullopt sends neither. A body of "{}" gives "Content-Length: 2".
    if (body) {
        if (!content_type.empty()) {
            out += "Content-Type: " + std::string(content_type) + "\r\n";
        }
        out += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
    } else {
        out += "\r\n";
    }
    return out;
}

// Uses a fresh connection for one request and closes it afterwards; pass head for a HEAD request
// so that no body is awaited.
inline std::optional<Response> exchange(uint16_t port, const std::string& bytes,
                                        bool head = false) {
    Connection c(port);
    c.send(bytes);
    return c.read(head);
}

// Logs each call as text before deciding its result, so calls that fail through a non-empty fail
// are recorded too. The mutex covers only the two methods; a test that touches calls or fail
// directly should do so while no request is in flight.
class FakeVoiceControl : public voice::VoiceControl {
  public:
    support::Status start_from_game(const std::string& source, bool bar_open) override {
        std::lock_guard g(m_);
        calls.push_back("start " + source + (bar_open ? " open" : " closed"));
        return fail.empty() ? support::Status() : support::err(fail);
    }
    support::Status stop_from_game(const std::string& source) override {
        std::lock_guard g(m_);
        calls.push_back("stop " + source);
        return fail.empty() ? support::Status() : support::err(fail);
    }
    std::vector<std::string> calls;
    std::string fail;

  private:
    std::mutex m_;
};

// One recorded call. For "submitted", success, message and script_excerpt keep their blank values.
struct ProxyEvent {
    std::string kind;  // "submitted" or "outcome"
    std::string call_id;
    std::string prompt;
    bool success = false;
    std::string message;
    std::optional<std::string> script_excerpt;
    std::optional<std::string> prompt_id;
};

// Keeps both kinds of event in one list, in the order they arrived. While fail is set a call
// throws before it records, so it leaves no event behind.
class RecordingProxyEvents : public loopback::ProxyEvents {
  public:
    void submitted(const std::string& call_id, const std::string& prompt,
                   const std::optional<std::string>& prompt_id) override {
        std::lock_guard g(m_);
        if (fail) {
            throw std::runtime_error("event log unavailable");
        }
        events_.push_back({"submitted", call_id, prompt, false, "", std::nullopt, prompt_id});
    }
    void outcome(const std::string& call_id, const std::string& prompt, bool success,
                 const std::string& message, const std::optional<std::string>& script_excerpt,
                 const std::optional<std::string>& prompt_id) override {
        std::lock_guard g(m_);
        if (fail) {
            throw std::runtime_error("event log unavailable");
        }
        events_.push_back(
            {"outcome", call_id, prompt, success, message, script_excerpt, prompt_id});
    }
    // Recording throws, as writing the event log may (no descriptor left, a full disk).
    std::atomic<bool> fail{false};
    std::vector<ProxyEvent> events() const {
        // Returns a copy, so a test can examine it while more events arrive.
        std::lock_guard g(m_);
        return events_;
    }

  private:
    mutable std::mutex m_;
    std::vector<ProxyEvent> events_;
};

class NoGameProbe : public platform::ProcessProbe {
  public:
    std::optional<std::string> process_list() override { return std::string(); }
    std::optional<std::string> game_start_time() override { return std::string(); }
};

// Fresh back ends, a client and a server on a free port.
struct World {
    explicit World(std::chrono::milliseconds client_timeout = std::chrono::seconds(10),
                   std::string upstream = "", loopback::ServerLimits limits = {}) {
        // Services holds pointers to this World's members and a lambda that captures this, so the
        // World must outlive the server's use of them.
        auto services = std::make_shared<loopback::Services>(loopback::Services{
            &queue, &progress, &ready, &bridge, &voice_state, &voice_result, &proxy_events,
            [this]() -> std::optional<std::string> {
                // The key is looked up at each call under key_m, so set_key also affects a server
                // that is already running.
                std::lock_guard g(key_m);
                if (key_store_fails) {
                    throw std::runtime_error("key store exploded");
                }
                return stored_key;
            },
            std::move(upstream)});
        support::HttpClientSettings settings;
        settings.timeout = client_timeout;
        auto made = support::HttpClient::create(settings);
        client = std::move(made).value();
        state = loopback::LoopbackState{client, voice, services};
        // Port 0 lets the system pick a free port; port() tells which one it was.
        auto started = loopback::LoopbackServer::start(0, state, limits);
        server = std::move(started).value();
    }
    // The server is shut down before any member is destroyed, as its handlers use the stores, the
    // probes and the key.
    ~World() { server->shutdown(); }

    uint16_t port() const { return server->port(); }
    void set_key(std::optional<std::string> key) {
        std::lock_guard g(key_m);
        stored_key = std::move(key);
    }

    // The order of these members matters: they are built from top to bottom, and later ones take
    // references to earlier ones, such as queue to clock, progress, bridge and events.
    support::FakeClock clock;
    testsupport::RecordingEventSink events;
    prompt_progress::ProgressStore progress{clock, events};
    game_ready::BridgePoll bridge{clock};
    prompt_queue::PromptQueue queue{clock, progress, bridge, events};
    NoGameProbe probe;
    game_ready::ProcessChecks checks{clock, probe};
    game_ready::GameReady ready{clock, bridge, checks, [] { return false; }, [] {}};
    voice::state::VoiceStateStore voice_state{clock};
    voice::state::VoiceResultStore voice_result{clock};
    RecordingProxyEvents proxy_events;
    // Shared with the server through state, so a test can inspect the calls or set a failure here.
    std::shared_ptr<FakeVoiceControl> voice = std::make_shared<FakeVoiceControl>();
    std::mutex key_m;
    std::optional<std::string> stored_key;
    bool key_store_fails = false;  // reading the key throws, as no route expects
    std::shared_ptr<support::HttpClient> client;
    loopback::LoopbackState state;
    std::shared_ptr<loopback::LoopbackServer> server;
};

}  // namespace loopbacktest
