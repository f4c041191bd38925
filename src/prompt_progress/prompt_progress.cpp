/*
 * Turns each progress report of a wish into a stage event and a kept record, and rewrites closing
 * messages into lines for a child. Reports from the game enter through apply_game_update, which
 * checks the stage name and fills in what is missing, while finish_progress takes an outcome and
 * passes its message through end_line. Both, like mark_waiting, end in update_progress, which
 * stamps the time, calls the sink and then overwrites the single record under the lock that
 * latest_progress also takes.
 */
#include "prompt_progress/prompt_progress.h"

#include <array>

#include "event_log/event_log.h"
#include "support/text.h"
#include "support/time.h"

namespace prompt_progress {

namespace {

struct StageInfo {
    ProgressStage stage;
    std::string_view name;
    std::string_view default_message;
};

// The rows must stay in the order of the ProgressStage enumerators, because info uses the
// enumerator's value as the index. A new stage needs its row at the same position and a larger
// array size.
constexpr std::array<StageInfo, 7> kStages{{
    {ProgressStage::Queued, "queued", "Your idea is in line."},
    {ProgressStage::WaitingForGame, "waiting_for_game", "Waiting for Dravex to pick this up."},
    {ProgressStage::Understanding, "understanding", "Understanding your prompt."},
    {ProgressStage::Planning, "planning", "Planning what should happen."},
    {ProgressStage::Running, "running", "Running it in the game."},
    {ProgressStage::Finished, "finished", "All done!"},
    {ProgressStage::Failed, "failed", "Something went wrong."},
}};

const StageInfo& info(ProgressStage stage) {
    return kStages[static_cast<size_t>(stage)];
}

class EventLogSink : public EventSink {
  public:
    void submitted(const std::string& id, const std::string& source,
                   const std::string& prompt) override {
        event_log::log_submitted(id, source, prompt, id, std::nullopt);
    }
    void stage(const std::string& id, const std::string& source, const std::string& prompt,
               ProgressStage stage, std::optional<bool> success,
               const std::string& message) override {
        // The event is named after the stage table, so Running is logged as "stage_running". The
        // result of the append is dropped, so update_progress goes on to store its record either
        // way.
        auto event =
            event_log::build_event(id, source, prompt, "stage_" + std::string(stage_name(stage)),
                                    success, message, id, std::nullopt, std::nullopt);
        (void)event_log::append_event(event);
    }
    void outcome(const std::string& id, const std::string& source, const std::string& prompt,
                 bool success, const std::string& message,
                 const std::optional<std::string>& script_excerpt,
                 const std::optional<std::string>& call_id) override {
        event_log::log_outcome(id, source, prompt, success, message, script_excerpt, id, call_id);
    }
};

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr cuts at the end of s, so a text shorter than the prefix simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
        if (contains(s, p)) {
            return true;
        }
    }
    return false;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes) {
        if (starts_with(s, p)) {
            return true;
        }
    }
    return false;
}

// The first character in its full upper-case form (one character may become several).
std::string upper_first(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    size_t i = 0;
    // Moves i past one whole character, so the cut cannot split one that takes several bytes.
    support::next_code_point(s, i);
    return support::to_upper(s.substr(0, i)) + std::string(s.substr(i));
}

// The stripped core only decides whether the message is worth showing; the line itself is built
// from the message. "spawned a truck" becomes "All done! Spawned a truck.", while the single word
// "Done." gives the stock line.
std::string success_line(std::string_view message) {
    const std::string kCheckTheGame = "All done! Check the game.";
    std::string core = support::trim(message);
    while (!core.empty() && core.back() == '.') {
        core.pop_back();
    }
    // Trimmed again because "ok ..." has become "ok " by now, and its leftover space would pass
    // for a second word below.
    core = support::trim(core);
    std::string lower_core = support::to_lower(core);
    if (core.empty() || !contains(core, " ") ||
        starts_with_any(lower_core,
                        {"script executed", "immediate script", "timer ", "execution"})) {
        return kCheckTheGame;
    }
    std::string text = "All done! " + upper_first(cap_message(support::trim(message)));
    // The fixed opening means text is never empty here. A message shortened by cap_message already
    // ends in dots and gets no further one.
    char last = text.back();
    if (last != '.' && last != '!' && last != '?') {
        text += '.';
    }
    return text;
}

