#pragma once
// Relays the mod's chat-completions calls to the xAI service with the user's key, ties each call
// to the claimed wish and records its start and end in the event log.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "loopback/reply.h"
#include "loopback/state.h"
#include "support/json_reader.h"

namespace loopback {

inline constexpr const char* kTimeoutText = "AI reply timed out after 120 seconds";

// Removes chunked-transfer framing found inside a body; anything else comes back unchanged.
std::string dechunk_body(std::string_view text);
// The documents below are read as nlohmann::json keeps them: of a repeated key only the last
// counts (support::json::write_compact_sorted gives that form).

// The key the body names, unless it asks for the stored one ("__desktop__", empty, not a text).
std::optional<std::string> api_key_for_request(
    const support::json::View& doc, const std::function<std::optional<std::string>()>& stored_key);
// The wish inside the first user message ("## User Request" section), possibly empty.
std::string extract_user_request(const support::json::View& doc);
// The model's answer text in a chat-completions reply.
std::optional<std::string> reply_content(std::string_view bytes);

// POST /: the reply is delivered through done once the upstream call has ended.
void proxy_chat_completions(const LoopbackState& state, std::string body,
                            std::function<void(Reply)> done);

}  // namespace loopback
