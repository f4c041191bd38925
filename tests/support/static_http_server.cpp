/*
 * Answers HTTP requests from a table of replies keyed by path, on one background thread that the
 * constructor starts and the destructor joins. A test calls set() and hands url() to the client;
 * serve() notes the path, looks up the reply and writes it out. The mutex guards the table and the
 * path list, which both threads use, while the atomic stop flag is checked between connections.
 */
#include "support/static_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

StaticHttpServer::StaticHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below then writes the chosen one into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

StaticHttpServer::~StaticHttpServer() {
    // An idle thread sees the flag within about 50 ms. The socket is closed only after the join,
    // since serve() polls it until then.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

void StaticHttpServer::set(const std::string& path, Reply reply) {
    std::lock_guard g(m_);
    replies_[path] = std::move(reply);
}

std::string StaticHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> StaticHttpServer::requested_paths() const {
    std::lock_guard g(m_);
    return seen_;
}

void StaticHttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd c{fd, POLLIN, 0};
            // A client that stays silent for 2 seconds is given up on, and what has arrived so far
            // is parsed.
            if (::poll(&c, 1, 2000) <= 0) {
                break;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            req.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = req.find(' ');
        const size_t sp2 = req.find(' ', sp1 + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from
        // position 4: "/a". A query string stays part of the path.
        const std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                                     ? ""
                                     : req.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply reply{404, "not found", "text/plain"};
        {
            std::lock_guard g(m_);
            // Noted before the reply goes out, so a client that has its answer finds its path in
            // the list.
            seen_.push_back(path);
            if (auto it = replies_.find(path); it != replies_.end()) {
                reply = it->second;
            }
        }
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " X\r\nContent-Type: " + reply.content_type +
                                 "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        const std::string out = head + reply.body;
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace testsupport
