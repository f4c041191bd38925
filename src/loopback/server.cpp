#include "loopback/server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "loopback/core.h"
#include "loopback/descriptor_policy.h"
#include "loopback/session.h"
#include "platform/descriptor_limit.h"
#include "support/app_log.h"
#include "support/barrier.h"

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// One thread: a second made every request wake it, doubling the CPU and adding three context
// switches per request of the mod's one-at-a-time polls (bench_loopback_bench mod). Nothing
// that may wait runs on it: the credential store is read on the run time's pool, the model
// proxy's calls are asynchronous, and large bodies are parsed and handled on the pool.
constexpr int kIoThreads = 1;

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

LoopbackServer::LoopbackServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

LoopbackServer::~LoopbackServer() {
    shutdown();
}

support::Result<std::shared_ptr<LoopbackServer>> LoopbackServer::start(uint16_t port,
                                                                       LoopbackState state,
                                                                       ServerLimits limits) {
    const size_t fd_limit = platform::raise_descriptor_limit();
    choose_connection_limits(limits, fd_limit);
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
    if (const auto line = low_descriptor_limit_warning(fd_limit)) {
        support::log_warn(kTarget, *line);
        std::fprintf(stderr, "%s\n", line->c_str());
    }
    beast::error_code ec = core->listen(port);
    boost::asio::ip::tcp::endpoint bound;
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
    for (int i = 0; i < limits.io_threads; ++i) {
        // Shared ownership: a handler that ends the server lets its own thread run on past the
        // shutdown's wait, and that thread must still find the I/O context.
        auto started = support::start_thread("loopback-io", [core] {
            // A handler that throws past its own barrier loses its connection, not the server.
            while (!support::run_guarded(kTarget, "loopback server", [&] { core->ioc.run(); })) {
            }
        });
        if (!started.ok()) {
            core->work.reset();
            core->ioc.stop();
            core->threads.clear();  // joins those already started
            std::string line = "Loopback server cannot start its threads: " + started.error();
            support::log_error(kTarget, line);
            return support::err(line);
        }
        core->threads.push_back(std::move(started).value());
    }
    support::log_info(
        kTarget, "Loopback server listening on http://127.0.0.1:" + std::to_string(core->port));
    core->sweep_period = sweep_period_for(limits);
    net::post(core->accept_strand, [c = core.get()] { c->accept(); });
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
    s.sweeps = core_->sweeps.load();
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
        if (t.is_current()) {
            t.release();  // a handler ended the server; its thread holds the core itself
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
        // Off the signalling thread: draining may wait for requests in hand. The thread owns
        // the server, so nobody needs to wait for it.
        auto stopper = support::start_thread("loopback-stop", [server] { server->shutdown(); });
        if (stopper.ok()) {
            server.reset();
            stopper.value().release();
        } else {
            server->shutdown();
        }
    });
}

}  // namespace loopback
