#pragma once
// The loopback HTTP server: one listener on 127.0.0.1, one session per connection, the guards in
// front of the route table, and a graceful shutdown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "loopback/loopback.h"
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
    // A kept-alive connection may wait this long after a reply for its next request to begin.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // A request, header and body together, must arrive within this time plus one second for
    // every min_request_rate bytes of it, counted from accepting the connection or from the
    // request's first byte. A client on loopback sends far faster.
    std::chrono::milliseconds request_time = std::chrono::seconds(10);
    size_t min_request_rate = 64 * 1024;  // bytes per second
    // A reply the client does not take within this time ends the connection.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // Beyond this many open connections the least useful one is closed to make room: the one
    // idle longest (a new connection that has sent nothing is idle), else the request furthest
    // behind the minimum rate (room.h). A request whose header is in, or that is handled or
    // answered, is never closed; when no open connection may be, the new one is answered 503.
    // 0: 512, or fewer where the descriptor limit leaves less beside the reserve.
    size_t max_connections = 0;
    // Descriptors kept free for the rest of the program (the model proxy's calls, the logs, the
    // window): a connection that would use one of them makes the server shrink to a few
    // connections instead. 0: a quarter of the descriptor limit, at least 32.
    size_t descriptor_reserve = 0;
    // How long accepting pauses when the process runs out of descriptors; a closing connection
    // ends the pause early.
    std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
    // Bodies larger than this are parsed and handled on the run time's pool, so that the I/O
    // threads stay free for polls.
    size_t inline_body_limit = 64 * 1024;
    // Threads that run the connections' I/O and the quick handlers. 0: the server's own choice.
    int io_threads = 0;
    // Runs on the accepting thread after a connection is admitted and before it starts: a test's
    // way to let shutdown begin between the two.
    std::function<void()> on_admitted;
};

struct ServerStats {
    size_t open_connections = 0;
    size_t idle_connections = 0;     // nothing of a request yet: new and silent, or kept alive
    size_t reading_connections = 0;  // a request arriving
    size_t max_connections = 0;
    uint64_t accept_failures = 0;  // accepts that failed (out of descriptors and the like)
    uint64_t closed_for_room = 0;  // connections closed to make room
    uint64_t refused = 0;          // new connections answered 503 at once: no room could be made
    uint64_t unavailable = 0;      // answered 503 when out of descriptors, with a spare one
    uint64_t sweeps = 0;           // looks for connections past their deadlines
    bool stopping = false;         // shutdown has begun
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
    // The listening socket's handle, for tests that read its options back.
    intptr_t listener_handle() const;
    // Stops accepting, lets each open connection finish the request in hand, and returns when
    // the last one has closed.
    void shutdown();

    class Core;

  private:
    explicit LoopbackServer(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// The server task: serves 127.0.0.1:8765 until the shutdown signal.
void run_loopback_server(ShutdownReceiver receiver, LoopbackState state);

}  // namespace loopback
