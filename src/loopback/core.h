#pragma once
// What the loopback server's parts share: the I/O context, the listening socket, the open
// connections and the counters. Internal to the module. Its operations live by concern:
// listener.cpp (accepting and making room), descriptor_policy.cpp (running out of descriptors),
// sweep.cpp (deadlines), server.cpp (start and shutdown).
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "loopback/server.h"
#include "loopback/state.h"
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

struct LoopbackServer::Core : std::enable_shared_from_this<LoopbackServer::Core> {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using tcp = boost::asio::ip::tcp;

    explicit Core(int io_threads) : ioc(io_threads) {}

    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        ioc.get_executor()};
    Strand accept_strand{ioc.get_executor()};
    // Large bodies are parsed and handled here, one at a time: on the pool, and never more than
    // one core's worth, so that the I/O threads keep a core for polls.
    boost::asio::strand<boost::asio::thread_pool::executor_type> large_bodies{
        support::runtime().get_executor()};
    tcp::acceptor acceptor{accept_strand};
    boost::asio::steady_timer accept_pause{accept_strand};
    // Deadlines are kept by the connections themselves and checked here a few times per
    // time-out: no timer is set and cancelled for every request.
    boost::asio::steady_timer sweep{accept_strand};
    std::chrono::milliseconds sweep_period{1000};
    bool sweep_armed = false;  // on accept_strand
    std::atomic<uint64_t> sweeps{0};
    bool accept_paused = false;  // on accept_strand
    // When accepting last failed, and when descriptors were last found short: a warning is
    // written when such trouble starts, not every time it recurs. On accept_strand.
    std::optional<std::chrono::steady_clock::time_point> last_accept_failure;
    std::optional<std::chrono::steady_clock::time_point> last_shortage;
    LoopbackState state;
    ServerLimits limits;
    size_t descriptor_limit = 0;  // 0: none
    uint16_t port = 0;
    std::vector<support::Thread> threads;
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

    ~Core();

    // listener.cpp
    boost::beast::error_code listen(uint16_t port);
    void accept();
    void on_accept(boost::beast::error_code ec, tcp::socket socket);
    void pause_accepting(std::string_view cause);
    std::vector<std::shared_ptr<Session>> claim_for_room(size_t count, const Session* spare);
    void close_for_room(std::vector<std::shared_ptr<Session>>& claimed);
    void forget(Session* s);

    // descriptor_policy.cpp
    enum class SpareUse { Answered, NoneWaiting, NoSpare };
    SpareUse answer_with_spare_descriptor();
    void keep_spare_descriptor();

    // sweep.cpp
    void arm_sweep();
};

// How often the sweep looks for connections past their deadlines: a few times per time-out.
std::chrono::milliseconds sweep_period_for(const ServerLimits& limits);

}  // namespace loopback
