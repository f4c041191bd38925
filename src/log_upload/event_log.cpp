// Placeholder bodies so that the library links while the module is written.
#include "log_upload/event_log.h"

namespace log_upload {
// Gives the event functions bodies that record nothing: the JSON line is the same empty object for
// any event, appending returns an error, and the two log functions return without effect.
std::string to_json_line(const PromptEvent&) { return "{}"; }
PromptEvent build_event(const std::string& id, const std::string& source, const std::string& prompt,
                        const std::string& outcome, std::optional<bool> success,
                        std::optional<std::string> message, std::optional<std::string> prompt_id,
                        std::optional<std::string> call_id, std::optional<std::string> script_excerpt) {
    // Filled by position, so the order must follow PromptEvent's members. id goes second; the
    // first, third and fourth texts stay empty.
    return PromptEvent{"", id, "", "", source, prompt, outcome, success, message, prompt_id, call_id, script_excerpt};
}
support::Status append_event(const PromptEvent&) { return support::err("not built"); }
void log_submitted(const std::string&, const std::string&, const std::string&, std::optional<std::string>,
                   std::optional<std::string>) {}
void log_outcome(const std::string&, const std::string&, const std::string&, bool, const std::string&,
                 std::optional<std::string>, std::optional<std::string>, std::optional<std::string>) {}
}  // namespace log_upload