// The first matching test wins, so the order matters: narrow phrases have to stand before the
// broader ones that contain them. An empty message matches none and gets the general line at the
// end.
std::string failure_line(std::string_view message) {
    // Must come before the "connect" test below, which would also match "disconnected" and blame
    // the app instead of the game.
    if (message == kTooBusyText || message == kDisconnectedText) {
        return std::string(message);
    }
    // Searches use the lower-case copy, so they ignore case. The trimmed original keeps its
    // capitals, both for the case-sensitive prefixes and for text that is shown to the child.
    const std::string lower = support::to_lower(message);
    const std::string_view trimmed = support::trim_view(message);
    if (starts_with(lower, "cancelled by stop")) {
        return "Stopped before it started.";
    }
    if (contains(lower, "stopped by the player")) {
        return "Stopped.";
    }
    constexpr std::string_view kNotPossible = "Not possible in Dravex:";
    if (starts_with(trimmed, kNotPossible)) {
        // Only the reason is shown: "Not possible in Dravex: No boats here." becomes "No boats
        // here."
        return cap_message(support::trim(trimmed.substr(kNotPossible.size())));
    }
    if (contains_any(lower, {"spawnramp", "ramp spawn", "ramp placement"})) {
        return "The jump ramp would not fit there. Try again, or drive to a big open space first.";
    }
    if (contains_any(lower, {"proxy", "connect"})) {
        return "Could not reach the Qwisp app on your PC.";
    }
    if (contains(lower, "rate limit")) {
        return "Too many tries too fast. Wait a minute and try again.";
    }
    if (contains_any(lower, {"could not read the plan", "plan syntax"})) {
        return "The game could not read the plan. Try saying it a different way.";
    }
    if (contains_any(lower, {"grok api", "api response"})) {
        return "The qwisp got mixed up. Try again, or say it a different way.";
    }
    // These openings mark sentences that are shown as they are, up to the length cap. Standing
    // before the timeout tests, they also keep a sentence such as "The trailer move timed out"
    // from being replaced.
    if (starts_with_any(trimmed,
                        {"The trailer ", "The hitch ", "Still hitching ", "A truck or trailer ",
                         "Stopped before the trailer ", "Those vehicles "})) {
        return cap_message(trimmed);
    }
    if (contains(lower, "no_matching_coupler_pair")) {
        return "Those vehicles cannot hitch together. Use a semi truck or a pickup with a tow "
               "hitch for trailers.";
    }
    if (contains(lower, "coupler_offsets_not_ready")) {
        return "The hitch is still getting ready. Wait a moment and try again.";
    }
    if (contains_any(lower, {"coupling_timeout", "hitch_gap_m"})) {
        return "The trailer did not latch on time. Try the wish again.";
    }
    if (contains(lower, "couple_session_busy")) {
        return "Still hitching another trailer. Wait a moment and try again.";
    }
    // Has to precede the next test, since "request timed out" also contains "timed out".
    if (contains(lower, "request timed out")) {
        return "That took a while to think up. Try again \u2014 shorter wishes usually answer "
               "faster.";
    }
    if (contains(lower, "timed out") || has_timeout_word(lower)) {
        return "That wish took too long, so it stopped. Try a smaller one.";
    }
    if (contains_any(lower, {"validation failed", "blocked pattern", "dangerous pattern",
                             "potential infinite loop", "failed to parse"})) {
        return "The plan did not look safe to run. Try simpler words.";
    }
    // The bare word must be the whole message, so "busy road ahead" does not count as the game
    // being busy.
    if (support::trim_view(lower) == "busy" || contains(lower, "is busy with another prompt")) {
        return "Dravex is busy with another prompt.";
    }
    if (contains_any(lower, {"operator non-scene", "grown-up test message"})) {
        return "That looks like a grown-up test message, not a wish for the game. Say what you "
               "want to see in Dravex.";
    }
    return "Something went wrong. Try again or ask a grown-up for help.";
}

}  // namespace

std::string_view stage_name(ProgressStage stage) {
    // The view points at a literal in the table, so it stays valid for the whole run.
    return info(stage).name;
}

std::optional<ProgressStage> parse_stage(std::string_view name) {
    for (const auto& s : kStages) {
        if (s.name == name) {
            return s.stage;
        }
    }
    return std::nullopt;
}

std::string_view default_message(ProgressStage stage) {
    return info(stage).default_message;
}

EventSink& event_log_sink() {
    static EventLogSink sink;
    return sink;
}

// Both are kept as references, so the clock and the sink must outlive the store.
ProgressStore::ProgressStore(const support::Clock& clock, EventSink& events)
    : clock_(clock), events_(events) {}

