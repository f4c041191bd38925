/*
 * Carries one client connection through its requests as a chain of asynchronous steps: header,
 * guards, route lookup, body, handler, reply, then waiting again on the same socket. Each pending
 * step holds a shared_ptr to the session, which therefore lives until its last callback lets go.
 * The steps run on the strand, so they never overlap; stop, close_if_late and close_for_room post
 * to it for the same reason. Stage and deadline are kept current along the way, because they
 * decide whether a connection may be closed to make room or for being late.
 */
#include "loopback/session.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "loopback_security/loopback_security.h"
#include "support/barrier.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kBodyReadSize = 64 * 1024;
// The first read of a kept-alive connection's next request; the rest follows as the header
// reader asks for it.
constexpr size_t kFirstReadSize = 512;
// After a refusal that ends the connection, what the client still sends is read and dropped for
// at most this long: closing with its bytes unread would reset the connection, and a client may
// then lose the reply it has not read yet.
constexpr auto kLingerTime = std::chrono::milliseconds(2000);

std::string_view path_of(beast::string_view target) {
    std::string_view t(target.data(), target.size());
    return t.substr(0, t.find('?'));
}

}  // namespace

// Does not wait for the client: in non-blocking mode the read and the write do what is possible at
// once, and errors are ignored because the socket is closed in any case.
void answer_unavailable(tcp::socket& socket, std::string_view why) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    char scratch[8192];
    (void)socket.read_some(net::buffer(scratch), ec);
    const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + std::string(why);
    (void)net::write(socket, net::buffer(reply), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

Session::Session(tcp::socket socket, Strand strand, std::shared_ptr<LoopbackServer::Core> core)
    : core_(std::move(core)), strand_(std::move(strand)), socket_(std::move(socket)) {
    // The first request's time runs from the accept.
    begin_request(now_ticks());
    // Replaces the Reading set by begin_request, so that choose_for_room passes over a connection
    // nobody has looked at yet.
    stage_.store(Stage::Starting, std::memory_order_relaxed);
}

Session::~Session() {
    core_->forget(this);
}

// A step that throws is answered with a 500 only while a request is in hand and no reply has
// begun; otherwise, or when that reply throws too, the connection is closed. send sets replied_
// before it builds anything, so a failure inside it does not lead to a second reply.
template <class F>
void Session::guarded(F&& fn) {
    if (support::run_guarded(kTarget, "loopback request", std::forward<F>(fn))) {
        return;
    }
    if (request_in_hand_ && !replied_ && !closed_) {
        if (support::run_guarded(kTarget, "loopback error reply",
                                 [&] { send(internal_error_reply()); })) {
            return;
        }
    }
    close();
}

void Session::take_early_bytes() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    const size_t n = ec ? 0 : socket_.read_some(buffer_.prepare(kFirstReadSize), ec);
    buffer_.commit(ec ? 0 : n);
    socket_.non_blocking(false, ec);
    if (buffer_.size() > 0) {
        stage_.store(stage_of_unread(unread()), std::memory_order_relaxed);
    }
}

// Uses the socket directly instead of through the strand, so it must not be called once start has
// run.
void Session::refuse(std::string_view why) {
    closed_ = true;
    answer_unavailable(socket_, why);
}

void Session::start() {
    net::dispatch(strand_, [self = shared_from_this()] {
        self->guarded([&] {
            if (self->core_->stopping()) {
                self->close();
                return;
            }
            if (self->buffer_.size() == 0) {
                self->take_early_bytes();
            }
            if (self->buffer_.size() > 0) {
                self->read_header();
                return;
            }
            // The deadline set in the constructor stays. A silent new connection can thus be
            // closed for room, while its first request is still timed from the accept; hence the
            // false passed below.
            self->idle_since_.store(now_ticks(), std::memory_order_relaxed);
            self->stage_.store(Stage::Idle, std::memory_order_relaxed);
            self->await_first_bytes(false);
        });
    });
}

void Session::stop() {
    net::post(strand_, [self = shared_from_this()] {
        // A connection without a complete header, or one that only drains, ends now. Any other
        // finishes its request, and send then sees stopping() and closes after the reply.
        if (self->waiting_for_request_ || self->lingering_) {
            self->close();
        }
    });
}

void Session::close_if_late() {
    net::post(strand_, [self = shared_from_this()] {
        const int64_t due = self->deadline();
        if (due == 0 || due > now_ticks() || self->closed_) {
            return;
        }
        self->guarded([&] {
            // Only a request still arriving gets the 408. While the 100 Continue is being written
            // a second write on the same socket must not start, and after end_with a reply is
            // already under way.
            if (self->stage() == Stage::Reading && !self->ending_ && !self->continue_pending_) {
                self->end_with(http::status::request_timeout);
            } else {
                self->close();
            }
        });
    });
}

