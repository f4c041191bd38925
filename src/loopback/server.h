#pragma once
// The loopback HTTP server: one listener on 127.0.0.1, one session per connection, the guards in
// front of the route table, and a graceful shutdown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "loopback.h"
#include "loopback/state.h"
#include "support/result.h"

namespace loopback {

inline constexpr uint16_t kLoopbackPort = 8765;

// The receiving half of the one-shot shutdown signal.
class ShutdownReceiver {
  public:
    struct Signal;
    explicit ShutdownReceiver(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
    // fn runs once, when the signal is sent or its sender dropped (at once if that happened).
    void on_signal(std::function<void()> fn) const;

  private:
    std::shared_ptr<Signal> signal_;
};

struct ShutdownPair {
    LoopbackShutdownSender sender;
    ShutdownReceiver receiver;
};
ShutdownPair make_shutdown_signal();

// Completes (calls fn) when the receiver resolves.
void loopback_shutdown_signal(const ShutdownReceiver& receiver, std::function<void()> fn);

// How the server bounds its connections; tests shorten the times.
struct ServerLimits {
    // From accepting a connection, or from the end of the last reply on it, until a request's
    // header has arrived: covers idle keep-alive connections and headers sent slowly.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
    // A request body in which no byte arrives for this long ends the connection.
    std::chrono::milliseconds body_stall_timeout = std::chrono::seconds(30);
    // A reply the client does not take within this time ends the connection.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // Beyond this many open connections the longest-idle one is closed (a new one is refused
    // when none is idle). 0: half the descriptor limit, at most 512.
    size_t max_connections = 0;
    // How long accepting pauses when the process runs out of descriptors; a closing connection
    // ends the pause early.
    std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
    // Bodies larger than this are parsed and handled on the run time's pool, so that the I/O
    // threads stay free for polls.
    size_t inline_body_limit = 64 * 1024;
};

struct ServerStats {
    size_t open_connections = 0;
    size_t idle_connections = 0;  // waiting for a request
    size_t max_connections = 0;
    uint64_t accept_failures = 0;  // accepts that failed (out of descriptors and the like)
    uint64_t closed_idle = 0;      // idle connections closed to make room
};

class LoopbackServer {
  public:
    // Binds 127.0.0.1:port (0 picks a free port) and serves on threads of its own; logs the
    // listening line, or the bind error line and returns that error.
    static support::Result<std::shared_ptr<LoopbackServer>> start(uint16_t port,
                                                                  LoopbackState state,
                                                                  ServerLimits limits = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const;
    ServerStats stats() const;
    // Stops accepting, lets each open connection finish the request in hand, and returns when
    // the last one has closed.
    void shutdown();

    struct Core;

  private:
    explicit LoopbackServer(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// The server task: serves 127.0.0.1:8765 until the shutdown signal.
void run_loopback_server(ShutdownReceiver receiver, LoopbackState state);

}  // namespace loopback
