/*
 * Takes in wishes, offers the front one to the game, and reports how each ended to the event sink
 * and the progress store. A submitted wish joins the back of pending, claim_prompt moves it to
 * active, and record_outcome ends it or, on a busy report, puts it back at the front. All of this
 * state sits behind one lock, and the static helpers, sweep and give_up do no locking themselves.
 * There is no timer here: time limits take effect when a call runs sweep, which the reading,
 * claiming and reporting calls do before they look at the queue.
 */
#include "prompt_queue/prompt_queue.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/uuid.h"
#include "support/text.h"

namespace prompt_queue {

namespace {

// Words are compared whole and after lower-casing, so entries here and in the filler list must be
// lower-case, without spaces or punctuation.
constexpr std::array<std::string_view, 7> kStopWords{"stop",   "halt",  "quit",  "cancel",
                                                     "freeze", "abort", "enough"};
// Words that may stand beside a stop word without turning the text into an ordinary wish.
constexpr std::array<std::string_view, 29> kFillerWords{
    "it",     "that",    "this",     "now",      "please",   "pls",    "plz",    "everything",
    "all",    "the",     "car",      "cars",     "them",     "make",   "ok",     "okay",
    "just",   "driving", "spinning", "circling", "drifting", "moving", "donuts", "donut",
    "circle", "circles", "my",       "right",    "away"};

constexpr const char* kLockPoisoned = "queue lock poisoned";
constexpr const char* kCancelledByStop = "Cancelled by stop";
constexpr const char* kBusyRequeueText = "Dravex is still finishing up. Your wish is next in line.";

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

// Punctuation separates words instead of vanishing: "don't" becomes "don t". White space is kept
// as it is, so "stop, now" comes out with two spaces.
std::string normalize_prompt_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        char32_t c = support::next_code_point(text, i);
        if (support::is_alphanumeric(c) || support::is_white_space(c)) {
            // Copies the original bytes of the character, so multi-byte letters pass through
            // without being encoded again.
            out.append(text, start, i - start);
        } else {
            out += ' ';
        }
    }
    return out;
}

// True only if every word is a stop or filler word and at least one is a stop word. "STOP,
// please!" gives the words stop and please and counts; "stop at the bridge" fails on "at"; "please
// now" has no stop word.
bool is_stop_wish(const std::string& trimmed_prompt) {
    const std::string text = normalize_prompt_text(support::to_lower(trimmed_prompt));
    std::vector<std::string> words;
    std::string word;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        if (support::is_white_space(support::next_code_point(text, i))) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is cleared before the next
                // word is collected.
                word.clear();
            }
        } else {
            word.append(text, start, i - start);
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    // Seven words or more are an ordinary wish, even if all of them are in the lists.
    if (words.empty() || words.size() > 6) {
        return false;
    }
    bool has_stop = false;
    for (const auto& w : words) {
        if (one_of(kStopWords, w)) {
            has_stop = true;
        } else if (!one_of(kFillerWords, w)) {
            return false;
        }
    }
    return has_stop;
}

// Success overrides the busy flag. Without the flag the whole message must be the word: " Busy "
// counts, "busy now" does not.
bool is_busy_outcome(bool success, const std::string& message, bool busy_flag) {
    if (success) {
        return false;
    }
    return busy_flag || support::trim(support::to_lower(message)) == "busy";
}

PromptQueue::PromptQueue(const support::Clock& clock, prompt_progress::ProgressStore& progress,
                         game_ready::BridgePoll& bridge, prompt_progress::EventSink& events)
    : clock_(clock), progress_(progress), bridge_(bridge), events_(events) {
    // Hands the store this queue as the directory that answers find_wish. The destructor makes the
    // same call with the arguments swapped, so the store must outlive the queue.
    progress_.exchange_wish_directory(nullptr, this);
}

PromptQueue::~PromptQueue() {
    progress_.exchange_wish_directory(this, nullptr);
}

