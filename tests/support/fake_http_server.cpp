/*
 * Serves scripted HTTP replies on a loopback port and records what clients asked. One thread
 * accepts connections and gives each its own worker, which reads requests in a loop, records them,
 * picks a reply and writes it with whatever fault the reply asks for. The mutex m_ guards the
 * request list, the routes, the handler, the open sockets and the stop flags; the condition
 * variable wakes both tests waiting for requests and workers that pause or hang. stop() must end
 * all threads before the object goes, so the destructor calls it.
 */
#include "support/fake_http_server.h"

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
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// The few socket calls whose spelling differs between POSIX and Winsock. Sockets are kept as int
// on both (Winsock's handles fit).
#ifdef _WIN32
int open_listener() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        return -1;
    }
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int accept_connection(int listener) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int close_socket(int fd) {
    return ::closesocket(static_cast<SOCKET>(fd));
}
int poll_one(int fd, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(fd);
    p.events = POLLIN;
    return ::WSAPoll(&p, 1, timeout_ms);
}
bool interrupted() {
    return false;
}
bool out_of_sockets() {
    return WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS;
}
int last_error() {
    return WSAGetLastError();
}
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;
#else
int open_listener() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int accept_connection(int listener) {
    for (;;) {
        // A signal, or a client that gave up before it was accepted, is no reason to end the
        // accept loop, so both are retried here. Other errors go to the caller as -1.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) {
            return fd;
        }
    }
}
int close_socket(int fd) {
    return ::close(fd);
}
int poll_one(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
bool interrupted() {
    return errno == EINTR;
}
bool out_of_sockets() {
    return errno == EMFILE || errno == ENFILE;
}
int last_error() {
    return errno;
}
constexpr int kShutBoth = SHUT_RDWR;
// Without this flag, writing to a connection the client has closed would raise SIGPIPE and end the
// test process; with it, send just returns an error.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Gives 404 the text "Not Found", for example. A number Beast does not know gets "Status", so that
// the status line still has a reason.
std::string reason_for(int status) {
    const auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    return reason == "<unknown-status>" ? "Status" : std::string(reason);
}

std::string hex(size_t n) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
    return std::string(buf, end);
}

// Reads the leading digits and ignores what follows them, so "12abc" gives 12. Empty text, text
// that does not start with a digit of the base, and a number too large for size_t give nullopt.
std::optional<size_t> parse_size(std::string_view s, int base = 10) {
    s = trim(s);
    size_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
    if (s.empty() || ec != std::errc()) {
        return std::nullopt;
    }
    return n;
}

}  // namespace

// The lookup ignores case because serve() stores header names in lower case and the name asked for
// is lowered here. The first of several equal headers wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == want) {
            return v;
        }
    }
    return std::nullopt;
}

std::string FakeRequest::path() const {
    return target.substr(0, target.find('?'));
}

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = open_listener();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the system picks a free one and getsockname reads it back.
    // Connections are queued from listen() on, so a client may connect as soon as the constructor
    // returns, even if the accept thread has not run yet.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 512) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "fake http server: cannot listen on 127.0.0.1 (error %d)\n",
                     last_error());
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop();
}

// May be called more than once: stopped_ turns later calls into a no-op. The open sockets are shut
// down but not closed, which wakes workers blocked in poll or send and leaves the closing to
// serve(). The notify then wakes those in pause() or hang_until_stopped().
void FakeHttpServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard g(m_);
        if (stopped_) {
            return;
        }
        stopped_ = stopping_ = true;
        for (int fd : open_fds_) {
            ::shutdown(fd, kShutBoth);
        }
    }
    cv_.notify_all();
#ifdef _WIN32
    // A shut-down listening socket does not end a waiting accept on Windows; closing it does.
    close_socket(listen_fd_);
#else
    ::shutdown(listen_fd_, kShutBoth);
#endif
    // Once the accept thread has ended, no worker can be added, so the list taken next is
    // complete. The workers are joined outside the lock because they need m_ themselves to finish.
    acceptor_.join();
    {
        std::lock_guard g(m_);
        workers.swap(workers_);
    }
    for (auto& t : workers) {
        t.join();
    }
#ifndef _WIN32
    // Closed after the join, so the accept thread cannot be left using a descriptor number that
    // has been given to something else.
    close_socket(listen_fd_);
#endif
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard g(m_);
    handler_ = std::move(handler);
}

// The path is compared without the query, so a route for "/m" also answers "/m?x=1". A route takes
// precedence over the handler.
void FakeHttpServer::route(std::string path, FakeResponse response) {
    std::lock_guard g(m_);
    routes_[std::move(path)] = std::move(response);
}

std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHttpServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard g(m_);
    return requests_;
}

size_t FakeHttpServer::request_count() const {
    std::lock_guard g(m_);
    return requests_.size();
}

size_t FakeHttpServer::connection_count() const {
    std::lock_guard g(m_);
    return connections_;
}

