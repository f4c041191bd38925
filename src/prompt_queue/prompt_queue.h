#pragma once
// The queue of wishes waiting for the in-game mod, the one wish it works on, and busy retries.
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_ready/game_ready.h"
#include "prompt_progress/prompt_progress.h"
#include "support/clock.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace prompt_queue {

struct QueuedPrompt {
    std::string id;  // UUID v4, lower-case
    std::string prompt;
    std::string source;
    bool operator==(const QueuedPrompt&) const = default;
};

// {id, prompt, source}: nlohmann::json sorts the keys (the loopback replies),
// nlohmann::ordered_json keeps this order (the page).
template <class Json>
void to_json(Json& j, const QueuedPrompt& p) {
    j = Json{{"id", p.id}, {"prompt", p.prompt}, {"source", p.source}};
}

// The mod's report of how a claimed wish ended, as the loopback route read it.
struct OutcomeBody {
    std::string id;
    bool success = false;
    std::optional<std::string> message{};
    std::optional<std::string> prompt{};
    std::optional<std::string> source{};  // none counts as "game"
    std::optional<std::string> script_excerpt{};
    bool busy = false;
};

inline constexpr auto kBusyWindow = std::chrono::seconds(120);
inline constexpr auto kBusyRetryDelay = std::chrono::seconds(2);
inline constexpr auto kBridgeStale = std::chrono::seconds(15);
// Readiness's contact limit while a wish is active: a longer silence ends the active wish.
inline constexpr auto kActiveSilenceLimit = std::chrono::seconds(135);
// What is kept of wishes for late reports: the last ones submitted, within a size for their texts.
// A wish still waiting or active is always known.
inline constexpr size_t kRememberedWishes = 2000;
inline constexpr size_t kRememberedWishBytes = 4 * 1024 * 1024;

// Written once beside the progress, which repeats them.
using prompt_progress::kDisconnectedText;
using prompt_progress::kTooBusyText;

bool is_stop_wish(const std::string& trimmed_prompt);
// Every character that is neither alphanumeric nor white space becomes one space.
std::string normalize_prompt_text(const std::string& text);
bool is_busy_outcome(bool success, const std::string& message, bool busy_flag);

// A queue answers its progress store's questions about the wishes it made.
class PromptQueue : public prompt_progress::WishDirectory {
  public:
    PromptQueue(const support::Clock& clock, prompt_progress::ProgressStore& progress,
                game_ready::BridgePoll& bridge, prompt_progress::EventSink& events);
    ~PromptQueue() override;
    PromptQueue(const PromptQueue&) = delete;
    PromptQueue& operator=(const PromptQueue&) = delete;

    // "prompt is empty" or "queue lock poisoned".
    support::Result<QueuedPrompt> submit_prompt(const std::string& prompt,
                                                const std::string& source);
    // The wish a claim would take now.
    std::optional<QueuedPrompt> pending_prompt();
    void sweep_now();
    // Only the visible front wish can be claimed.
    std::optional<QueuedPrompt> claim_prompt(const std::string& id);
    // "queue lock poisoned" is the only failure. A missing prompt or source of a wish this queue
    // made is taken from its own record.
    support::Status record_outcome(const OutcomeBody& body);
    std::optional<std::string> active_prompt_id();
    void set_call_id(const std::string& call_id);
    // Any wish this queue made, whatever became of it.
    std::optional<prompt_progress::WishOrigin> find_wish(const std::string& id) override;

    void poison_for_test() { state_.poison(); }

  private:
    struct RetryEntry {
        support::SteadyTime first_busy_at;
        support::SteadyTime not_before;
    };
    struct State {
        std::deque<QueuedPrompt> pending;
        std::optional<QueuedPrompt> active;
        std::optional<std::string> call_id;
        std::map<std::string, RetryEntry> retry;
        // Recent wishes by id, oldest first in made_order: a report may come after its wish
        // ended or was replaced by another claim.
        std::unordered_map<std::string, prompt_progress::WishOrigin> made;
        std::deque<std::string> made_order;
        size_t made_bytes = 0;
    };

    static std::optional<prompt_progress::WishOrigin> find_locked(const State& s,
                                                                  const std::string& id);
    static void remember(State& s, const QueuedPrompt& wish);
    void sweep(State& s, support::SteadyTime now);
    static std::optional<QueuedPrompt> visible_front(const State& s, support::SteadyTime now);
    void give_up(const QueuedPrompt& wish, const std::string& text);

    const support::Clock& clock_;
    prompt_progress::ProgressStore& progress_;
    game_ready::BridgePoll& bridge_;
    prompt_progress::EventSink& events_;
    support::PoisonableMutex<State> state_;
};

// The program's queue.
PromptQueue& instance();

}  // namespace prompt_queue
