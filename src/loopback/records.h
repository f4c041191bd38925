#pragma once
// The request records of the loopback POST routes and how a body becomes one. A body that cannot
// be read is refused with a plain-text reply; its handler never runs.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "game_ready/game_ready.h"
#include "prompt_progress/prompt_progress.h"
#include "prompt_queue/prompt_queue.h"

namespace loopback {

struct SubmitBody {
    std::string prompt;
    std::string source = "desktop";
};

struct ClaimBody {
    std::string id;
};

using OutcomeBody = prompt_queue::OutcomeBody;
using ProgressUpdateBody = prompt_progress::ProgressUpdateBody;
using HeartbeatBody = game_ready::HeartbeatBody;

struct VoiceRouteBody {
    std::string source;
    bool bar_open = false;
};

// A refused body: the status and the plain-text reply.
struct BodyRefusal {
    unsigned status;
    std::string text;
};

template <class T>
using BodyRead = std::variant<T, BodyRefusal>;

inline constexpr size_t kBodyLimit = 2'097'152;

// True for application/json and application/*+json, parameters allowed.
bool is_json_media_type(std::string_view content_type);
// The 415 refusal of a Content-Type that is not JSON.
BodyRefusal media_type_refusal();
// The refusal of a body that could not be buffered (413 over the limit, else 400).
BodyRefusal buffer_refusal(bool over_limit, std::string_view reason);

BodyRead<SubmitBody> read_submit_body(std::string_view body);
BodyRead<ClaimBody> read_claim_body(std::string_view body);
BodyRead<OutcomeBody> read_outcome_body(std::string_view body);
BodyRead<ProgressUpdateBody> read_progress_update_body(std::string_view body);
BodyRead<HeartbeatBody> read_heartbeat_body(std::string_view body);
BodyRead<VoiceRouteBody> read_voice_route_body(std::string_view body);

}  // namespace loopback