void Session::close_for_room() {
    net::post(strand_, [self = shared_from_this()] {
        beast::error_code ec;
        if (self->stage() > Stage::Reading || self->closed_) {
            self->claimed_ = false;
        } else if (self->lingering_ || self->reading_body_ || self->continue_pending_) {
            // Closed outright, since only the callbacks of await_first_bytes and read_header look
            // at evicting_.
            self->close();
        } else if (self->socket_.available(ec) > 0 && !ec) {
            self->claimed_ = false;
        } else {
            // cancel cannot take back a read that has already finished. closed_by_eviction settles
            // it in the callback: an error means close, arrived bytes mean the request is served.
            self->evicting_ = true;
            self->socket_.cancel(ec);
        }
    });
}

void Session::begin_request(int64_t now) {
    request_start_ = now;
    received_ = 0;
    stage_.store(Stage::Reading, std::memory_order_relaxed);
    deadline_.store(request_due(), std::memory_order_relaxed);
}

// One extra second is allowed per min_request_rate bytes received so far. With the defaults,
// 1,048,576 bytes give 1,048,576 * 1,000,000 / 65,536 = 16,000,000 microseconds, so the request is
// due 26 seconds after its start. A rate of 0 is raised to 1 to avoid dividing by zero.
int64_t Session::request_due() const {
    const ServerLimits& l = core_->limits();
    const auto allowed =
        l.request_time + std::chrono::microseconds(static_cast<int64_t>(
                             received_ * 1'000'000 / std::max<size_t>(l.min_request_rate, 1)));
    return request_start_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed).count();
}

void Session::await_request() {
    if (core_->stopping()) {
        close();
        return;
    }
    if (buffer_.size() > 0) {  // sent along with the last one
        begin_request(now_ticks());
        stage_.store(stage_of_unread(unread()), std::memory_order_relaxed);
        read_header();
        return;
    }
    const int64_t now = now_ticks();
    stage_.store(Stage::Idle, std::memory_order_relaxed);
    idle_since_.store(now, std::memory_order_relaxed);
    set_deadline(now, core_->limits().idle_timeout);
    await_first_bytes(true);
}

void Session::await_first_bytes(bool kept_alive) {
    waiting_for_request_ = true;
    socket_.async_read_some(
        buffer_.prepare(kFirstReadSize),
        net::bind_executor(
            strand_, [self = shared_from_this(), kept_alive](beast::error_code ec, size_t n) {
                self->guarded([&] {
                    self->buffer_.commit(n);
                    // end_with has cancelled this read and is writing its reply; closing here
                    // would cut that reply off.
                    if (self->ending_ || self->closed_by_eviction(ec)) {
                        return;
                    }
                    if (ec || self->closed_) {
                        self->close();
                        return;
                    }
                    // A new connection's clock already runs from the accept; restarting it would
                    // give a silent client extra time.
                    if (kept_alive) {
                        self->begin_request(now_ticks());
                    }
                    // A whole header read in one piece is served before any
                    // room is made.
                    self->stage_.store(stage_of_unread(self->unread()), std::memory_order_relaxed);
                    self->read_header();
                });
            }));
}

void Session::read_header() {
    if (core_->stopping()) {
        close();
        return;
    }
    parser_.emplace();
    // The real limit is set once the guards have passed the request; until then a declared
    // length must not fail the header read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Stays true until the whole header is in, so stop closes a connection with half a header
    // instead of waiting for the rest.
    waiting_for_request_ = true;
    request_in_hand_ = false;
    replied_ = false;
    http::async_read_header(
        socket_, buffer_, *parser_,
        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->guarded([&] { self->on_header(ec, n); });
        }));
}

void Session::on_header(beast::error_code ec, size_t n) {
    if (ending_ || closed_by_eviction(ec)) {
        return;
    }
    waiting_for_request_ = false;
    if (ec == http::error::header_limit && !closed_) {
        end_with(http::status::request_header_fields_too_large);
        return;
    }
    if (ec || closed_) {
        close();
        return;
    }
    received_ += n;
    request_in_hand_ = true;
    const auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    keep_alive_ = req.keep_alive();
    if (auto refusal = loopback_security::check_request(req)) {
        send(empty_reply(static_cast<unsigned>(*refusal)));
        return;
    }
    const Route* route = route_for(req);
    if (route == nullptr) {
        return;
    }
    route_ = route;
    if (route->body == BodyUse::None) {
        run_handler("");
        return;
    }
    begin_body(req);
}

