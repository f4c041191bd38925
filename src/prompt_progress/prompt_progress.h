#pragma once
// The latest progress of a wish with its stage events, and the child-friendly line at its end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace prompt_progress {

enum class ProgressStage {
    Queued,
    WaitingForGame,
    Understanding,
    Planning,
    Running,
    Finished,
    Failed
};

std::string_view stage_name(ProgressStage stage);  // "queued" ... "failed"
// Exact names only: no trimming, case matters.
std::optional<ProgressStage> parse_stage(std::string_view name);
std::string_view default_message(ProgressStage stage);

struct PromptProgress {
    std::string id;
    std::string prompt;
    std::string source;
    ProgressStage stage = ProgressStage::Queued;
    std::string message;
    std::optional<uint32_t> step_index;
    std::optional<uint32_t> step_total;
    std::optional<std::string> step_name;
    std::string updated_at;  // RFC 3339 UTC
    std::optional<bool> success;
};

// The ten members, absent values as null: nlohmann::json sorts the keys (the loopback replies),
// nlohmann::ordered_json keeps this order (the page).
template <class Json>
void to_json(Json& j, const PromptProgress& p) {
    auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    j = Json{
        {"id", p.id},
        {"prompt", p.prompt},
        {"source", p.source},
        {"stage", std::string(stage_name(p.stage))},
        {"message", p.message},
        {"step_index", or_null(p.step_index)},
        {"step_total", or_null(p.step_total)},
        {"step_name", or_null(p.step_name)},
        {"updated_at", p.updated_at},
        {"success", or_null(p.success)},
    };
}

// The mod's progress report, as the loopback route read it.
struct ProgressUpdateBody {
    std::string id;
    std::string stage;
    std::optional<std::string> message{};
    std::optional<uint32_t> step_index{};
    std::optional<uint32_t> step_total{};
    std::optional<std::string> step_name{};
    std::optional<std::string> prompt{};
    std::optional<std::string> source{};
    std::optional<bool> success{};
};

// Where the stage and outcome events of wishes go. The program writes them to the event log;
// tests record them.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void submitted(const std::string& id, const std::string& source,
                           const std::string& prompt) = 0;
    virtual void stage(const std::string& id, const std::string& source, const std::string& prompt,
                       ProgressStage stage, std::optional<bool> success,
                       const std::string& message) = 0;
    virtual void outcome(const std::string& id, const std::string& source,
                         const std::string& prompt, bool success, const std::string& message,
                         const std::optional<std::string>& script_excerpt,
                         const std::optional<std::string>& call_id) = 0;
};

// The event log of the data folder.
EventSink& event_log_sink();

// A wish's own text and source, as it was submitted.
struct WishOrigin {
    std::string prompt;
    std::string source;
};

// Answers for the wishes it made, so that a report leaving out the text or source of one of them
// still names it truthfully. The queue registers itself with its progress store.
class WishDirectory {
  public:
    virtual ~WishDirectory() = default;
    virtual std::optional<WishOrigin> find_wish(const std::string& id) = 0;
};

// The progress store. Only the record written last is kept: nothing ever reads another.
class ProgressStore {
  public:
    explicit ProgressStore(const support::Clock& clock = support::system_clock(),
                           EventSink& events = event_log_sink());

    PromptProgress update_progress(const std::string& id, const std::string& source,
                                   const std::string& prompt, ProgressStage stage,
                                   const std::string& message,
                                   std::optional<uint32_t> step_index = std::nullopt,
                                   std::optional<uint32_t> step_total = std::nullopt,
                                   std::optional<std::string> step_name = std::nullopt,
                                   std::optional<bool> success = std::nullopt);
    // Back to waiting_for_game with the message, no steps.
    void mark_waiting(const std::string& id, const std::string& source, const std::string& prompt,
                      const std::string& message);
    // "invalid stage" for a stage outside the seven names. A missing prompt or source of a wish
    // the directory knows is taken from it.
    support::Result<PromptProgress> apply_game_update(const ProgressUpdateBody& body);
    std::optional<PromptProgress> latest_progress();
    // The final record: finished or failed with the child-friendly line.
    void finish_progress(const std::string& id, const std::string& source,
                         const std::string& prompt, bool success, const std::string& message);

    void poison_for_test() { latest_.poison(); }

    // Replaces `expected` (null: none) as the directory; the queue's constructor and destructor.
    void exchange_wish_directory(WishDirectory* expected, WishDirectory* directory);

  private:
    const support::Clock& clock_;
    EventSink& events_;
    std::atomic<WishDirectory*> wishes_{nullptr};
    support::PoisonableMutex<std::optional<PromptProgress>> latest_;
};

// The queue's own failure texts, which the line at a wish's end repeats as they are.
inline constexpr const char* kTooBusyText =
    "Dravex stayed too busy. Wait a little, then try your wish again.";
inline constexpr const char* kDisconnectedText =
    "Dravex disconnected. Restart the game and try your wish again.";

// The line a child sees when a wish ends (success or failure message from the mod or the queue).
std::string end_line(bool success, std::string_view message);
// At most 220 characters: longer texts keep 217 and end in "...".
std::string cap_message(std::string_view text);
// A piece exactly "timeout" between characters that are neither alphanumeric nor "_".
bool has_timeout_word(std::string_view text);

// The program's store.
ProgressStore& instance();

}  // namespace prompt_progress
