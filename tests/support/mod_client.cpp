/*
 * Sends blocking HTTP requests to a loopback port and drives the program's JSON API as the game
 * would. Every call goes through ModClient::request, which opens a Socket, writes the request,
 * reads the head and body under one deadline and reports failure as status 0. The client holds
 * just a port and a time-out, so copies are cheap and calls share no connection. speak_from_game
 * puts the voice calls in order by polling the state, and HeartbeatLoop repeats one call on its
 * own thread until it is destroyed.
 */
#include "support/mod_client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

namespace testsupport {
using namespace std::chrono;

namespace {

// The size check comes first because this form of std::equal reads as many characters from b as a
// has. The casts keep bytes above 127 from reaching tolower as negative values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One connection; the few calls whose spelling differs between POSIX and Winsock are kept here.
class Socket {
  public:
#ifdef _WIN32
    using Handle = SOCKET;
    static constexpr Handle kNone = INVALID_SOCKET;
#else
    using Handle = int;
    static constexpr Handle kNone = -1;
#endif

    explicit Socket(uint16_t port) {
#ifdef _WIN32
        // A function-local static runs WSAStartup once, at the first Socket, even when several
        // threads arrive together; later sockets reuse the result.
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        fd_ = started ? WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_NO_HANDLE_INHERIT)
                      : kNone;
#else
        // Close-on-exec keeps a process spawned meanwhile from inheriting the connection, which
        // would hold it open after this object closed it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect ends in the same state as a failed socket call, so ok() has one value
        // to test.
        if (fd_ != kNone && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close_handle();
        }
    }
    ~Socket() {
        close_handle();
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool ok() const {
        return fd_ != kNone;
    }

    // send may take fewer bytes than offered, so the sent prefix is dropped and the rest offered
    // again until nothing is left.
    bool send_all(std::string_view bytes) const {
        while (!bytes.empty()) {
#ifdef _WIN32
            const int n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
            // SIGPIPE would end the test process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Appends what arrives before the deadline; false on end of input, error or time-out.
    bool read_more(std::string& into, steady_clock::time_point deadline) const {
        // The deadline is absolute, so successive calls share one time budget. Less than a
        // millisecond left truncates to 0 and counts as a time-out; a negative value must not
        // reach poll, where it means to wait without limit.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
#ifdef _WIN32
        WSAPOLLFD p{};
        p.fd = fd_;
        p.events = POLLIN;
        if (left <= 0 || ::WSAPoll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
#else
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
#endif
        char buf[16384];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

  private:
    // Resetting to kNone makes a second call harmless: the destructor still runs after a failed
    // connect has closed the handle.
    void close_handle() {
        if (fd_ != kNone) {
#ifdef _WIN32
            ::closesocket(fd_);
#else
            ::close(fd_);
#endif
            fd_ = kNone;
        }
    }

    Handle fd_ = kNone;
};

// Joins the data of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, five
// bytes are taken from 3, and pos moves to 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. A last
// chunk cut short gives the bytes that are there.
std::string dechunk(const std::string& in) {
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) {
            break;
        }
        // Parsing stops at the first character that is not a hex digit, so a chunk extension after
        // ";" is ignored.
        const size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) {
            break;
        }
        out.append(in, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
    return out;
}

}  // namespace

// With duplicate names the first one received wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

// The false turns parse exceptions off, so the empty body of a failed request can be parsed too;
// the caller then sees a value that is not an object.
nlohmann::json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

ModClient::ModClient(uint16_t port, milliseconds timeout) : port_(port), timeout_(timeout) {}

// reply.status is set last, so each early return leaves it 0, even when headers have already been
// filled in. Test the status before using the rest.
HttpReply ModClient::request(std::string_view method, std::string_view path,
                             std::optional<std::string> body, std::string_view content_type) const {
    HttpReply reply;
    Socket s(port_);
    if (!s.ok()) {
        return reply;
    }
    // "Connection: close" asks the server to end the connection after its reply, which is how a
    // body without a length is known to be complete.
    std::string out = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n";
    // An empty string is still a body and sends Content-Length: 0; only nullopt leaves both
    // headers out.
    if (body) {
        out += "Content-Type: " + std::string(content_type) +
               "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
    } else {
        out += "\r\n";
    }
    if (!s.send_all(out)) {
        return reply;
    }

    // One deadline covers head and body together, so a reply that trickles in cannot extend it.
    const auto deadline = steady_clock::now() + timeout_;
    std::string got;
    size_t head_end;
    // The search covers all the text so far, since the blank line may be split between two reads.
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
        if (!s.read_more(got, deadline)) {
            return reply;
        }
    }
    const std::string head = got.substr(0, head_end);
    // A read can run past the head; those bytes are the start of the body.
    std::string rest = got.substr(head_end + 4);
    size_t eol = head.find("\r\n");
    const std::string status_line = head.substr(0, eol);
    // "HTTP/1.1 200" is 12 characters, so this guarantees the three status digits at offset 9.
    if (status_line.size() < 12) {
        return reply;
    }
    // eol is the line break before the header being read. In "HTTP/1.1 200 OK\r\nA: b" it is 15
    // and the line starts at 17. For the last header next is npos, the count becomes huge, and
    // substr cuts it to the end of the head.
    while (eol != std::string::npos) {
        const size_t next = head.find("\r\n", eol + 2);
        const std::string line = head.substr(eol + 2, next - eol - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // A blank value gives npos here, and erase then clears it entirely.
            value.erase(0, value.find_first_not_of(" \t"));
            reply.headers.emplace_back(line.substr(0, colon), value);
        }
        eol = next;
    }

    // A HEAD reply may state the length a GET would have, but no body follows, so waiting for one
    // would fail the request.
    const bool bodyless = method == "HEAD";
    if (auto length = reply.header("Content-Length"); length && !bodyless) {
        const size_t want = std::stoul(*length);
        while (rest.size() < want) {
            if (!s.read_more(rest, deadline)) {
                return reply;
            }
        }
        // Anything beyond the stated length is dropped.
        rest.resize(want);
    } else if (!bodyless) {
        // No length: the body runs to the end of the connection.
        while (s.read_more(rest, deadline)) {
        }
        if (auto te = reply.header("Transfer-Encoding"); te && same_name(*te, "chunked")) {
            rest = dechunk(rest);
        }
    }
    reply.status = std::stoi(status_line.substr(9, 3));
    reply.body = std::move(rest);
    return reply;
}

// The deadline is checked between probes, and a single probe may last as long as the client's own
// timeout_. A refused connection returns at once with status 0, so the sleep sets the pace while
// the program starts.
bool ModClient::wait_until_serving(milliseconds timeout) const {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        if (get("/health").status == 200) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

HttpReply ModClient::heartbeat(bool level_loaded, bool vehicle_present,
                               std::optional<std::string> mod_version) const {
    nlohmann::json body = {{"level_loaded", level_loaded},
                           {"player_vehicle_present", vehicle_present}};
    // Without a version the key is absent, not null.
    if (mod_version) {
        body["mod_version"] = *mod_version;
    }
    return post("/api/game/heartbeat", body);
}

HttpReply ModClient::submit(std::string_view prompt, std::optional<std::string> source) const {
    nlohmann::json body = {{"prompt", prompt}};
    if (source) {
        body["source"] = *source;
    }
    return post("/api/prompt/submit", body);
}

// The braces hold one pair whose first element is a string, which the JSON library turns into an
// object: {"id": ...}.
HttpReply ModClient::claim(std::string_view id) const {
    return post("/api/prompt/claim", {{"id", id}});
}

HttpReply ModClient::voice_start(bool bar_open) const {
    return post("/api/voice/start", {{"source", "game"}, {"bar_open", bar_open}});
}

HttpReply ModClient::voice_stop() const {
    return post("/api/voice/stop", {{"source", "game"}});
}

nlohmann::json speak_from_game(const ModClient& mod, bool bar_open,
                               const std::filesystem::path& microphone_tap, milliseconds timeout) {
    // All the stages below share this deadline; none gets a fresh allowance.
    const auto deadline = steady_clock::now() + timeout;
    auto state = [&] {
        // value() throws on anything but an object, so a failed or non-JSON reply becomes an empty
        // one and the defaults apply.
        nlohmann::json s = mod.voice_state().json();
        return s.is_object() ? s : nlohmann::json::object();
    };
    // Polls until done(state) holds; the last state read, also at the deadline.
    auto wait_for = [&](auto done) {
        for (;;) {
            nlohmann::json s = state();
            // done is tested before the clock, so at least one state is read. The returned state
            // may still fail done, which is why callers check the phase again.
            if (done(s) || steady_clock::now() > deadline) {
                return s;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    };
    auto phase = [](const nlohmann::json& s) { return s.value("phase", std::string()); };

    std::error_code ec;
    // A tap file left over would already be long enough and would release the key at once. The
    // error code lets a missing file pass.
    std::filesystem::remove(microphone_tap, ec);  // what the last recording read
    // Read before the start: taken afterwards it might already hold the new number, and the wait
    // for a change would run to the deadline. In that wait a state without "seq" counts as
    // unchanged.
    const uint64_t before = state().value("seq", uint64_t{0});
    if (mod.voice_start(bar_open).json() != nlohmann::json({{"ok", true}})) {
        return nlohmann::json::object();
    }
    // Whatever the start led to, it is the next state shown; a refusal shows at once.
    nlohmann::json started =
        wait_for([&](const nlohmann::json& s) { return s.value("seq", before) != before; });
    // The state itself is returned, so the caller can see what the start led to.
    if (phase(started) != "listening") {
        return started;
    }
    // Held until the microphone has read a quarter of a second (48 kHz, 16-bit mono). On Linux the
    // program reads the device itself, but under wine the system's capture reads it first and
    // hands the program its buffer a period later: the first bytes at the tap are not yet the
    // program's, and a release then found the recording empty.
    constexpr std::uintmax_t kQuarterSecond = 48000 * 2 / 4;
    // The threshold is 48000 samples * 2 bytes / 4 = 24000 bytes.
    for (;;) {
        // On failure file_size returns the largest possible value, so ec has to be checked as well
        // or a missing file would pass as long enough.
        const auto size = std::filesystem::file_size(microphone_tap, ec);
        if (!ec && size >= kQuarterSecond) {
            break;
        }
        if (steady_clock::now() > deadline) {
            return nlohmann::json::object();
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (mod.voice_stop().json() != nlohmann::json({{"ok", true}})) {
        return nlohmann::json::object();
    }
    nlohmann::json done = wait_for([&](const nlohmann::json& s) {
        return phase(s) != "listening" && phase(s) != "processing";
    });
    if (phase(done) == "listening" || phase(done) == "processing") {
        return nlohmann::json::object();
    }
    return done;
}

// The client is captured by value, so the thread does not depend on the caller's object staying
// alive.
HeartbeatLoop::HeartbeatLoop(const ModClient& mod, milliseconds every) {
    thread_ = std::thread([this, mod, every] {
        std::unique_lock g(m_);
        while (!stop_) {
            // The lock is released during the request, so the destructor can set stop_ while a
            // heartbeat is under way.
            g.unlock();
            if (mod.heartbeat(true, true).status == 200) {
                ++ok_;
            }
            g.lock();
            // The predicate is checked before sleeping, so a stop that came during the request
            // ends the loop without waiting out the interval.
            cv_.wait_for(g, every, [this] { return stop_; });
        }
    });
}

// stop_ changes under the mutex, so the thread cannot miss it between its check and its sleep. The
// lock is released before join because the thread needs it to leave its wait; a request in flight
// is waited for.
HeartbeatLoop::~HeartbeatLoop() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace testsupport