// The caller holds the lock. The active and pending wishes are searched as well because remember
// may already have dropped the record of a wish that is still waiting.
std::optional<prompt_progress::WishOrigin> PromptQueue::find_locked(const State& s,
                                                                    const std::string& id) {
    if (auto it = s.made.find(id); it != s.made.end()) {
        return it->second;
    }
    auto origin = [](const QueuedPrompt& p) {
        return prompt_progress::WishOrigin{p.prompt, p.source};
    };
    if (s.active && s.active->id == id) {
        return origin(*s.active);
    }
    auto it = std::find_if(s.pending.begin(), s.pending.end(),
                           [&id](const QueuedPrompt& p) { return p.id == id; });
    if (it != s.pending.end()) {
        return origin(*it);
    }
    return std::nullopt;
}

// The caller holds the lock. The oldest records go until both limits hold: the 2001st wish pushes
// out the first. A wish whose texts alone exceed the byte limit pushes out every record, its own
// included.
void PromptQueue::remember(State& s, const QueuedPrompt& wish) {
    auto cost = [](const std::string& id, const prompt_progress::WishOrigin& o) {
        return id.size() + o.prompt.size() + o.source.size();
    };
    prompt_progress::WishOrigin origin{wish.prompt, wish.source};
    s.made_bytes += cost(wish.id, origin);
    s.made.emplace(wish.id, std::move(origin));
    s.made_order.push_back(wish.id);
    while (!s.made_order.empty() &&
           (s.made_order.size() > kRememberedWishes || s.made_bytes > kRememberedWishBytes)) {
        // The result is used unchecked, so made and made_order must hold the same ids, once each.
        // The cost is subtracted before the erase because it is computed from the entry itself.
        auto it = s.made.find(s.made_order.front());
        s.made_bytes -= cost(it->first, it->second);
        s.made.erase(it);
        s.made_order.pop_front();
    }
}

std::optional<prompt_progress::WishOrigin> PromptQueue::find_wish(const std::string& id) {
    auto s = state_.lock();
    if (!s) {
        return std::nullopt;
    }
    return find_locked(**s, id);
}

// A stop wish clears the wishes still waiting and then queues itself; the active wish is not
// touched. With A and B pending, submitting "stop" leaves only the stop wish pending, and A and B
// end as cancelled.
support::Result<QueuedPrompt> PromptQueue::submit_prompt(const std::string& prompt,
                                                         const std::string& source) {
    std::string trimmed = support::trim(prompt);
    if (trimmed.empty()) {
        return support::err("prompt is empty");
    }
    QueuedPrompt wish{platform::uuid_v4(), std::move(trimmed), source};
    // Written before locking, so they stand even when the queue cannot take the wish.
    events_.submitted(wish.id, wish.source, wish.prompt);
    using prompt_progress::ProgressStage;
    progress_.update_progress(wish.id, wish.source, wish.prompt, ProgressStage::Queued,
                              std::string(default_message(ProgressStage::Queued)));
    progress_.update_progress(wish.id, wish.source, wish.prompt, ProgressStage::WaitingForGame,
                              std::string(default_message(ProgressStage::WaitingForGame)));

    const bool stop = is_stop_wish(wish.prompt);
    std::deque<QueuedPrompt> drained;
    {
        auto s = state_.lock();
        if (!s) {
            return support::err(kLockPoisoned);
        }
        if (stop) {
            drained.swap((*s)->pending);
        }
        (*s)->pending.push_back(wish);
        remember(**s, wish);
    }
    // A sweep in between may have removed the entry already, since these ids are no longer
    // pending; erasing a missing key does nothing.
    for (const auto& d : drained) {
        if (auto s = state_.lock()) {
            (*s)->retry.erase(d.id);
        }
    }
    for (const auto& d : drained) {
        events_.outcome(d.id, d.source, d.prompt, false, kCancelledByStop, std::nullopt,
                        std::nullopt);
        progress_.finish_progress(d.id, d.source, d.prompt, false, kCancelledByStop);
    }
    return wish;
}