// Returns null when it has already replied, with 404 or 405. The first entry with the path
// decides. HEAD is accepted on GET routes: the handler runs in full and send leaves the body out.
const Route* Session::route_for(const Request& req) {
    const std::string_view path = path_of(req.target());
    const Route* route = nullptr;
    for (const auto& r : route_table()) {
        if (r.path == path) {
            route = &r;
            break;
        }
    }
    if (route == nullptr) {
        send(empty_reply(404));
        return nullptr;
    }
    const bool method_ok =
        req.method() == route->method || (route->method == http::verb::get && head_);
    if (!method_ok) {
        Reply reply = empty_reply(405);
        reply.headers.emplace_back("Allow", route->method == http::verb::get ? "GET,HEAD" : "POST");
        send(std::move(reply));
        return nullptr;
    }
    return route;
}

void Session::begin_body(const Request& req) {
    if (route_->body == BodyUse::JsonRecord) {
        auto type = loopback_security::header_text(req, http::field::content_type);
        if (!type || !is_json_media_type(*type)) {
            refuse(media_type_refusal());
            return;
        }
    }
    // A chunked body declares no length; it is stopped by the parser's limit and reported in
    // on_body. A declared 2,097,152 bytes pass, one more is refused before reading.
    auto length = parser_->content_length();
    if (length && *length > kBodyLimit) {
        refuse(buffer_refusal(true, "length limit exceeded"));
        return;
    }
    parser_->body_limit(kBodyLimit);
    // Beast reads as much as the buffer has room for: room for 512 bytes would mean
    // thousands of reads (and wake-ups of this thread) for one large body.
    buffer_.reserve(kBodyReadSize);
    // Reached only after the checks above, so a client that waits for the 100 gets a refusal
    // without sending its body.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        send_continue(req.version());
        return;
    }
    read_body();
}

// Clients that wait for it would otherwise stall before sending the body. The request's own
// deadline covers this write.
void Session::send_continue(unsigned version) {
    auto go_on =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
    continue_pending_ = true;
    http::async_write(socket_, *go_on,
                      net::bind_executor(strand_, [self = shared_from_this(), go_on](
                                                      beast::error_code ec, size_t) {
                          self->guarded([&] {
                              self->continue_pending_ = false;
                              if (ec || self->closed_) {
                                  self->close();
                                  return;
                              }
                              self->read_body();
                          });
                      }));
}

// Reads one piece per call and comes back here until the parser is done. Each pass stores the
// deadline anew from the bytes counted so far, so a large body at a fair speed is not cut off.
// With Content-Length 0 the parser is done before any read.
void Session::read_body() {
    reading_body_ = true;
    stage_.store(Stage::Reading, std::memory_order_relaxed);
    deadline_.store(request_due(), std::memory_order_relaxed);
    if (parser_->is_done()) {
        on_body({});
        return;
    }
    http::async_read_some(
        socket_, buffer_, *parser_,
        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->guarded([&] {
                if (self->ending_) {
                    return;
                }
                self->received_ += n;
                if (ec) {
                    self->on_body(ec);
                } else {
                    self->read_body();
                }
            });
        }));
}

void Session::on_body(beast::error_code ec) {
    reading_body_ = false;
    buffer_.shrink_to_fit();  // an idle connection keeps only a small buffer
    if (closed_) {
        return;  // late, or closed to make room: nothing can be sent
    }
    if (ec == http::error::body_limit) {
        refuse(buffer_refusal(true, "length limit exceeded"));
        return;
    }
    if (ec) {
        refuse(buffer_refusal(false, ec.message()));
        return;
    }
    run_handler(std::move(parser_->get().body()));
}

void Session::refuse(BodyRefusal refusal) {
    send(text_reply(refusal.status, std::move(refusal.text)));
}

