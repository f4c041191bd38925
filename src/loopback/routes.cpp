/*
 * Binds each method and path to a Handler, the one shape a session calls whatever the route takes.
 * The adapters no_body and record_body turn plain functions that return a Reply into handlers, and
 * after_api_key_read wraps another handler so that it gets a copy of the state with the key filled
 * in. The route functions call the services in LoopbackState and turn the outcome into a status
 * and a body. A record that cannot be read is answered before its route function runs.
 */
#include "loopback/routes.h"

#include "loopback/proxy.h"
#include "qwisp_version.h"
#include "support/app_log.h"
#include "support/barrier.h"
#include "support/runtime.h"

namespace loopback {

namespace http = boost::beast::http;

namespace {

const char* const kTarget = "app_lib::loopback";

const Services& svc(const LoopbackState& state) {
    return *state.services;
}

bool valid_submit_source(const std::string& source) {
    return source == "game" || source == "voice" || source == "desktop";
}

Handler no_body(Reply (*fn)(const LoopbackState&)) {
    return [fn](const LoopbackState& state, std::string, ReplyFn done) { done(fn(state)); };
}

template <class Body>
Handler record_body(BodyRead<Body> (*read)(std::string_view),
                    Reply (*fn)(const LoopbackState&, const Body&)) {
    return [read, fn](const LoopbackState& state, std::string body, ReplyFn done) {
        auto record = read(body);
        if (auto* refusal = std::get_if<BodyRefusal>(&record)) {
            done(text_reply(refusal->status, std::move(refusal->text)));
            return;
        }
        // fn gets the record by reference to a local, so it must not keep it past its return.
        done(fn(state, std::get<Body>(record)));
    };
}

// The stored key is read from the credential store for every request, on the run time's pool:
// the store may be slow (a keyring waiting to be unlocked), and an I/O thread never waits on it.
// A key changed or removed by another program counts from the next request on.
Handler after_api_key_read(Handler inner) {
    // The read may end after this handler has returned, so run holds copies of the state and the
    // inner handler and owns the body and done.
    return [inner](const LoopbackState& state, std::string body, ReplyFn done) {
        // Runs on the pool, outside the server's barrier: the same one here.
        auto run = [inner, state, body = std::move(body),
                    done = std::move(done)](std::optional<std::optional<std::string>> key) mutable {
            if (!support::run_guarded(kTarget, "loopback route", [&] {
                    LoopbackState with_key = state;
                    // The outer optional tells whether a store was read, the inner one whether it
                    // held a key. Only an empty outer value leads to load_api_key; a key missing
                    // from the store arrives as a filled outer value with an empty inner one.
                    with_key.stored_key = key ? std::move(*key) : svc(state).load_api_key();
                    // done is passed as a copy, so it can still send the 500 when inner throws; if
                    // inner had replied first, the session drops the second reply.
                    inner(with_key, std::move(body), done);
                })) {
                done(internal_error_reply());
            }
        };
        const Services& s = svc(state);
        if (s.load_api_key) {  // a test's own store, in memory: read at once, inside the barrier
            run(std::nullopt);
            return;
        }
        s.secrets->read_api_key([run = std::move(run)](std::optional<std::string> key) mutable {
            run(std::move(key));
        });
    };
}

Reply voice_control_reply(const support::Status& status) {
    if (!status.ok()) {
        return error_reply(503, status.error());
    }
    return json_reply(200, nlohmann::json{{"ok", true}});
}

}  // namespace

Reply health(const LoopbackState& state) {
    const auto& key = state.stored_key;
    // A stored key that is empty counts as none.
    const bool configured = key.has_value() && !key->empty();
    // The mod polls this; the answer has two forms only, each written once.
    static const auto body = [](bool with_key) {
        return json_reply(200, nlohmann::json{{"api_key_configured", with_key},
                                              {"service", "Dravex Grok Proxy"},
                                              {"status", "ok"},
                                              {"version", support::kAppVersion}})
            .body;
    };
    // Initialised once even if several threads arrive together, and only read afterwards.
    static const std::string bodies[2] = {body(false), body(true)};
    return Reply{200, kJsonType, bodies[configured ? 1 : 0], {}, false};
}

Reply prompt_pending(const LoopbackState& state) {
    svc(state).bridge->note();
    auto wish = svc(state).queue->pending_prompt();
    // No pending prompt is a 200 with the body null, not an error.
    return wish ? json_reply(200, *wish) : null_reply();
}

Reply prompt_submit(const LoopbackState& state, const SubmitBody& body) {
    // Checked before the queue is touched, so a refused source never reaches it. The match is
    // exact: "Game" is refused.
    if (!valid_submit_source(body.source)) {
        return error_reply(400, "invalid source");
    }
    auto wish = svc(state).queue->submit_prompt(body.prompt, body.source);
    if (!wish.ok()) {
        return error_reply(400, wish.error());
    }
    return json_reply(200, *wish);
}

Reply prompt_claim(const LoopbackState& state, const ClaimBody& body) {
    auto wish = svc(state).queue->claim_prompt(body.id);
    if (!wish) {
        return error_reply(404, "not found");
    }
    return json_reply(200, *wish);
}

Reply prompt_outcome(const LoopbackState& state, const OutcomeBody& body) {
    auto status = svc(state).queue->record_outcome(body);
    if (!status.ok()) {
        // The reason goes to the log alone; the client sees a bare 400.
        support::log_warn(kTarget, "outcome error: " + status.error());
        return empty_reply(400);
    }
    return empty_reply(200);
}

Reply game_heartbeat(const LoopbackState& state, const HeartbeatBody& body) {
    svc(state).ready->record_heartbeat(body);
    return empty_reply(200);
}

Reply prompt_progress_active(const LoopbackState& state) {
    svc(state).bridge->note();
    // Must come before latest_progress, so that the answer reflects what the sweep left.
    svc(state).queue->sweep_now();
    auto latest = svc(state).progress->latest_progress();
    return latest ? json_reply(200, *latest) : null_reply();
}

Reply prompt_progress_update(const LoopbackState& state, const ProgressUpdateBody& body) {
    svc(state).bridge->note();
    auto updated = svc(state).progress->apply_game_update(body);
    if (!updated.ok()) {
        return error_reply(400, updated.error());
    }
    return json_reply(200, *updated);
}

Reply voice_state(const LoopbackState& state) {
    svc(state).bridge->note();
    auto snap = svc(state).voice_state->snapshot();
    // The snapshot is JSON text already; passing it to json_reply would encode it once more as a
    // string.
    return Reply{200, kJsonType, voice::state::snapshot_to_json(snap), {}, false};
}

Reply voice_start(const LoopbackState& state, const VoiceRouteBody& body) {
    svc(state).bridge->note();
    // Narrower than prompt_submit: "voice" and "desktop" are refused here.
    if (body.source != "game") {
        return error_reply(400, "invalid source");
    }
    return voice_control_reply(state.voice->start_from_game(body.source, body.bar_open));
}

// Shares its record type with voice_start; bar_open is read from the body but plays no part in
// stopping.
Reply voice_stop(const LoopbackState& state, const VoiceRouteBody& body) {
    svc(state).bridge->note();
    if (body.source != "game") {
        return error_reply(400, "invalid source");
    }
    return voice_control_reply(state.voice->stop_from_game(body.source));
}

Reply voice_result(const LoopbackState& state) {
    svc(state).bridge->note();
    auto text = svc(state).voice_result->take_result();
    return text ? json_reply(200, nlohmann::json{{"text", *text}}) : null_reply();
}

// The table is built once and never changed or moved, which lets a session keep a pointer to its
// Route across asynchronous steps and lets threads read it without a lock. Sessions compare paths
// from the top and only then the method, so a path should appear once.
const std::vector<Route>& route_table() {
    using B = BodyUse;
    static const std::vector<Route> routes = {
        {http::verb::get, "/health", B::None, after_api_key_read(no_body(health))},
        {http::verb::post, "/", B::Raw, after_api_key_read(proxy_chat_completions)},
        {http::verb::get, "/api/prompt/pending", B::None, no_body(prompt_pending)},
        {http::verb::post, "/api/prompt/submit", B::JsonRecord,
         record_body(read_submit_body, prompt_submit)},
        {http::verb::post, "/api/prompt/claim", B::JsonRecord,
         record_body(read_claim_body, prompt_claim)},
        {http::verb::post, "/api/prompt/outcome", B::JsonRecord,
         record_body(read_outcome_body, prompt_outcome)},
        {http::verb::post, "/api/game/heartbeat", B::JsonRecord,
         record_body(read_heartbeat_body, game_heartbeat)},
        {http::verb::get, "/api/prompt/progress/active", B::None, no_body(prompt_progress_active)},
        {http::verb::post, "/api/prompt/progress", B::JsonRecord,
         record_body(read_progress_update_body, prompt_progress_update)},
        {http::verb::get, "/api/voice/state", B::None, no_body(voice_state)},
        {http::verb::post, "/api/voice/start", B::JsonRecord,
         record_body(read_voice_route_body, voice_start)},
        {http::verb::post, "/api/voice/stop", B::JsonRecord,
         record_body(read_voice_route_body, voice_stop)},
        {http::verb::get, "/api/voice/result", B::None, no_body(voice_result)},
    };
    return routes;
}

}  // namespace loopback