// Reports a failed end but leaves the state alone, so callers take the wish out of active or
// pending first. It runs with the queue lock held.
void PromptQueue::give_up(const QueuedPrompt& wish, const std::string& text) {
    events_.outcome(wish.id, wish.source, wish.prompt, false, text, std::nullopt, std::nullopt);
    progress_.finish_progress(wish.id, wish.source, wish.prompt, false, text);
}

// The caller holds the lock. It ends an active wish after too long a silence, drops retry entries
// without a wish, then ends waiting wishes whose busy time ran out or whose bridge went stale.
void PromptQueue::sweep(State& s, support::SteadyTime now) {
    // A wish the game took and then lost would otherwise stay active for ever.
    if (s.active) {
        auto age = bridge_.age(now);
        // Without a known age the active wish stays; so does one at exactly 135 s.
        if (age && *age > kActiveSilenceLimit) {
            QueuedPrompt wish = std::move(*s.active);
            s.active.reset();
            s.call_id.reset();
            s.retry.erase(wish.id);
            give_up(wish, kDisconnectedText);
        }
    }
    auto known = [&s](const std::string& id) {
        if (s.active && s.active->id == id) {
            return true;
        }
        return std::any_of(s.pending.begin(), s.pending.end(),
                           [&id](const QueuedPrompt& p) { return p.id == id; });
    };
    std::erase_if(s.retry, [&known](const auto& entry) { return !known(entry.first); });
    if (s.retry.empty()) {
        return;
    }
    auto age = bridge_.age(now);
    const bool stale = age && *age >= kBridgeStale;

    // The ids are copied because the loop below erases from the map it would otherwise be walking.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : s.retry) {
        ids.push_back(id);
    }
    for (const auto& id : ids) {
        const RetryEntry& entry = s.retry.at(id);
        // Callers read the clock before they take the lock, so another thread may have stored a
        // later first_busy_at; such a negative span counts as zero.
        auto elapsed = std::max(now - entry.first_busy_at, game_ready::Duration::zero());
        if (elapsed < kBusyWindow && !stale) {
            continue;
        }
        // The busy window takes precedence: with a stale bridge, 130 s of busy gives the too-busy
        // text and 20 s the disconnected one.
        const std::string text = elapsed >= kBusyWindow ? kTooBusyText : kDisconnectedText;
        s.retry.erase(id);
        auto it = std::find_if(s.pending.begin(), s.pending.end(),
                               [&id](const QueuedPrompt& p) { return p.id == id; });
        if (it == s.pending.end()) {
            // The active wish goes on; a later busy report starts a new window.
            continue;
        }
        QueuedPrompt wish = *it;
        s.pending.erase(it);
        give_up(wish, text);
    }
}

// Looks at the front alone. While it waits out its retry delay, the wishes behind it are not
// offered either, which keeps the order.
std::optional<QueuedPrompt> PromptQueue::visible_front(const State& s, support::SteadyTime now) {
    if (s.pending.empty()) {
        return std::nullopt;
    }
    const QueuedPrompt& front = s.pending.front();
    auto retry = s.retry.find(front.id);
    if (retry != s.retry.end() && now < retry->second.not_before) {
        return std::nullopt;
    }
    return front;
}

// Leaves the wish in the queue, but the sweep may end other wishes on the way.
std::optional<QueuedPrompt> PromptQueue::pending_prompt() {
    const auto now = clock_.steady_now();
    auto s = state_.lock();
    if (!s) {
        return std::nullopt;
    }
    sweep(**s, now);
    return visible_front(**s, now);
}

void PromptQueue::sweep_now() {
    const auto now = clock_.steady_now();
    if (auto s = state_.lock()) {
        sweep(**s, now);
    }
}

