#include "loopback/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback/records.h"
#include "loopback/room.h"
#include "loopback/routes.h"
#include "loopback_security/loopback_security.h"
#include "platform/descriptor_limit.h"
#include "platform/listener.h"
#include "support/app_log.h"
#include "support/barrier.h"
#include "support/runtime.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

const char* const kTarget = "app_lib::loopback";
// One thread: a second made every request wake it, doubling the CPU and adding three context
// switches per request of the mod's one-at-a-time polls (bench_loopback_bench mod). Nothing
// that may wait runs on it: the credential store is read on the run time's pool, the model
// proxy's calls are asynchronous, and large bodies are parsed and handled on the pool.
constexpr int kIoThreads = 1;
// Far more than the mod ever opens; keeps a flood of idle connections from using up descriptors.
constexpr size_t kMaxConnections = 512;
// Enough for the mod (polls, a relayed call, the voice routes) when descriptors are short.
constexpr size_t kMinConnections = 8;
constexpr size_t kMinReserve = 32;
constexpr size_t kBodyReadSize = 64 * 1024;
// The first read of a kept-alive connection's next request; the rest follows as the header
// reader asks for it.
constexpr size_t kFirstReadSize = 512;
// Trouble that recurs within this time is the same episode: it is logged once.
constexpr auto kTroubleEpisodeGap = std::chrono::seconds(60);
// Below this descriptor limit the program cannot keep the mod's connections beside its window.
constexpr size_t kLowDescriptorLimit = 64;
// After a refusal that ends the connection, what the client still sends is read and dropped for
// at most this long: closing with its bytes unread would reset the connection, and a client may
// then lose the reply it has not read yet.
constexpr auto kLingerTime = std::chrono::milliseconds(2000);
const char* const kNoRoomText = "too many connections";
const char* const kNoDescriptorText =
    "out of descriptors: the descriptor limit is too low for this program";

int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::string_view path_of(beast::string_view target) {
    std::string_view t(target.data(), target.size());
    return t.substr(0, t.find('?'));
}

// A connection that cannot be served is told so, without waiting: what it has sent so far is
// taken (so that closing does not reset it), and the 503 goes out if the socket takes it now.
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

}  // namespace

struct ShutdownReceiver::Signal {
    std::mutex m;
    bool fired = false;
    std::function<void()> waiter;

    void fire() {
        std::function<void()> fn;
        {
            std::lock_guard g(m);
            if (fired) {
                return;
            }
            fired = true;
            fn = std::move(waiter);
        }
        if (fn) {
            fn();
        }
    }
};

void ShutdownReceiver::on_signal(std::function<void()> fn) const {
    {
        std::lock_guard g(signal_->m);
        if (!signal_->fired) {
            signal_->waiter = std::move(fn);
            return;
        }
    }
    fn();
}

ShutdownPair make_shutdown_signal() {
    auto signal = std::make_shared<ShutdownReceiver::Signal>();
    std::shared_ptr<void> token(static_cast<void*>(signal.get()),
                                [signal](void*) { signal->fire(); });
    return ShutdownPair{LoopbackShutdownSender(token, [signal] { signal->fire(); }),
                        ShutdownReceiver(signal)};
}

void loopback_shutdown_signal(const ShutdownReceiver& receiver, std::function<void()> fn) {
    receiver.on_signal(std::move(fn));
}

class Session;

struct LoopbackServer::Core : std::enable_shared_from_this<LoopbackServer::Core> {
    using Strand = net::strand<net::io_context::executor_type>;

