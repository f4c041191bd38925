#pragma once
// What every loopback route handler receives. Built once, never changed, shared by all requests.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "game_ready/game_ready.h"
#include "prompt_progress/prompt_progress.h"
#include "prompt_queue/prompt_queue.h"
#include "settings/settings.h"
#include "support/http_client.h"
#include "voice/voice.h"

namespace loopback {

// Where the proxy writes the start and end of a relayed call; the program's is the event log.
class ProxyEvents {
  public:
    virtual ~ProxyEvents() = default;
    virtual void submitted(const std::string& call_id, const std::string& prompt,
                           const std::optional<std::string>& prompt_id) = 0;
    virtual void outcome(const std::string& call_id, const std::string& prompt, bool success,
                         const std::string& message,
                         const std::optional<std::string>& script_excerpt,
                         const std::optional<std::string>& prompt_id) = 0;
};

ProxyEvents& event_log_proxy_events();

// The modules the routes work on; the program's instances unless a test gives its own.
struct Services {
    prompt_queue::PromptQueue* queue = &prompt_queue::instance();
    prompt_progress::ProgressStore* progress = &prompt_progress::instance();
    game_ready::GameReady* ready = &game_ready::instance();
    game_ready::BridgePoll* bridge = &game_ready::bridge_poll_instance();
    voice::state::VoiceStateStore* voice_state = &voice::state::voice_state();
    voice::state::VoiceResultStore* voice_result = &voice::state::voice_result();
    ProxyEvents* proxy_events = &event_log_proxy_events();
    std::function<std::optional<std::string>()> load_api_key;  // empty: the secret store
    std::string upstream_url;                                  // empty: upstream_url()
    settings::SecretStore* secrets = &settings::secret_store();
};

struct LoopbackState {
    std::shared_ptr<support::HttpClient> client;
    std::shared_ptr<voice::VoiceControl> voice;
    std::shared_ptr<const Services> services = std::make_shared<Services>();
    // The stored API key as read from the store for the request in hand, by the routes that use
    // it (routes.cpp reads it off the I/O threads before the handler runs).
    std::optional<std::string> stored_key = std::nullopt;
};

// The xAI chat-completions URL, or the loopback test seam when it is set.
std::string upstream_url();

}  // namespace loopback