void Session::run_handler(std::string body) {
    stage_.store(Stage::Busy, std::memory_order_relaxed);
    deadline_.store(0, std::memory_order_relaxed);
    // The first reply counts; one that is ready at once goes out on this thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared, because done is copied into the adapters and may be called from several
    // threads; exchange lets one caller through. A reply from outside the strand is posted to it,
    // since the socket and the flags are used there.
    ReplyFn done = [self = shared_from_this(), answered](Reply reply) {
        if (answered->exchange(true)) {
            return;
        }
        if (self->strand_.running_in_this_thread()) {
            self->send(std::move(reply));
            return;
        }
        net::post(self->strand_, [self, reply = std::move(reply)]() mutable {
            self->guarded([&] { self->send(std::move(reply)); });
        });
    };
    const bool large = body.size() > core_->limits().inline_body_limit;
    auto handle = [self = shared_from_this(), route = route_, body = std::move(body),
                   done]() mutable {
        // A barrier of its own, because handle may run outside guarded. The 500 goes through done,
        // so it is dropped when the handler replied before it threw.
        if (!support::run_guarded(kTarget, "loopback route", [&] {
                route->handler(self->core_->state(), std::move(body), done);
            })) {
            done(internal_error_reply());
        }
    };
    if (large) {
        core_->handle_large(std::move(handle));
    } else {
        handle();
    }
}

void Session::send(Reply reply) {
    if (closed_) {
        return;
    }
    replied_ = true;
    stage_.store(Stage::Busy, std::memory_order_relaxed);
    // An unread body must never be taken for the next request.
    const bool close_after =
        reply.close || !keep_alive_ || !parser_->is_done() || core_->stopping();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(parser_->get().version());
    res->result(reply.status);
    if (reply.content_type) {
        res->set(http::field::content_type, *reply.content_type);
    }
    for (auto& [name, value] : reply.headers) {
        res->insert(name, value);
    }
    if (close_after && res->find(http::field::connection) == res->end()) {
        res->set(http::field::connection, "close");
    }
    // Set from the full body before HEAD drops it, so HEAD reports the length GET would send.
    res->content_length(reply.body.size());
    if (!head_) {
        res->body() = std::move(reply.body);
    }
    set_deadline(now_ticks(), core_->limits().write_timeout);
    http::async_write(socket_, *res,
                      net::bind_executor(strand_, [self = shared_from_this(), res, close_after](
                                                      beast::error_code ec, size_t) {
                          self->guarded([&] {
                              if (ec || close_after) {
                                  self->close();
                                  return;
                              }
                              self->await_request();
                          });
                      }));
}

// Answers a request that has not fully arrived, where send cannot be used because the parser may
// hold no usable header; the version is therefore fixed at HTTP/1.1. ending_ makes the cancelled
// read's callback return instead of closing the socket under this reply.
void Session::end_with(http::status status) {
    ending_ = true;
    waiting_for_request_ = false;
    reading_body_ = false;
    beast::error_code ignored;
    socket_.cancel(ignored);
    stage_.store(Stage::Busy, std::memory_order_relaxed);
    auto res = std::make_shared<http::response<http::empty_body>>(status, 11);
    res->set(http::field::connection, "close");
    res->content_length(0);
    set_deadline(now_ticks(), core_->limits().write_timeout);
    http::async_write(
        socket_, *res,
        net::bind_executor(strand_, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->guarded([&] {
                if (ec || self->closed_) {
                    self->close();
                    return;
                }
                self->linger();
            });
        }));
}

void Session::linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingering_ = true;
    // Zero lies before any real idle time, so this connection counts as idle longest and is the
    // first to go when room is needed.
    idle_since_.store(0, std::memory_order_relaxed);
    stage_.store(Stage::Idle, std::memory_order_relaxed);
    set_deadline(now_ticks(),
                 std::min<std::chrono::milliseconds>(kLingerTime, core_->limits().request_time));
    drain();
}

// Ends when the client closes, an error occurs or close_if_late finds the deadline past. The
// deadline is not renewed here, so a client that keeps sending cannot hold the connection.
void Session::drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(
        buffer_.prepare(kFirstReadSize),
        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->guarded([&] {
                if (ec || self->closed_) {
                    self->close();
                    return;
                }
                self->drain();
            });
        }));
}

// True means the connection was closed and the caller must stop. Without an error the bytes came
// in before the cancel took effect, so the claim is dropped and the request goes on.
bool Session::closed_by_eviction(beast::error_code ec) {
    if (!evicting_) {
        return false;
    }
    evicting_ = false;
    claimed_ = false;
    if (ec) {
        close();
        return true;
    }
    return false;
}

// May be called more than once, as the socket's errors are ignored. Closing completes a pending
// operation with an error, and its callback then drops its hold on the session.
void Session::close() {
    closed_ = true;
    request_in_hand_ = false;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

void Session::set_deadline(int64_t now, std::chrono::milliseconds within) {
    deadline_.store(
        now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(within).count(),
        std::memory_order_relaxed);
}

}  // namespace loopback