// Repeats the checks of pending_prompt under its own lock, so an id seen earlier is refused if a
// stop or a sweep has since removed it. The retry entry stays, which lets the busy window span
// several claims.
std::optional<QueuedPrompt> PromptQueue::claim_prompt(const std::string& id) {
    const auto now = clock_.steady_now();
    auto s = state_.lock();
    if (!s) {
        return std::nullopt;
    }
    State& st = **s;
    sweep(st, now);
    auto front = visible_front(st, now);
    if (!front || front->id != id) {
        return std::nullopt;
    }
    st.pending.pop_front();
    // An earlier active wish is replaced without an outcome; a late report for it can still find
    // its texts in made. Its call id is cleared so that it cannot end up on the new wish's
    // outcome.
    st.active = *front;
    st.call_id.reset();
    using prompt_progress::ProgressStage;
    progress_.update_progress(front->id, front->source, front->prompt, ProgressStage::Understanding,
                              std::string(default_message(ProgressStage::Understanding)));
    return front;
}

// A busy report sends the wish back only if it is the active one; for any other id it is recorded
// as an ordinary failure.
support::Status PromptQueue::record_outcome(const OutcomeBody& body) {
    const auto now = clock_.steady_now();
    std::string source = body.source.value_or("game");
    std::string prompt = body.prompt.value_or("");
    const std::string message = body.message.value_or("");

    if (is_busy_outcome(body.success, message, body.busy)) {
        auto s = state_.lock();
        if (!s) {
            return support::err(kLockPoisoned);
        }
        State& st = **s;
        sweep(st, now);
        if (st.active && st.active->id == body.id) {
            QueuedPrompt wish = std::move(*st.active);
            st.active.reset();
            st.call_id.reset();
            // The first busy time is carried over, so repeated reports share one window. Busy at 0
            // s and again at 3 s keeps 0 s as the start and allows the next claim at 5 s.
            auto retry = st.retry.find(wish.id);
            // The sweep above already dropped an entry of 120 s or more.
            const auto first = retry != st.retry.end() ? retry->second.first_busy_at : now;
            // Checked again here because sweep only ends pending wishes on a stale bridge, and
            // this one was still active.
            auto age = bridge_.age(now);
            if (age && *age >= kBridgeStale) {
                st.retry.erase(wish.id);
                give_up(wish, kDisconnectedText);
            } else {
                st.retry[wish.id] = RetryEntry{first, now + kBusyRetryDelay};
                // Goes to the front, so it stays ahead of wishes submitted while it was active.
                st.pending.push_front(wish);
                progress_.mark_waiting(wish.id, wish.source, wish.prompt, kBusyRequeueText);
            }
            return {};
        }
    }

    std::optional<std::string> call_id;
    {
        auto s = state_.lock();
        if (!s) {
            return support::err(kLockPoisoned);
        }
        State& st = **s;
        sweep(st, now);
        if (auto own = find_locked(st, body.id)) {
            if (!body.source) {
                source = own->source;
            }
            if (!body.prompt) {
                prompt = own->prompt;
            }
        }
        // A late report for a wish that another claim replaced must not end the new active wish or
        // use up its call id.
        if (!st.active || st.active->id == body.id) {
            // Moving from an optional leaves it engaged, hence the reset below.
            call_id = std::move(st.call_id);
            st.active.reset();
            st.call_id.reset();
            st.retry.erase(body.id);
        }
    }
    // Reported after the lock is released, with the call id taken above, if there was one.
    events_.outcome(body.id, source, prompt, body.success, message, body.script_excerpt, call_id);
    progress_.finish_progress(body.id, source, prompt, body.success, message);
    return {};
}

// Does not sweep, so a wish past its silence limit still shows until another call sweeps.
std::optional<std::string> PromptQueue::active_prompt_id() {
    auto s = state_.lock();
    if (!s || !(*s)->active) {
        return std::nullopt;
    }
    return (*s)->active->id;
}

// Has to follow the claim, because claim_prompt clears the call id.
void PromptQueue::set_call_id(const std::string& call_id) {
    if (auto s = state_.lock()) {
        (*s)->call_id = call_id;
    }
}

PromptQueue& instance() {
    static PromptQueue queue(support::system_clock(), prompt_progress::instance(),
                             game_ready::bridge_poll_instance(), prompt_progress::event_log_sink());
    return queue;
}

}  // namespace prompt_queue
