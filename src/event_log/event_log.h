#pragma once
// The prompt event log prompts.jsonl: one compact JSON line per event, only ever appended to.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "event_log/redact.h"  // IWYU pragma: export
#include "support/result.h"

namespace event_log {

struct PromptEvent {
    std::string ts;
    std::string id;
    std::string device_id;
    std::string device_name;
    std::string source;
    std::string prompt;
    std::string outcome;  // "submitted", "success", "error" or "stage_<stage>"
    std::optional<bool> success;
    std::optional<std::string> message;
    std::optional<std::string> prompt_id;
    std::optional<std::string> call_id;
    std::optional<std::string> script_excerpt;
};

// prompts.jsonl in the data folder, resolved anew at every call.
std::filesystem::path event_log_path();

// The line's JSON text in declared key order, without the line feed.
std::string to_json_line(const PromptEvent& event);

PromptEvent build_event(const std::string& id, const std::string& source, const std::string& prompt,
                        const std::string& outcome, std::optional<bool> success,
                        std::optional<std::string> message, std::optional<std::string> prompt_id,
                        std::optional<std::string> call_id,
                        std::optional<std::string> script_excerpt);

// Appends one line under the event-log lock; "log lock poisoned", the secret refusal or a file
// error.
support::Status append_event(const PromptEvent& event);

// Writes a "submitted" event; failures are dropped.
void log_submitted(const std::string& id, const std::string& source, const std::string& prompt,
                   std::optional<std::string> prompt_id = std::nullopt,
                   std::optional<std::string> call_id = std::nullopt);

// Writes a "success"/"error" event, then runs the outcome hook (the program's wakes the uploader
// 2 s later); failures are dropped.
void log_outcome(const std::string& id, const std::string& source, const std::string& prompt,
                 bool success, const std::string& message,
                 std::optional<std::string> script_excerpt = std::nullopt,
                 std::optional<std::string> prompt_id = std::nullopt,
                 std::optional<std::string> call_id = std::nullopt);

// What log_outcome runs after each outcome; empty runs nothing. The uploader sits above this
// log, so the program's wiring sets it.
void set_outcome_hook(std::function<void()> hook);

}  // namespace event_log
