/*
 * Accepts connections on a background thread, reads each request up to the blank line after its
 * headers, and sends back what the test's handler returns for the path. HttpReply also lets the
 * handler leave out or misstate the length, so that a client can be tried on odd transfers. The
 * handler runs on the server thread, so state it shares with the test needs its own guarding.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the model-download tests: one connection at a time,
// each answered by the handler and closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voicetest {

struct HttpReply {
    int status = 200;
    std::string reason = "OK";
    // Whole header lines without the line ending, such as "Name: value".
    std::vector<std::string> headers{};
    std::string body{};
    // When false, and with no claimed length, only the closing of the connection marks the end of
    // the body.
    bool send_length = true;
    // Sends this Content-Length instead, then closes early: a broken transfer.
    std::optional<size_t> claimed_length{};
};

class HttpServer {
  public:
    using Handler = std::function<HttpReply(const std::string& path)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listening socket at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above makes a blocked accept4 fail, which ends serve(); the descriptor is
        // closed only after the join, when the thread no longer needs it.
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_.load(); }

  private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<size_t>(n));
            }
            // Counted before the handler runs, so a handler that reads requests() sees 1 during
            // the first request.
            ++requests_;
            const size_t sp1 = request.find(' ');
            const size_t sp2 = request.find(' ', sp1 + 1);
            HttpReply reply = handler_(request.substr(sp1 + 1, sp2 - sp1 - 1));
            std::string out =
                "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
            for (auto& h : reply.headers) {
                out += h + "\r\n";
            }
            // With a claimed length of 10 and a 3-byte body, the client is told 10, gets 3 and
            // then sees the connection close.
            if (reply.claimed_length) {
                out += "Content-Length: " + std::to_string(*reply.claimed_length) + "\r\n";
            } else if (reply.send_length) {
                out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            }
            out += "Connection: close\r\n\r\n" + reply.body;
            for (size_t done = 0; done < out.size();) {
                ssize_t n = ::write(c, out.data() + done, out.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace voicetest
