// Placeholder bodies so that callers link while the module is written.
#include "prompt_progress.h"

namespace prompt_progress {
std::string_view stage_name(ProgressStage) {
    return "queued";
}
// Answers nullopt for every name, even for the "queued" that stage_name returns.
std::optional<ProgressStage> parse_stage(std::string_view) {
    return std::nullopt;
}
std::string_view default_message(ProgressStage) {
    return "";
}
std::string to_json_text(const PromptProgress&) {
    return "{}";
}
nlohmann::json progress_to_json(const PromptProgress&) {
    return nlohmann::json::object();
}
namespace {
// Every handler has an empty body, so a store can be given a valid sink while nothing is recorded.
class NullSink : public EventSink {
  public:
    void submitted(const std::string&, const std::string&, const std::string&) override {}
    void stage(const std::string&, const std::string&, const std::string&, ProgressStage,
               std::optional<bool>, const std::string&) override {}
    void outcome(const std::string&, const std::string&, const std::string&, bool,
                 const std::string&, const std::optional<std::string>&,
                 const std::optional<std::string>&) override {}
};
}  // namespace
// The static is built on the first call, and every caller shares that one sink.
EventSink& event_log_sink() {
    static NullSink s;
    return s;
}
ProgressStore::ProgressStore(const support::Clock& clock, EventSink& events)
    : clock_(clock), events_(events) {}
PromptProgress ProgressStore::update_progress(const std::string&, const std::string&,
                                              const std::string&, ProgressStage, const std::string&,
                                              std::optional<uint32_t>, std::optional<uint32_t>,
                                              std::optional<std::string>, std::optional<bool>) {
    // Hands back an empty record: the arguments are unnamed, and neither the clock nor the sink is
    // used.
    return {};
}
void ProgressStore::mark_waiting(const std::string&, const std::string&, const std::string&,
                                 const std::string&) {}
// The body is not looked at, so a caller gets this error for every stage name and has to handle
// the failure path.
support::Result<PromptProgress> ProgressStore::apply_game_update(const ProgressUpdateBody&) {
    return support::err("invalid stage");
}
// Matches update_progress, which keeps no record that could be returned here.
std::optional<PromptProgress> ProgressStore::latest_progress() {
    return std::nullopt;
}
void ProgressStore::finish_progress(const std::string&, const std::string&, const std::string&,
                                    bool, const std::string&) {}
std::string end_line(bool, std::string_view) {
    return "";
}
// Copies the whole view at its full length into a string of its own, so the result does not depend
// on the caller's buffer.
std::string cap_message(std::string_view t) {
    return std::string(t);
}
bool has_timeout_word(std::string_view) {
    return false;
}
// The one store behind the free functions below. It is built on the first call, and the language
// makes that first call safe between threads.
ProgressStore& instance() {
    static ProgressStore s;
    return s;
}
PromptProgress update_progress(const std::string& id, const std::string& source,
                               const std::string& prompt, ProgressStage stage,
                               const std::string& message, std::optional<uint32_t> step_index,
                               std::optional<uint32_t> step_total,
                               std::optional<std::string> step_name, std::optional<bool> success) {
    // The step name arrives by value and is moved on, which spares a second copy of the string.
    // The other arguments pass through unchanged and in the same order.
    return instance().update_progress(id, source, prompt, stage, message, step_index, step_total,
                                      std::move(step_name), success);
}
void mark_waiting(const std::string& id, const std::string& source, const std::string& prompt,
                  const std::string& message) {
    instance().mark_waiting(id, source, prompt, message);
}
support::Result<PromptProgress> apply_game_update(const ProgressUpdateBody& body) {
    return instance().apply_game_update(body);
}
std::optional<PromptProgress> latest_progress() {
    return instance().latest_progress();
}
void finish_progress(const std::string& id, const std::string& source, const std::string& prompt,
                     bool success, const std::string& message) {
    instance().finish_progress(id, source, prompt, success, message);
}
}  // namespace prompt_progress
