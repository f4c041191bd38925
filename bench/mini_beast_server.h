/*
 * Accepts loopback connections and answers each request it can parse with the same JSON text,
 * whatever the method or target. The server keeps one accept pending on a shared io_context run by
 * several threads, and hands each new socket to a session. A session alternates read and write
 * until an error or a request without keep-alive. No list of sessions exists: a pending handler's
 * shared_ptr is what keeps one alive. The body text is held by pointer, so it must outlive the
 * server.
 */
#pragma once
// The benchmarks' peer: a minimal Beast server, Beast's own asynchronous example, answering every
// request with one fixed JSON body (a /health answer of the program's).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

namespace mini {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(net::ip::tcp::socket s, const char* body) : stream_(std::move(s)), body_(body) {}
    void read() {
        // Beast parses into the existing message, so the previous request's fields must be cleared
        // first. buffer_ is kept, since it may already hold bytes of the next request.
        req_ = {};
        // The deadline is not renewed in write(), so 30 seconds cover waiting for the request,
        // reading it and sending the answer.
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, req_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (!ec) {
                                 self->write();
                             }
                         });
    }

  private:
    void write() {
        auto res =
            std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
        res->set(http::field::content_type, "application/json");
        res->keep_alive(req_.keep_alive());
        res->body() = body_;
        // Sets Content-Length from the body, so it must follow the body's assignment.
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, size_t) {
                              if (!ec && res->keep_alive()) {
                                  self->read();
                              }
                          });
    }
    beast::tcp_stream stream_;
    const char* body_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
};

}  // namespace mini

// Answers body on 127.0.0.1:port (0: a free port) with thread_count threads until destroyed.
class MiniBeastServer {
  public:
    MiniBeastServer(int thread_count, const char* body, uint16_t port = 0)
        : body_(body),
          ioc_(thread_count),
          acceptor_(ioc_, {mini::net::ip::address_v4::loopback(), port}) {
        // Must precede the threads: run() returns at once when the io_context has no work.
        accept();
        for (int i = 0; i < thread_count; ++i) {
            threads_.emplace_back([this] { ioc_.run(); });
        }
    }
    ~MiniBeastServer() {
        ioc_.stop();
        join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Serves until the process ends.
    void join() {
        for (auto& t : threads_) {
            // Lets the destructor call this again after an explicit join().
            if (t.joinable()) {
                t.join();
            }
        }
    }

  private:
    void accept() {
        // The strand keeps one connection's handlers from running concurrently on different
        // threads.
        acceptor_.async_accept(mini::net::make_strand(ioc_),
                               [this](mini::beast::error_code ec, mini::net::ip::tcp::socket s) {
                                   if (!ec) {
                                       std::make_shared<mini::Session>(std::move(s), body_)->read();
                                   }
                                   // Rearmed after errors too, so run() always has work left.
                                   accept();
                               });
    }

    const char* body_;
    // Declared before acceptor_, which is constructed from it.
    mini::net::io_context ioc_;
    mini::net::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

}  // namespace bench
