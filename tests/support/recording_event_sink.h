/*
 * Turns each call on the progress event interface into one flat record and appends it to a list
 * that a test can read back. The overrides differ in which fields they fill, and all of them store
 * through add(), which takes the mutex, so the code under test may report from another thread
 * while the test reads. Readers get copies, so a snapshot stays valid after later events or
 * clear().
 */
#pragma once
// Records the wish events that the queue and the progress store write, in order.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "prompt_progress/prompt_progress.h"
#include "support/enum_print.h"

namespace testsupport {

// Filled by position in the overrides below, and neighbouring fields share a type, so a changed
// field order could still compile and mix up the values.
struct RecordedEvent {
    std::string outcome;  // "submitted", "stage_<name>", "success" or "error"
    std::string id;
    std::string source;
    std::string prompt;
    std::optional<bool> success;
    std::string message;
    std::optional<std::string> call_id;
    std::optional<std::string> script_excerpt;
};

class RecordingEventSink : public prompt_progress::EventSink {
  public:
    void submitted(const std::string& id, const std::string& source,
                   const std::string& prompt) override {
        add({"submitted", id, source, prompt, std::nullopt, "", std::nullopt, std::nullopt});
    }
    void stage(const std::string& id, const std::string& source, const std::string& prompt,
               prompt_progress::ProgressStage stage, std::optional<bool> success,
               const std::string& message) override {
        add({"stage_" + std::string(prompt_progress::stage_name(stage)), id, source, prompt,
             success, message, std::nullopt, std::nullopt});
    }
    void outcome(const std::string& id, const std::string& source, const std::string& prompt,
                 bool success, const std::string& message,
                 const std::optional<std::string>& script_excerpt,
                 const std::optional<std::string>& call_id) override {
        // The record holds call_id before script_excerpt, the reverse of this method's parameters.
        add({success ? "success" : "error", id, source, prompt, success, message, call_id,
             script_excerpt});
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard g(m_);
        return events_;
    }
    // "outcome id" of each event, for order checks.
    std::vector<std::string> outline() const {
        std::vector<std::string> out;
        // events() locks and copies, so m_ must not be held here already.
        for (const auto& e : events()) {
            out.push_back(e.outcome + " " + e.id);
        }
        return out;
    }
    void clear() {
        std::lock_guard g(m_);
        events_.clear();
    }

  private:
    void add(RecordedEvent e) {
        std::lock_guard g(m_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex m_;
    std::vector<RecordedEvent> events_;
};

}  // namespace testsupport
