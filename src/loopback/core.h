#pragma once
// The server's parts and the few calls they make of each other. Internal to the module. The core
// owns the I/O context, the open connections and the deadlines sweep (server.cpp, sweep.cpp);
// the listener owns the listening socket (listener.h); a session owns its connection
// (session.h) and sees of the core only what it needs.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "loopback/listener.h"
#include "loopback/server.h"
#include "loopback/state.h"
#include "support/result.h"
#include "support/runtime.h"
#include "support/thread.h"

namespace loopback {

inline constexpr const char* kTarget = "app_lib::loopback";

// Trouble that recurs within this time is the same episode: it is logged once.
inline constexpr auto kTroubleEpisodeGap = std::chrono::seconds(60);

inline int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

class Session;

class LoopbackServer::Core : public std::enable_shared_from_this<LoopbackServer::Core> {
  public:
    using Strand = IoStrand;
    using tcp = boost::asio::ip::tcp;

    Core(LoopbackState state, const ServerLimits& limits, size_t descriptor_limit);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // For LoopbackServer (server.cpp). start binds, starts the I/O threads and begins accepting;
    // its error is logged.
    support::Status start(uint16_t on_port);
    uint16_t port() const { return port_; }
    intptr_t listener_handle() { return listener_.native_handle(); }
    ServerStats stats() const;
    void shutdown();

    // For the listener, on the accepting strand: a connection just accepted is admitted (and
    // started) when the open ones number at most cap, or room can be made; else it is refused.
    void admit(tcp::socket socket, size_t cap);
    // Out of descriptors: closes the least useful connection when more than a few are open.
    // True when one was closed.
    bool make_room_for_descriptor();

    // For a session. Fixed once the server starts.
    const ServerLimits& limits() const { return limits_; }
    const LoopbackState& state() const { return state_; }
    bool stopping() const { return stopping_.load(); }
    // Large bodies are parsed and handled here, one at a time: on the pool, and never more than
    // one core's worth, so that the I/O threads keep a core for polls.
    template <class F>
    void handle_large(F&& fn) {
        boost::asio::post(large_bodies_, std::forward<F>(fn));
    }
    // From a session's destructor: it closed.
    void forget(Session* s);

  private:
    std::vector<std::shared_ptr<Session>> claim_for_room(size_t count, const Session* spare);
    void close_for_room(std::vector<std::shared_ptr<Session>>& claimed);
    // sweep.cpp
    void arm_sweep();

    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    // Accepting, admitting and the sweep run here.
    Strand accept_strand_{ioc_.get_executor()};
    boost::asio::strand<boost::asio::thread_pool::executor_type> large_bodies_{
        support::runtime().get_executor()};
    const LoopbackState state_;
    const ServerLimits limits_;
    Listener listener_;
    uint16_t port_ = 0;
    std::vector<support::Thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> closed_for_room_{0};
    std::atomic<uint64_t> refused_{0};

    // Deadlines are kept by the connections themselves and checked here a few times per
    // time-out: no timer is set and cancelled for every request. On accept_strand_.
    boost::asio::steady_timer sweep_{accept_strand_};
    std::chrono::milliseconds sweep_period_;
    bool sweep_armed_ = false;
    std::atomic<uint64_t> sweeps_{0};

    mutable std::mutex m_;
    std::condition_variable all_closed_;
    std::map<Session*, std::weak_ptr<Session>> sessions_;  // under m_
};

// How often the sweep looks for connections past their deadlines: a few times per time-out.
std::chrono::milliseconds sweep_period_for(const ServerLimits& limits);

}  // namespace loopback