// n counts all requests since the server started, not new ones, so the call returns at once if
// that many have already come.
bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeHttpServer::stopping() const {
    std::lock_guard g(m_);
    return stopping_;
}

// True when the full time has passed, false when stop() cut it short and the caller should give
// up.
bool FakeHttpServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeHttpServer::hang_until_stopped() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return stopping_; });
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        int fd = accept_connection(listen_fd_);
        if (fd < 0) {
            // Running out of descriptors passes once other connections close, so it waits and
            // tries again. The error is checked first, before the locking in stopping() could
            // overwrite it.
            if (out_of_sockets() && !stopping()) {
                pause(std::chrono::milliseconds(10));
                continue;
            }
            return;
        }
        // The lock is held from the check until the socket and its worker are listed. So either
        // stop() finds the socket and shuts it down, or this thread sees stopping_ and closes it.
        std::lock_guard g(m_);
        if (stopping_) {
            close_socket(fd);
            return;
        }
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

bool FakeHttpServer::send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take just part of the data, hence the loop. The cap of 1 << 30 keeps the length
        // within the int that Winsock expects.
        const auto n = ::send(fd, data.data(),
                              static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), kNoSignal);
        if (n < 0 && interrupted()) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Bytes read beyond the current request stay in the buffer for the next one, so a client may send
