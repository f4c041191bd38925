#pragma once
// The route handlers of the loopback API and the route table that the server serves.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "loopback/records.h"
#include "loopback/reply.h"
#include "loopback/state.h"

namespace loopback {

Reply health(const LoopbackState& state);
Reply prompt_pending(const LoopbackState& state);
Reply prompt_submit(const LoopbackState& state, const SubmitBody& body);
Reply prompt_claim(const LoopbackState& state, const ClaimBody& body);
Reply prompt_outcome(const LoopbackState& state, const OutcomeBody& body);
Reply game_heartbeat(const LoopbackState& state, const HeartbeatBody& body);
Reply prompt_progress_active(const LoopbackState& state);
Reply prompt_progress_update(const LoopbackState& state, const ProgressUpdateBody& body);
Reply voice_state(const LoopbackState& state);
Reply voice_start(const LoopbackState& state, const VoiceRouteBody& body);
Reply voice_stop(const LoopbackState& state, const VoiceRouteBody& body);
Reply voice_result(const LoopbackState& state);

enum class BodyUse {
    None,        // GET: no body is read
    JsonRecord,  // the Content-Type must be a JSON media type; the body becomes a request record
    Raw,         // the body is read as bytes
};

using ReplyFn = std::function<void(Reply)>;
// Runs a route with its read body; done may be called later, from another thread.
using Handler = std::function<void(const LoopbackState&, std::string body, ReplyFn done)>;

struct Route {
    boost::beast::http::verb method;
    std::string_view path;
    BodyUse body;
    Handler handler;
};

// The routes in the order they are registered; paths match exactly.
const std::vector<Route>& route_table();

}  // namespace loopback
