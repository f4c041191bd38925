#include "loopback/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback/records.h"
#include "loopback/routes.h"
#include "loopback_security.h"
#include "platform/listener.h"
#include "support/app_log.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

const char* const kTarget = "app_lib::loopback";
// Request handlers never block, so two threads keep polls prompt while bodies stream in.
constexpr int kIoThreads = 2;

std::string_view path_of(beast::string_view target) {
    std::string_view t(target.data(), target.size());
    return t.substr(0, t.find('?'));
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
    net::io_context ioc{kIoThreads};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
        ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    LoopbackState state;
    uint16_t port = 0;
    std::vector<std::thread> threads;

    std::mutex m;
    std::condition_variable all_closed;
    bool stopping = false;
    std::map<Session*, std::weak_ptr<Session>> sessions;

    void accept();
    void forget(Session* s) {
        std::lock_guard g(m);
        sessions.erase(s);
        all_closed.notify_all();
    }
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, std::shared_ptr<LoopbackServer::Core> core)
        : stream_(std::move(socket)), core_(std::move(core)) {}
    ~Session() { core_->forget(this); }

    void start() { read_header(); }

    // Shutdown: a connection between requests closes now; one in a request closes after it.
    void stop() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->waiting_for_request_) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                self->stream_.socket().cancel(ignored);
            }
        });
    }

  private:
    void read_header() {
        if (stopping()) {
            close();
            return;
        }
        parser_.emplace();
        // The real limit is set once the guards have passed the request; until then a declared
        // length must not fail the header read.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        waiting_for_request_ = true;
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        waiting_for_request_ = false;
        if (ec) {
            close();
            return;
        }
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
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // Clients that wait for it would otherwise stall before sending the body.
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                            req.version());
            http::async_write(stream_, *go_on,
                              [self = shared_from_this(), go_on](beast::error_code ec, size_t) {
                                  if (ec) {
                                      self->close();
                                      return;
                                  }
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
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
        // A handler may answer from another thread (the proxy does): back onto this strand.
        auto done = [self = shared_from_this()](Reply reply) {
            net::post(self->stream_.get_executor(),
                      [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
        };
        route_->handler(core_->state, std::move(body), std::move(done));
    }

    void send(Reply reply) {
        // An unread body must never be taken for the next request.
        const bool close_after = reply.close || !keep_alive_ || !parser_->is_done() || stopping();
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
        http::async_write(
            stream_, *res,
            [self = shared_from_this(), res, close_after](beast::error_code ec, size_t) {
                if (ec || close_after) {
                    self->close();
                    return;
                }
                self->read_header();
            });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    bool stopping() {
        std::lock_guard g(core_->m);
        return core_->stopping;
    }

    beast::tcp_stream stream_;
    std::shared_ptr<LoopbackServer::Core> core_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const Route* route_ = nullptr;
    bool head_ = false;
    bool keep_alive_ = true;
    bool waiting_for_request_ = false;
};

void LoopbackServer::Core::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (!ec) {
            auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
            bool refused = false;
            {
                std::lock_guard g(m);
                refused = stopping;
                if (!refused) {
                    sessions.emplace(session.get(), session);
                }
            }
            if (!refused) {
                session->start();
            }
        }
        accept();
    });
}

LoopbackServer::LoopbackServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

LoopbackServer::~LoopbackServer() {
    shutdown();
}

support::Result<std::shared_ptr<LoopbackServer>> LoopbackServer::start(uint16_t port,
                                                                       LoopbackState state) {
    auto core = std::make_shared<Core>();
    core->state = std::move(state);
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
    if (!ec) {
        core->acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::string line =
            "Failed to bind 127.0.0.1:" + std::to_string(port) + " — " + ec.message();
        support::log_error(kTarget, line);
        return support::err(line);
    }
    core->port = core->acceptor.local_endpoint().port();
    support::log_info(
        kTarget, "Loopback server listening on http://127.0.0.1:" + std::to_string(core->port));
    core->accept();
    for (int i = 0; i < kIoThreads; ++i) {
        core->threads.emplace_back([c = core.get()] { c->ioc.run(); });
    }
    return std::shared_ptr<LoopbackServer>(new LoopbackServer(core));
}

uint16_t LoopbackServer::port() const {
    return core_->port;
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
    // Not a shared owner: a handler still queued when the context stops would keep it alive.
    net::post(core_->ioc, [core = core_.get()] {
        beast::error_code ignored;
        core->acceptor.close(ignored);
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