// several without waiting. A malformed request line, a broken body or a stop leaves the loop, and
// the socket is closed at the end.
void FakeHttpServer::serve(int fd) {
    std::string in;
    // Reads more into `in`; false on end of stream, error or stop.
    auto fill = [&]() -> bool {
        for (;;) {
            // The 100 ms limit lets an idle connection notice a stop without any data arriving.
            int r = poll_one(fd, 100);
            if (stopping()) {
                return false;
            }
            if (r < 0 && interrupted()) {
                continue;
            }
            if (r <= 0) {
                continue;
            }
            char buf[16384];
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && interrupted()) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            in.append(buf, static_cast<size_t>(n));
            return true;
        }
    };
    auto read_line = [&](std::string& line) -> bool {
        size_t eol;
        while ((eol = in.find("\r\n")) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        line = in.substr(0, eol);
        in.erase(0, eol + 2);
        return true;
    };
    auto read_exact = [&](size_t n, std::string& out) -> bool {
        while (in.size() < n) {
            if (!fill()) {
                return false;
            }
        }
        out.append(in, 0, n);
        in.erase(0, n);
        return true;
    };

    bool keep = true;
    while (keep) {
        FakeRequest req;
        std::string line;
        do {
            if (!read_line(line)) {
                keep = false;
                break;
            }
        } while (line.empty());  // stray line ends between requests
        if (!keep) {
            break;
        }
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.rfind(' ');
        // "GET /a HTTP/1.1" splits at its first and last space. With fewer than two spaces a part
        // is missing, and the connection ends without a reply.
        if (sp1 == std::string::npos || sp2 == sp1) {
            break;
        }
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = line.substr(sp2 + 1);
        bool header_ok = true;
        for (;;) {
            if (!read_line(line)) {
                header_ok = false;
                break;
            }
            if (line.empty()) {
                break;
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            req.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
        }
        if (!header_ok) {
            break;
        }
        // The client may hold back its body until it sees this interim reply, so it has to go out
        // before the body is read.
        if (lower(req.header("expect").value_or("")) == "100-continue" &&
            !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            break;
        }
        bool body_ok = true;
        if (lower(req.header("transfer-encoding").value_or("")).find("chunked") !=
            std::string::npos) {
            for (;;) {
                std::optional<size_t> size;
                // The size is hexadecimal and may be followed by an extension, which is cut off at
                // the semicolon: "1a;x=y" means 26 bytes.
                if (!read_line(line) || !(size = parse_size(line.substr(0, line.find(';')), 16))) {
                    body_ok = false;
                    break;
                }
                if (*size == 0) {
                    while (read_line(line) && !line.empty()) {
                    }
                    break;
                }
                std::string crlf;
                if (!read_exact(*size, req.body) || !read_exact(2, crlf)) {
                    body_ok = false;
                    break;
                }
            }
        } else if (auto length = req.header("content-length")) {
            auto n = parse_size(*length);
            body_ok = n && read_exact(*n, req.body);
        }
        if (!body_ok) {
            break;
        }

        Handler handler;
        std::optional<FakeResponse> fixed;
        {
            // The request is recorded before it is answered, so a test can wait for one whose
            // reply hangs. The handler is copied and runs outside the lock; it may therefore call
            // the server's own methods, and a slow one does not hold up other connections.
            std::lock_guard g(m_);
            requests_.push_back(req);
            handler = handler_;
            if (auto it = routes_.find(req.path()); it != routes_.end()) {
                fixed = it->second;
            }
        }
        cv_.notify_all();
        FakeResponse response = fixed ? *fixed : handler ? handler(req) : FakeResponse{};
        const bool client_close =
            lower(req.header("connection").value_or("")) == "close" || req.version == "HTTP/1.0";
        keep = answer(fd, req, response) && !response.close && !client_close &&
               response.framing != FakeResponse::Framing::UntilClose;
    }
    {
        std::lock_guard g(m_);
        // Taken off the list before closing. Otherwise stop() could shut down an unrelated socket
        // that had been given the same number.
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    close_socket(fd);
}

// Writes one reply; false when the connection must end (a fault, or the peer went away).
bool FakeHttpServer::answer(int fd, const FakeRequest& request, const FakeResponse& r) {
    // With a linger time of zero, closing the socket sends a reset instead of a normal end of
    // stream. The close itself happens in serve(), once this false has ended its loop.
    auto reset = [&] {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        return false;
    };
    if (r.delay.count() > 0 && !pause(r.delay)) {
        return false;
    }
    if (r.reset) {
        return reset();
    }
    if (r.hang) {
        hang_until_stopped();
        return false;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? reason_for(r.status) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers) {
        head += k + ": " + v + "\r\n";
    }
    const bool head_only = request.method == "HEAD";
    switch (r.framing) {
        case FakeResponse::Framing::ContentLength:
            head += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) +
                    "\r\n";
            break;
        case FakeResponse::Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case FakeResponse::Framing::UntilClose:
            break;
    }
    if (r.close || r.framing == FakeResponse::Framing::UntilClose) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (!send_all(fd, head)) {
        return false;
    }
    if (head_only) {
        return true;
    }

    const size_t limit = std::min(r.body.size(), r.cut_after.value_or(r.body.size()));
    // Without a piece size everything goes out in one piece. A body of 200,000 bytes with a piece
    // size of 20,000 takes ten sends and nine pauses, as none comes before the first piece.
    const size_t piece = r.piece_size > 0 ? r.piece_size : std::max<size_t>(limit, 1);
    const bool chunked = r.framing == FakeResponse::Framing::Chunked;
    for (size_t at = 0; at < limit; at += piece) {
        if (at > 0 && r.piece_delay.count() > 0 && !pause(r.piece_delay)) {
            return false;
        }
        std::string_view part = std::string_view(r.body).substr(at, std::min(piece, limit - at));
        std::string out =
            chunked ? hex(part.size()) + "\r\n" + std::string(part) + "\r\n" : std::string(part);
        if (!send_all(fd, out)) {
            return false;
        }
    }
    // With a length header, a cut at the body's end cuts nothing. With chunked framing the closing
    // chunk is still to come, hence the extra 1: a 10-byte body with cut_after 10 is complete in
    // the first case and broken in the second.
    if (r.cut_after && *r.cut_after < r.body.size() + (chunked ? 1 : 0)) {
        switch (r.after_cut) {
            case FakeResponse::AfterCut::Close:
                return false;
            case FakeResponse::AfterCut::Reset:
                return reset();
            case FakeResponse::AfterCut::Hang:
                hang_until_stopped();
                return false;
        }
    }
    if (chunked && !send_all(fd, "0\r\n\r\n")) {
        return false;
    }
    const size_t declared = r.declared_length.value_or(r.body.size());
    // A body shorter than its declared length is broken off by closing.
    return r.framing != FakeResponse::Framing::ContentLength || declared <= r.body.size();
}

// Answers one range of the form "bytes=a-" or "bytes=a-b". A missing, multiple, suffix
// ("bytes=-500") or unreadable range is ignored, and the whole content goes out under the default
// status.
FakeResponse FakeHttpServer::range_reply(const FakeRequest& request, const std::string& content) {
    FakeResponse r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.body = content;
    auto range = request.header("range");
    if (!range || range->rfind("bytes=", 0) != 0 || range->find(',') != std::string::npos) {
        return r;
    }
    const std::string spec = range->substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || dash == 0) {
        return r;
    }
    auto first = parse_size(spec.substr(0, dash));
    if (!first) {
        return r;
    }
    std::optional<size_t> asked;
    if (dash + 1 < spec.size() && !(asked = parse_size(spec.substr(dash + 1)))) {
        return r;
    }
    // An end past the content is pulled back to the last byte. Empty content is handled apart
    // because size() - 1 would wrap around.
    const size_t last =
        content.empty() ? 0 : std::min(content.size() - 1, asked.value_or(SIZE_MAX));
    // "bytes=200000-" on 200,000 bytes starts just past the end and gives a 416 that names the
    // total size. For empty content any start is past the end.
    if (*first >= content.size() || last < *first) {
        r.status = 416;
        r.body.clear();
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return r;
    }
    r.status = 206;
    // Both ends are inclusive, hence the + 1: "bytes=5000-" on 200,000 bytes has last = 199,999
    // and yields 195,000 bytes, labelled "bytes 5000-199999/200000".
    r.body = content.substr(*first, last - *first + 1);
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(content.size()));
    return r;
}

}  // namespace testsupport