    explicit Core(int io_threads) : ioc(io_threads) {}

    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
        ioc.get_executor()};
    Strand accept_strand{ioc.get_executor()};
    // Large bodies are parsed and handled here, one at a time: on the pool, and never more than
    // one core's worth, so that the I/O threads keep a core for polls.
    net::strand<net::thread_pool::executor_type> large_bodies{support::runtime().get_executor()};
    tcp::acceptor acceptor{accept_strand};
    net::steady_timer accept_pause{accept_strand};
    // Deadlines are kept by the connections themselves and checked here a few times per
    // time-out: no timer is set and cancelled for every request.
    net::steady_timer sweep{accept_strand};
    std::chrono::milliseconds sweep_period{1000};
    bool accept_paused = false;  // on accept_strand
    // When accepting last failed, and when descriptors were last found short: a warning is
    // written when such trouble starts, not every time it recurs. On accept_strand.
    std::optional<std::chrono::steady_clock::time_point> last_accept_failure;
    std::optional<std::chrono::steady_clock::time_point> last_shortage;
    LoopbackState state;
    ServerLimits limits;
    size_t descriptor_limit = 0;  // 0: none
    uint16_t port = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> accept_failures{0};
    std::atomic<uint64_t> closed_for_room{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> unavailable{0};
    // Out of descriptors with nothing to close, this one is given up for a moment to accept the
    // waiting connection and answer it 503. -1: none. On accept_strand.
    int spare_descriptor = -1;
    std::optional<std::chrono::steady_clock::time_point> last_unavailable;

    mutable std::mutex m;
    std::condition_variable all_closed;
    std::map<Session*, std::weak_ptr<Session>> sessions;

    ~Core() {
#ifndef _WIN32
        if (spare_descriptor >= 0) {
            ::close(spare_descriptor);
        }
#endif
    }
    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    void pause_accepting(std::string_view cause);
    enum class SpareUse { Answered, NoneWaiting, NoSpare };
    SpareUse answer_with_spare_descriptor();
    void keep_spare_descriptor();
    std::vector<std::shared_ptr<Session>> claim_for_room(size_t count, const Session* spare);
    void close_for_room(std::vector<std::shared_ptr<Session>>& claimed);
    void close_late_connections();
    void forget(Session* s);
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    using Strand = LoopbackServer::Core::Strand;

    Session(tcp::socket socket, Strand strand, std::shared_ptr<LoopbackServer::Core> core)
        : core_(std::move(core)), strand_(std::move(strand)), socket_(std::move(socket)) {
        // The first request's time runs from the accept.
        begin_request(now_ticks());
        stage_.store(Stage::Starting, std::memory_order_relaxed);
    }
    ~Session() { core_->forget(this); }

    // What the client sent along with its connect, without waiting: one that has sent its
    // request's header is served before any room is made from it, one that has sent part of it
    // ranks as a request arriving. Before start (on the accepting thread), and again when it
    // starts.
    void take_early_bytes() {
        beast::error_code ec;
        socket_.non_blocking(true, ec);
        const size_t n = ec ? 0 : socket_.read_some(buffer_.prepare(kFirstReadSize), ec);
        buffer_.commit(ec ? 0 : n);
        socket_.non_blocking(false, ec);
        if (buffer_.size() > 0) {
            stage_.store(stage_of_unread(unread()), std::memory_order_relaxed);
        }
    }

    // Refused before it starts: told so, and closed.
    void refuse(std::string_view why) {
        closed_ = true;
        answer_unavailable(socket_, why);
    }

    void start() {
        net::dispatch(strand_, [self = shared_from_this()] {
            self->guarded([&] {
                if (self->core_->stopping) {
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
                self->idle_since_.store(now_ticks(), std::memory_order_relaxed);
                self->stage_.store(Stage::Idle, std::memory_order_relaxed);
                self->await_first_bytes(false);
            });
        });
    }

    // Shutdown: a connection between requests closes now; one in a request closes after it.
    void stop() {
        net::post(strand_, [self = shared_from_this()] {
            if (self->waiting_for_request_ || self->lingering_) {
                self->close();
            }
        });
    }

    Stage stage() const { return stage_.load(std::memory_order_relaxed); }
    // Since when an idle connection has been so.
    int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
    // The instant by which the awaited read or write must be done; 0 while a handler works.
    int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }

    // Ends the connection if its deadline has passed (the sweep found it so); a request that
    // had begun to arrive is told so with a 408.
    void close_if_late() {
        net::post(strand_, [self = shared_from_this()] {
            const int64_t due = self->deadline();
            if (due == 0 || due > now_ticks() || self->closed_) {
                return;
            }
            self->guarded([&] {
                if (self->stage() == Stage::Reading && !self->ending_ && !self->continue_pending_) {
                    self->end_with(http::status::request_timeout);
                } else {
                    self->close();
                }
            });
        });
    }
    // Taken for closing to make room; true only for the first caller.
    bool claim_for_closing() { return !claimed_.exchange(true); }
    bool claimed() const { return claimed_.load(); }

    // Closes the connection unless its request has meanwhile reached its handler, or the
    // client has sent its request's first bytes (or more of its header): it sent them before it
    // could learn of the close, and would see its request go unanswered. Bytes the system already
    // handed over are found by abandoning the read in progress: it then ends with them, or with
    // nothing, and the close happens there.
    void close_for_room() {
        net::post(strand_, [self = shared_from_this()] {
            beast::error_code ec;
            if (self->stage() > Stage::Reading || self->closed_) {
                self->claimed_ = false;
            } else if (self->lingering_ || self->reading_body_ || self->continue_pending_) {
                self->close();
            } else if (self->socket_.available(ec) > 0 && !ec) {
                self->claimed_ = false;
            } else {
                self->evicting_ = true;
                self->socket_.cancel(ec);
            }
        });
    }

  private:
    // Every completion handler runs behind this barrier: an exception answers the request in
    // hand with a 500, or ends the connection when no reply can be sent.
    template <class F>
    void guarded(F&& fn) {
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

    // The time for a request, header and body, runs from its first byte (or the accept).
    void begin_request(int64_t now) {
        request_start_ = now;
        received_ = 0;
        stage_.store(Stage::Reading, std::memory_order_relaxed);
        deadline_.store(request_due(), std::memory_order_relaxed);
    }

    int64_t request_due() const {
        const ServerLimits& l = core_->limits;
        const auto allowed =
            l.request_time + std::chrono::microseconds(static_cast<int64_t>(
                                 received_ * 1'000'000 / std::max<size_t>(l.min_request_rate, 1)));
        return request_start_ +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed).count();
    }

    // After a reply on a kept-alive connection: idle until the next request's first byte.
    void await_request() {
        if (core_->stopping) {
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
        set_deadline(now, core_->limits.idle_timeout);
        await_first_bytes(true);
    }

    // kept_alive: the request's time starts with its first byte; a new connection's started
    // with the accept.
    void await_first_bytes(bool kept_alive) {
        waiting_for_request_ = true;
        socket_.async_read_some(buffer_.prepare(kFirstReadSize),
                                net::bind_executor(strand_, [self = shared_from_this(), kept_alive](
                                                                beast::error_code ec, size_t n) {
                                    self->guarded([&] {
                                        self->buffer_.commit(n);
                                        if (self->ending_ || self->closed_by_eviction(ec)) {
                                            return;
                                        }
                                        if (ec || self->closed_) {
                                            self->close();
                                            return;
                                        }
                                        if (kept_alive) {
                                            self->begin_request(now_ticks());
                                        }
                                        // A whole header read in one piece is served before any
                                        // room is made.
                                        self->stage_.store(stage_of_unread(self->unread()),
                                                           std::memory_order_relaxed);
                                        self->read_header();
                                    });
                                }));
    }

    void read_header() {
        if (core_->stopping) {
            close();
            return;
        }
        parser_.emplace();
        // The real limit is set once the guards have passed the request; until then a declared
        // length must not fail the header read.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        waiting_for_request_ = true;
        request_in_hand_ = false;
        replied_ = false;
        http::async_read_header(socket_, buffer_, *parser_,
                                net::bind_executor(strand_, [self = shared_from_this()](
                                                                beast::error_code ec, size_t n) {
                                    self->guarded([&] { self->on_header(ec, n); });
                                }));
    }

    void on_header(beast::error_code ec, size_t n) {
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
            return;
        }
        const bool method_ok =
            req.method() == route->method || (route->method == http::verb::get && head_);
        if (!method_ok) {
            Reply reply = empty_reply(405);
            reply.headers.emplace_back("Allow",
                                       route->method == http::verb::get ? "GET,HEAD" : "POST");
            send(std::move(reply));
            return;
        }
        route_ = route;
        if (route->body == BodyUse::None) {
            run_handler("");
            return;
        }
        if (route->body == BodyUse::JsonRecord) {
            auto type = loopback_security::header_text(req, http::field::content_type);
            if (!type || !is_json_media_type(*type)) {
                refuse(media_type_refusal());
                return;
            }
        }
        auto length = parser_->content_length();
        if (length && *length > kBodyLimit) {
            refuse(buffer_refusal(true, "length limit exceeded"));
            return;
        }
        parser_->body_limit(kBodyLimit);
        // Beast reads as much as the buffer has room for: room for 512 bytes would mean
        // thousands of reads (and wake-ups of this thread) for one large body.
        buffer_.reserve(kBodyReadSize);
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // Clients that wait for it would otherwise stall before sending the body. The
            // request's own deadline covers this write.
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                            req.version());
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
            return;
        }
        read_body();
    }

    // The body piece by piece: each piece moves the request's deadline by its share of the
    // minimum rate.
    void read_body() {
        reading_body_ = true;
        stage_.store(Stage::Reading, std::memory_order_relaxed);
        deadline_.store(request_due(), std::memory_order_relaxed);
        if (parser_->is_done()) {
            on_body({});
            return;
        }
        http::async_read_some(socket_, buffer_, *parser_,
                              net::bind_executor(strand_, [self = shared_from_this()](
                                                              beast::error_code ec, size_t n) {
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

    void on_body(beast::error_code ec) {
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

    void refuse(BodyRefusal refusal) { send(text_reply(refusal.status, std::move(refusal.text))); }

    void run_handler(std::string body) {
        stage_.store(Stage::Busy, std::memory_order_relaxed);
        deadline_.store(0, std::memory_order_relaxed);
        // The first reply counts; one that is ready at once goes out on this thread.
        auto answered = std::make_shared<std::atomic<bool>>(false);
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
        const bool large = body.size() > core_->limits.inline_body_limit;
        auto handle = [self = shared_from_this(), route = route_, body = std::move(body),
                       done]() mutable {
            if (!support::run_guarded(kTarget, "loopback route", [&] {
                    route->handler(self->core_->state, std::move(body), done);
                })) {
                done(internal_error_reply());
            }
        };
        if (large) {
            net::post(core_->large_bodies, std::move(handle));
        } else {
            handle();
        }
    }

    void send(Reply reply) {
        if (closed_) {
            return;
        }
        replied_ = true;
        stage_.store(Stage::Busy, std::memory_order_relaxed);
        // An unread body must never be taken for the next request.
        const bool close_after =
            reply.close || !keep_alive_ || !parser_->is_done() || core_->stopping;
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
        res->content_length(reply.body.size());
        if (!head_) {
            res->body() = std::move(reply.body);
        }
        set_deadline(now_ticks(), core_->limits.write_timeout);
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

    // A refusal that ends the connection (the request's time is up, its header too large): the
    // read in progress is abandoned, the status sent, and the connection then lingers.
    void end_with(http::status status) {
        ending_ = true;
        waiting_for_request_ = false;
        reading_body_ = false;
        beast::error_code ignored;
        socket_.cancel(ignored);
        stage_.store(Stage::Busy, std::memory_order_relaxed);
        auto res = std::make_shared<http::response<http::empty_body>>(status, 11);
        res->set(http::field::connection, "close");
        res->content_length(0);
        set_deadline(now_ticks(), core_->limits.write_timeout);
        http::async_write(socket_, *res,
                          net::bind_executor(strand_, [self = shared_from_this(), res](
                                                          beast::error_code ec, size_t) {
                              self->guarded([&] {
                                  if (ec || self->closed_) {
                                      self->close();
                                      return;
                                  }
                                  self->linger();
                              });
                          }));
    }

    // Sending is done; what the client still sends is dropped until it closes, or for a moment.
    // Such a connection is the first to be closed to make room.
    void linger() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        lingering_ = true;
        idle_since_.store(0, std::memory_order_relaxed);
        stage_.store(Stage::Idle, std::memory_order_relaxed);
        set_deadline(now_ticks(),
                     std::min<std::chrono::milliseconds>(kLingerTime, core_->limits.request_time));
        drain();
    }

    void drain() {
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

    // After a read abandoned to make room: true when it ended with nothing, and the connection
    // is closed; else it got bytes of a request in time and is served.
    bool closed_by_eviction(beast::error_code ec) {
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

    std::string_view unread() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    void close() {
        closed_ = true;
        request_in_hand_ = false;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    void set_deadline(int64_t now, std::chrono::milliseconds within) {
        deadline_.store(
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(within).count(),
            std::memory_order_relaxed);
    }

    // Declared first, so destroyed last: the strand and the socket belong to the core's I/O
    // context, and the last session may end on a pool thread after the server shut down.
    std::shared_ptr<LoopbackServer::Core> core_;
    Strand strand_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const Route* route_ = nullptr;
    bool head_ = false;
    bool keep_alive_ = true;
    bool waiting_for_request_ = false;
    bool request_in_hand_ = false;
    bool replied_ = false;
    bool closed_ = false;
    bool reading_body_ = false;      // the header let through, its body arriving
    bool continue_pending_ = false;  // a 100 Continue being written
    bool ending_ = false;            // a refusal that ends the connection sent or being sent
    bool lingering_ = false;         // that refusal sent: dropping what still comes
    bool evicting_ = false;          // the read in progress abandoned to make room
    int64_t request_start_ = 0;
    size_t received_ = 0;  // bytes of the request in hand so far
    std::atomic<Stage> stage_{Stage::Idle};
    std::atomic<int64_t> idle_since_{0};
    std::atomic<int64_t> deadline_{0};
    std::atomic<bool> claimed_{false};
};

// The acceptor's handlers hold no owner of the core: one still queued when the context stops
// would keep the core, and with it the context, alive for ever.
void LoopbackServer::Core::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        try {
            on_accept(ec, std::move(socket));
        } catch (...) {
            // The next accept must not be lost.
            pause_accepting(support::exception_text(std::current_exception()));
        }
    });
}

void LoopbackServer::Core::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        return;
    }
    if (ec) {
        accept_failures.fetch_add(1, std::memory_order_relaxed);
        if (ec == net::error::connection_aborted) {
            accept();  // that client gave up; the next one may be waiting
            return;
        }
        // Out of descriptors (or memory) the failed connection stays queued: retrying at once
        // would spin. Where many are open, closing the least useful one gives one back for it;
        // else the spare descriptor lets the waiting connection hear why it is not served.
        std::vector<std::shared_ptr<Session>> making_room;
        {
            std::lock_guard g(m);
            if (sessions.size() > kMinConnections) {
                making_room = claim_for_room(1, nullptr);
            }
        }
        const bool room_made = !making_room.empty();
        close_for_room(making_room);
        if (!room_made) {
            // The system refuses an accept for want of a descriptor even when no connection
            // waits: then the next try waits for one.
            switch (answer_with_spare_descriptor()) {
                case SpareUse::Answered:
                    accept();
                    return;
                case SpareUse::NoneWaiting:
                    acceptor.async_wait(tcp::acceptor::wait_read,
                                        [this](beast::error_code wait_ec) {
                                            if (!wait_ec && !stopping && acceptor.is_open()) {
                                                accept();
                                            }
                                        });
                    return;
                case SpareUse::NoSpare:
                    break;
            }
        }
        pause_accepting(ec.message());
        return;
    }
    // Descriptors are handed out lowest first: one numbered inside the reserve means that
    // fewer than the reserve are left for the rest of the program.
    const bool short_of_descriptors =
        descriptor_limit != 0 &&
        static_cast<size_t>(socket.native_handle()) + limits.descriptor_reserve >= descriptor_limit;
    const size_t cap = short_of_descriptors ? std::min(limits.max_connections, kMinConnections)
                                            : limits.max_connections;
    if (short_of_descriptors) {
        const auto now = std::chrono::steady_clock::now();
        if (!last_shortage || now - *last_shortage >= kTroubleEpisodeGap) {
            support::log_warn(kTarget, "Few descriptors left: keeping at most " +
                                           std::to_string(cap) + " connections for now");
        }
        last_shortage = now;
    }
    auto* strand = socket.get_executor().target<Strand>();
    auto session = std::make_shared<Session>(
        std::move(socket), strand != nullptr ? *strand : Strand(ioc.get_executor()),
        shared_from_this());
    session->take_early_bytes();
    // Owners taken under the lock are dropped after it: a last owner's destructor takes it.
    std::vector<std::shared_ptr<Session>> making_room;
    bool admitted = false;
    {
        std::lock_guard g(m);
        if (!stopping) {
            sessions.emplace(session.get(), session);
            const size_t over = sessions.size() > cap ? sessions.size() - cap : 0;
            making_room = claim_for_room(over, session.get());
            admitted = over == 0 || !making_room.empty();
            if (!admitted) {
                sessions.erase(session.get());
                refused.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    close_for_room(making_room);
    if (admitted) {
        if (limits.on_admitted) {
            limits.on_admitted();
        }
        session->start();
    } else if (!stopping) {  // one accepted as shutdown began just closes
        session->refuse(kNoRoomText);
    }
    making_room.clear();
    session.reset();  // a refused connection closes here
    accept();
}

// Under m: up to count connections, least useful first, claimed for closing; an empty owner
// stands for one already going away, which makes room by itself. The spare one (a connection
// just accepted) is never taken.
std::vector<std::shared_ptr<Session>> LoopbackServer::Core::claim_for_room(size_t count,
                                                                           const Session* spare) {
    std::vector<std::shared_ptr<Session>> claimed;
    if (count == 0) {
        return claimed;
    }
    std::vector<RoomCandidate> open;
    std::vector<Session*> raws;
    for (auto& [raw, weak] : sessions) {
        if (raw != spare) {
            const Stage stage = raw->stage();
            open.push_back({stage, stage == Stage::Idle ? raw->idle_since() : raw->deadline(),
                            raw->claimed()});
            raws.push_back(raw);
        }
    }
    for (size_t i : choose_for_room(open, count)) {
        auto s = sessions[raws[i]].lock();
        if (!s || s->claim_for_closing()) {
            claimed.push_back(std::move(s));
        }
    }
    return claimed;
}

// Outside m: a last owner's destructor takes it.
void LoopbackServer::Core::close_for_room(std::vector<std::shared_ptr<Session>>& claimed) {
    for (auto& s : claimed) {
        closed_for_room.fetch_add(1, std::memory_order_relaxed);
        if (s) {
            s->close_for_room();
        }
    }
    claimed.clear();
}

// Runs for the life of the context, through draining too: a stalled connection must not hold up
// shutdown.
void LoopbackServer::Core::close_late_connections() {
    sweep.expires_after(sweep_period);
    sweep.async_wait([this](beast::error_code ec) {
        if (ec) {
            return;
        }
        std::vector<std::shared_ptr<Session>> late;
        const int64_t now = now_ticks();
        {
            std::lock_guard g(m);
            for (auto& [raw, weak] : sessions) {
                const int64_t due = raw->deadline();
                if (due != 0 && due <= now) {
                    if (auto s = weak.lock()) {
                        late.push_back(std::move(s));
                    }
                }
            }
        }
        for (auto& s : late) {
            s->close_if_late();
        }
        late.clear();  // outside the lock: a last owner's destructor takes it
        close_late_connections();
    });
}

// cause: why the accept failed, written once when such trouble starts.
void LoopbackServer::Core::pause_accepting(std::string_view cause) {
    const auto now = std::chrono::steady_clock::now();
    if (!last_accept_failure || now - *last_accept_failure >= kTroubleEpisodeGap) {
        support::log_warn(kTarget, "Not accepting connections for now: " + std::string(cause));
    }
    last_accept_failure = now;
    accept_paused = true;
    accept_pause.expires_after(limits.accept_pause);
    accept_pause.async_wait([this](beast::error_code) {
        if (!accept_paused || stopping || !acceptor.is_open()) {
            return;
        }
        accept_paused = false;
        keep_spare_descriptor();
        accept();
    });
}

// Out of descriptors with no connection to close: the spare one is given up to accept the
// waiting connection, which is answered 503, and taken again. NoSpare when there was none to
// give up, or it could not be taken again (the rest of the program took it first).
LoopbackServer::Core::SpareUse LoopbackServer::Core::answer_with_spare_descriptor() {
#ifdef _WIN32
    return SpareUse::NoSpare;
#else
    if (spare_descriptor < 0) {
        return SpareUse::NoSpare;
    }
    ::close(spare_descriptor);
    spare_descriptor = -1;
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.non_blocking(true, ec);
    if (!ec) {
        acceptor.accept(socket, ec);
    }
    beast::error_code ignored;
    acceptor.non_blocking(false, ignored);
    if (!ec) {
        unavailable.fetch_add(1, std::memory_order_relaxed);
        answer_unavailable(socket, kNoDescriptorText);
        const auto now = std::chrono::steady_clock::now();
        if (!last_unavailable || now - *last_unavailable >= kTroubleEpisodeGap) {
            support::log_warn(kTarget,
                              "Out of descriptors: new connections are answered 503 for "
                              "now. The descriptor limit (" +
                                  std::to_string(descriptor_limit) +
                                  ") is too low for this program");
        }
        last_unavailable = now;
    }
    keep_spare_descriptor();
    if (spare_descriptor < 0) {
        return SpareUse::NoSpare;
    }
    return ec ? SpareUse::NoneWaiting : SpareUse::Answered;
#endif
}

void LoopbackServer::Core::keep_spare_descriptor() {
#ifndef _WIN32
    if (spare_descriptor < 0) {
        spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
#endif
}

void LoopbackServer::Core::forget(Session* s) {
    {
        std::lock_guard g(m);
        sessions.erase(s);
        all_closed.notify_all();
    }
    // A closed connection gave a descriptor back: try the queued ones now.
    net::post(accept_strand, [core = weak_from_this()] {
        if (auto self = core.lock(); self && self->accept_paused) {
            self->accept_pause.cancel();
        }
    });
}

LoopbackServer::LoopbackServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

LoopbackServer::~LoopbackServer() {
    shutdown();
}

support::Result<std::shared_ptr<LoopbackServer>> LoopbackServer::start(uint16_t port,
                                                                       LoopbackState state,
                                                                       ServerLimits limits) {
    const size_t fd_limit = platform::raise_descriptor_limit();
    if (fd_limit != 0 && limits.descriptor_reserve == 0) {
        limits.descriptor_reserve = std::max(kMinReserve, fd_limit / 4);
    }
    if (limits.max_connections == 0) {
        // What is left beside the descriptors open now and the reserve.
        const size_t taken = platform::open_descriptor_count() + limits.descriptor_reserve;
        limits.max_connections = fd_limit == 0
                                     ? kMaxConnections
                                     : std::clamp<size_t>(fd_limit > taken ? fd_limit - taken : 0,
                                                          kMinConnections, kMaxConnections);
    }
    if (limits.io_threads <= 0) {
        limits.io_threads = kIoThreads;
    }
    std::shared_ptr<Core> core;
    try {
        core = std::make_shared<Core>(
            limits.io_threads);  // its I/O context needs descriptors of its own
    } catch (const std::exception& e) {
        std::string line = std::string("Loopback server cannot start: ") + e.what();
        support::log_error(kTarget, line);
        return support::err(line);
    }
    core->state = std::move(state);
    core->limits = limits;
    core->descriptor_limit = fd_limit;
    core->keep_spare_descriptor();
    if (fd_limit != 0 && fd_limit < kLowDescriptorLimit) {
        const std::string line =
            "The descriptor limit (" + std::to_string(fd_limit) +
            ") is too low for this program: the mod's connections may be refused. Raise it to at "
            "least " +
            std::to_string(kLowDescriptorLimit) + " (ulimit -n)";
        support::log_warn(kTarget, line);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    core->acceptor.open(endpoint.protocol(), ec);
    // A restarted program binds at once; a second program never shares the port.
    if (!ec) {
        ec = platform::set_listener_exclusive(core->acceptor);
    }
    if (!ec) {
        core->acceptor.bind(endpoint, ec);
    }
#ifdef __linux__
    // A connection is handed over once its request's first bytes are in (or after a second):
    // a client between its connect and its request can then never be taken for an idle one.
    if (!ec) {
        const int defer_seconds = 1;
        (void)::setsockopt(core->acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                           &defer_seconds, sizeof defer_seconds);
    }
#endif
    if (!ec) {
        core->acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    tcp::endpoint bound;
    if (!ec) {
        bound = core->acceptor.local_endpoint(ec);
    }
    if (ec) {
        std::string line =
            "Failed to bind 127.0.0.1:" + std::to_string(port) + " — " + ec.message();
        support::log_error(kTarget, line);
        return support::err(line);
    }
    core->port = bound.port();
    try {
        for (int i = 0; i < limits.io_threads; ++i) {
            core->threads.emplace_back([c = core.get()] {
                // A handler that throws past its own barrier loses its connection, not the server.
                while (!support::run_guarded(kTarget, "loopback server", [c] { c->ioc.run(); })) {
                }
            });
        }
    } catch (const std::system_error& e) {
        core->work.reset();
        core->ioc.stop();
        for (auto& t : core->threads) {
            t.join();
        }
        std::string line = std::string("Loopback server cannot start its threads: ") + e.what();
        support::log_error(kTarget, line);
        return support::err(line);
    }
    support::log_info(
        kTarget, "Loopback server listening on http://127.0.0.1:" + std::to_string(core->port));
    core->sweep_period =
        std::clamp(std::min({limits.idle_timeout, limits.request_time, limits.write_timeout}) / 4,
                   std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    net::post(core->accept_strand, [c = core.get()] {
        c->accept();
        c->close_late_connections();
    });
    return std::shared_ptr<LoopbackServer>(new LoopbackServer(core));
}

uint16_t LoopbackServer::port() const {
    return core_->port;
}

intptr_t LoopbackServer::listener_handle() const {
    return static_cast<intptr_t>(core_->acceptor.native_handle());
}

ServerStats LoopbackServer::stats() const {
    ServerStats s;
    {
        std::lock_guard g(core_->m);
        s.open_connections = core_->sessions.size();
        for (const auto& [raw, weak] : core_->sessions) {
            s.idle_connections += raw->stage() == Stage::Idle ? 1 : 0;
            s.reading_connections += raw->stage() == Stage::Reading ? 1 : 0;
        }
    }
    s.max_connections = core_->limits.max_connections;
    s.accept_failures = core_->accept_failures.load();
    s.closed_for_room = core_->closed_for_room.load();
    s.refused = core_->refused.load();
    s.unavailable = core_->unavailable.load();
    s.stopping = core_->stopping.load();
    return s;
}

void LoopbackServer::shutdown() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard g(core_->m);
        if (core_->threads.empty()) {
            return;
        }
        core_->stopping = true;
        for (auto& [raw, weak] : core_->sessions) {
            if (auto s = weak.lock()) {
                open.push_back(std::move(s));
            }
        }
    }
    net::post(core_->accept_strand, [core = core_.get()] {
        beast::error_code ignored;
        core->acceptor.close(ignored);
        core->accept_pause.cancel();
    });
    for (auto& s : open) {
        s->stop();
    }
    open.clear();
    {
        std::unique_lock lock(core_->m);
        core_->all_closed.wait(lock, [&] { return core_->sessions.empty(); });
    }
    core_->work.reset();
    core_->ioc.stop();
    for (auto& t : core_->threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    core_->threads.clear();
}

void run_loopback_server(ShutdownReceiver receiver, LoopbackState state) {
    auto server = LoopbackServer::start(kLoopbackPort, std::move(state));
    if (!server.ok()) {
        return;  // the bind error is logged; the rest of the program runs without the API
    }
    loopback_shutdown_signal(receiver, [server = std::move(server).value()]() mutable {
        // Off the signalling thread: draining may wait for requests in hand.
        std::thread([server = std::move(server)] { server->shutdown(); }).detach();
    });
}

}  // namespace loopback
