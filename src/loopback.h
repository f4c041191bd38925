#pragma once
// The loopback HTTP API for the in-game mod on 127.0.0.1:8765.
#include <memory>

#include "voice/control.h"

namespace loopback {

// The sending half of the server's one-shot shutdown signal; sending on it or dropping it starts
// the graceful shutdown. Held for the life of the process.
class LoopbackShutdownSender {
public:
    LoopbackShutdownSender() = default;
    explicit LoopbackShutdownSender(std::shared_ptr<void> signal) : signal_(std::move(signal)) {}

private:
    std::shared_ptr<void> signal_;
};

// Spawns the server on the run time and returns at once; a failed bind is logged by the server.
LoopbackShutdownSender start_loopback_server(std::shared_ptr<voice::VoiceControl> voice);

}  // namespace loopback
