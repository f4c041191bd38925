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
        // Its I/O context needs descriptors of its own.
        core = std::make_shared<Core>(std::move(state), limits, fd_limit);
    } catch (const std::exception& e) {
        std::string line = std::string("Loopback server cannot start: ") + e.what();
        support::log_error(kTarget, line);
        return support::err(line);
    }
    if (const auto line = low_descriptor_limit_warning(fd_limit)) {
        support::log_warn(kTarget, *line);
        std::fprintf(stderr, "%s\n", line->c_str());
    }
    QWISP_TRY(core->start(port));
    return std::shared_ptr<LoopbackServer>(new LoopbackServer(core));
}

uint16_t LoopbackServer::port() const {
    return core_->port();
}

intptr_t LoopbackServer::listener_handle() const {
    return core_->listener_handle();
}

ServerStats LoopbackServer::stats() const {
    return core_->stats();
}

void LoopbackServer::shutdown() {
    core_->shutdown();
}

LoopbackServer::Core::Core(LoopbackState state, const ServerLimits& limits, size_t descriptor_limit)
    : ioc_(limits.io_threads),
      state_(std::move(state)),
      limits_(limits),
      listener_(ioc_, accept_strand_, *this, limits_, descriptor_limit),
      sweep_period_(sweep_period_for(limits)) {}

LoopbackServer::Core::~Core() = default;

support::Status LoopbackServer::Core::start(uint16_t on_port) {
    beast::error_code ec = listener_.listen(on_port);
    boost::asio::ip::tcp::endpoint bound;
    if (!ec) {
        bound = listener_.local_endpoint(ec);
    }
    if (ec) {
        std::string line =
            "Failed to bind 127.0.0.1:" + std::to_string(on_port) + " — " + ec.message();
        support::log_error(kTarget, line);
        return support::err(line);
    }
    port_ = bound.port();
    for (int i = 0; i < limits_.io_threads; ++i) {
        // Shared ownership: a handler that ends the server lets its own thread run on past the
        // shutdown's wait, and that thread must still find the I/O context.
        auto started = support::start_thread("loopback-io", [core = shared_from_this()] {
            // A handler that throws past its own barrier loses its connection, not the server.
            while (!support::run_guarded(kTarget, "loopback server", [&] { core->ioc_.run(); })) {
            }
        });
        if (!started.ok()) {
            work_.reset();
            ioc_.stop();
            threads_.clear();  // joins those already started
            std::string line = "Loopback server cannot start its threads: " + started.error();
            support::log_error(kTarget, line);
            return support::err(line);
        }
        threads_.push_back(std::move(started).value());
    }
    support::log_info(kTarget,
                      "Loopback server listening on http://127.0.0.1:" + std::to_string(port_));
    listener_.start();
    return {};
}

void LoopbackServer::Core::shutdown() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard g(m_);
        if (threads_.empty()) {
            return;
        }
        stopping_ = true;
        for (auto& [raw, weak] : sessions_) {
            if (auto s = weak.lock()) {
                open.push_back(std::move(s));
            }
        }
    }
    listener_.close();
    for (auto& s : open) {
        s->stop();
    }
    open.clear();
    {
        std::unique_lock lock(m_);
        all_closed_.wait(lock, [&] { return sessions_.empty(); });
    }
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
        if (t.is_current()) {
            t.release();  // a handler ended the server; its thread holds the core itself
        } else {
            t.join();
        }
    }
    threads_.clear();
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
