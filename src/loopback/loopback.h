#pragma once
// The loopback HTTP API for the in-game mod on 127.0.0.1:8765.
#include <functional>
#include <memory>

#include "voice/voice.h"

namespace loopback {

// The sending half of the server's one-shot shutdown signal; sending on it or dropping its last
// copy starts the graceful shutdown. Held for the life of the process.
class LoopbackShutdownSender {
  public:
    LoopbackShutdownSender() = default;
    explicit LoopbackShutdownSender(std::shared_ptr<void> signal,
                                    std::function<void()> send = nullptr)
        : signal_(std::move(signal)), send_(std::move(send)) {}

    void send() {
        if (send_) {
            send_();
        }
        signal_.reset();
    }

  private:
    std::shared_ptr<void> signal_;  // its deleter fires the signal
    std::function<void()> send_;
};

// Spawns the server on the run time and returns at once; a failed bind is logged by the server.
LoopbackShutdownSender start_loopback_server(std::shared_ptr<voice::VoiceControl> voice);

}  // namespace loopback
