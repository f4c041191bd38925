#pragma once
// The loopback HTTP server: one listener on 127.0.0.1, one session per connection, the guards in
// front of the route table, and a graceful shutdown.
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

class LoopbackServer {
  public:
    // Binds 127.0.0.1:port (0 picks a free port) and serves on threads of its own; logs the
    // listening line, or the bind error line and returns that error.
    static support::Result<std::shared_ptr<LoopbackServer>> start(uint16_t port,
                                                                  LoopbackState state);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const;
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