PromptProgress ProgressStore::update_progress(const std::string& id, const std::string& source,
                                              const std::string& prompt, ProgressStage stage,
                                              const std::string& message,
                                              std::optional<uint32_t> step_index,
                                              std::optional<uint32_t> step_total,
                                              std::optional<std::string> step_name,
                                              std::optional<bool> success) {
    // The fields are filled by position, and the record has prompt before source while the
    // parameters have them the other way round. Both are strings, so swapping them would still
    // compile.
    PromptProgress record{id,
                          prompt,
                          source,
                          stage,
                          message,
                          step_index,
                          step_total,
                          std::move(step_name),
                          support::rfc3339(clock_.utc_now()),
                          success};
    // The event goes first so that the log shows the change even when the store cannot take it.
    events_.stage(id, source, prompt, stage, success, message);
    // When the lock is refused, the earlier record stays in place, though the event is already
    // sent and the caller still gets the new record.
    if (auto latest = latest_.lock()) {
        **latest = record;
    }
    return record;
}

void ProgressStore::mark_waiting(const std::string& id, const std::string& source,
                                 const std::string& prompt, const std::string& message) {
    update_progress(id, source, prompt, ProgressStage::WaitingForGame, message);
}

support::Result<PromptProgress> ProgressStore::apply_game_update(const ProgressUpdateBody& body) {
    auto stage = parse_stage(body.stage);
    if (!stage) {
        return support::err("invalid stage");
    }
    // An empty message counts as a missing one: "planning" with "" shows "Planning what should
    // happen."
    std::string message = body.message && !body.message->empty()
                              ? *body.message
                              : std::string(default_message(*stage));
    std::optional<WishOrigin> origin;
    if (!body.prompt || !body.source) {
        // Takes the queue's lock and releases it before the event and the store below.
        if (WishDirectory* wishes = wishes_.load()) {
            origin = wishes->find_wish(body.id);
        }
    }
    // Each field is settled on its own: the report first, then the wish's origin, then a fixed
    // fallback. For an unknown id with neither field, the source is "game" and the prompt is
    // empty. Unlike the message, an empty string that was sent is kept.
    std::string source = body.source ? *body.source : origin ? origin->source : "game";
    std::string prompt = body.prompt ? *body.prompt : origin ? origin->prompt : "";
    return update_progress(body.id, source, prompt, *stage, message, body.step_index,
                           body.step_total, body.step_name, body.success);
}

void ProgressStore::exchange_wish_directory(WishDirectory* expected, WishDirectory* directory) {
    // Swaps only while the current directory is still the expected one. If queue B has replaced
    // queue A, a late call with A as expected changes nothing, so B stays registered. The caller
    // is not told which case occurred.
    wishes_.compare_exchange_strong(expected, directory);
}

std::optional<PromptProgress> ProgressStore::latest_progress() {
    auto latest = latest_.lock();
    if (!latest) {
        return std::nullopt;
    }
    // The copy is made while the lock is still held, so a concurrent update cannot change it
    // halfway. It is also empty when no record has been written yet.
    return **latest;
}

void ProgressStore::finish_progress(const std::string& id, const std::string& source,
                                    const std::string& prompt, bool success,
                                    const std::string& message) {
    // The rewritten line goes into both the stage event and the record, and the raw message into
    // neither. Passing no steps clears those of the previous record.
    update_progress(id, source, prompt, success ? ProgressStage::Finished : ProgressStage::Failed,
                    end_line(success, message), std::nullopt, std::nullopt, std::nullopt, success);
}

std::string end_line(bool success, std::string_view message) {
    return success ? success_line(message) : failure_line(message);
}

// Lengths count characters, not bytes. A text of 220 stays whole; one of 221 keeps 217 and gains
// three dots, which makes 220 again. The loop cannot run past the end, because more than 220
// characters are known to be there.
std::string cap_message(std::string_view text) {
    if (support::code_point_count(text) <= 220) {
        return std::string(text);
    }
    size_t i = 0;
    for (int n = 0; n < 217; ++n) {
        support::next_code_point(text, i);
    }
    return std::string(text.substr(0, i)) + "...";
}

// Collects letters, digits and underscores into a piece and compares it when another character
// ends it. "error: timeout" matches, but "coupling_timeout" and "timeouts" are each one longer
// piece and do not. Case matters, so failure_line passes its lower-case copy.
bool has_timeout_word(std::string_view text) {
    std::string piece;
    size_t i = 0;
    // The extra round at i == size supplies a made-up space, so a piece that reaches the end of
    // the text is compared too; its ++i then ends the loop.
    while (i <= text.size()) {
        size_t start = i;
        char32_t c = i < text.size() ? support::next_code_point(text, i) : (++i, U' ');
        if (support::is_alphanumeric(c) || c == U'_') {
            piece.append(text.substr(start, i - start));
            continue;
        }
        if (piece == "timeout") {
            return true;
        }
        piece.clear();
    }
    return false;
}

// Built on the first call with the default clock and the event log sink; every caller shares its
// latest record.
ProgressStore& instance() {
    static ProgressStore store;
    return store;
}

}  // namespace prompt_progress
