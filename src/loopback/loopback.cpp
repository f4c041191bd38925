/*
 * Starts the server by building the HTTP client and state and moving them with the shutdown
 * receiver into a spawned task.
 */
#include "loopback/loopback.h"

#include <cstdio>
#include <cstdlib>

#include "loopback/server.h"
#include "support/runtime.h"

namespace loopback {

LoopbackShutdownSender start_loopback_server(std::shared_ptr<voice::VoiceControl> voice) {
    auto [sender, receiver] = make_shutdown_signal();
    auto client = support::HttpClient::create();
    if (!client.ok()) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        std::abort();
    }
    LoopbackState state{std::move(client).value(), std::move(voice)};
    // This needs the state before the spawn below moves it away.
    state.services->secrets->prime();
    support::spawn([receiver = std::move(receiver), state = std::move(state)]() mutable {
        run_loopback_server(std::move(receiver), std::move(state));
    });
    return sender;
}

}  // namespace loopback
