// Placeholder bodies so that callers link while the module is written.
#include "prompt_queue.h"

namespace prompt_queue {
// Each inner pair starts with a string, so nlohmann::json builds an object here and not an array
// of arrays: id "a", prompt "go" and source "page" give {"id":"a","prompt":"go","source":"page"}.
nlohmann::json queued_prompt_to_json(const QueuedPrompt& p) {
    return {{"id", p.id}, {"prompt", p.prompt}, {"source", p.source}};
}
std::string to_json_text(const QueuedPrompt&) {
    return "{}";
}
bool is_stop_wish(const std::string&) {
    return false;
}
std::string normalize_prompt_text(const std::string& t) {
    return t;
}
bool is_busy_outcome(bool, const std::string&, bool) {
    return false;
}
PromptQueue::PromptQueue(const support::Clock& clock, prompt_progress::ProgressStore& progress,
                         game_ready::BridgePoll& bridge, prompt_progress::EventSink& events)
    : clock_(clock), progress_(progress), bridge_(bridge), events_(events) {}
support::Result<QueuedPrompt> PromptQueue::submit_prompt(const std::string&, const std::string&) {
    return support::err("prompt is empty");
}
std::optional<QueuedPrompt> PromptQueue::pending_prompt() {
    return std::nullopt;
}
void PromptQueue::sweep_now() {}
std::optional<QueuedPrompt> PromptQueue::claim_prompt(const std::string&) {
    return std::nullopt;
}
support::Status PromptQueue::record_outcome(const OutcomeBody&) {
    return {};
}
std::optional<std::string> PromptQueue::active_prompt_id() {
    return std::nullopt;
}
void PromptQueue::set_call_id(const std::string&) {}
PromptQueue& instance() {
    // Built on the first call only; the four arguments are evaluated in that call too. Threads
    // that arrive while the queue is being built wait until it is ready, and every later call
    // returns the same object.
    static PromptQueue q(support::system_clock(), prompt_progress::instance(),
                         game_ready::bridge_poll_instance(), prompt_progress::event_log_sink());
    return q;
}
// The free functions from here on keep no state of their own. Each passes its arguments to the
// shared queue and hands back whatever the member returns, so code that uses them and code that
// holds instance() work on the same queue.
support::Result<QueuedPrompt> submit_prompt(const std::string& prompt, const std::string& source) {
    return instance().submit_prompt(prompt, source);
}
std::optional<QueuedPrompt> pending_prompt() {
    return instance().pending_prompt();
}
void sweep_now() {
    instance().sweep_now();
}
std::optional<QueuedPrompt> claim_prompt(const std::string& id) {
    return instance().claim_prompt(id);
}
support::Status record_outcome(const OutcomeBody& body) {
    return instance().record_outcome(body);
}
std::optional<std::string> active_prompt_id() {
    return instance().active_prompt_id();
}
void set_call_id(const std::string& call_id) {
    instance().set_call_id(call_id);
}
}  // namespace prompt_queue
