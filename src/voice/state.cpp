/*
 * Keeps two mutex-guarded records, the current voice phase with its message and the last
 * transcript, and turns them into what the page and the game read. State changes funnel through
 * set_state, which raises seq when the phase or message differs; snapshot then reports an outlived
 * phase as idle. Both stores take the time from the clock they were built with. When a lock can't
 * be had, a write is dropped and a read comes back empty. The free functions at the end forward to
 * the process-wide stores.
 */
#include "voice/state.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "support/text.h"

namespace voice::state {
namespace {

using namespace std::chrono_literals;

const char* const kGenericError = "Voice didn't work that time — hold the talk key and try again";

// How long a phase may stand without a new set_state before snapshot() reports idle. The zero for
// Idle has no effect there, because snapshot() tests for Idle first.
std::chrono::seconds phase_limit(VoicePhase phase) {
    switch (phase) {
        case VoicePhase::Listening:
            return 60s;
        case VoicePhase::Processing:
            return 600s;
        case VoicePhase::Error:
            return 8s;
        case VoicePhase::Idle:
            break;
    }
    return 0s;
}

}  // namespace

const char* phase_text(VoicePhase phase) {
    switch (phase) {
        case VoicePhase::Idle:
            return "idle";
        case VoicePhase::Listening:
            return "listening";
        case VoicePhase::Processing:
            return "processing";
        case VoicePhase::Error:
            return "error";
    }
    return "idle";
}

std::string snapshot_to_json(const VoiceStateSnapshot& snapshot) {
    nlohmann::json j = {{"phase", phase_text(snapshot.phase)},
                        {"message", snapshot.message},
                        {"seq", snapshot.seq}};
    // The replace handler turns invalid UTF-8 in the message into U+FFFD; the default handler
    // would throw. The -1 keeps the output on one line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first matching rule wins, so a text naming both the microphone and a model download gets the
// microphone sentence. Matching ignores case.
std::string friendly_error(std::string_view raw) {
    const std::string lower = support::to_lower(raw);
    auto contains = [&](std::string_view needle) {
        return lower.find(needle) != std::string::npos;
    };
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    if (lower.rfind("voice busy", 0) == 0) {
        return "Still working on your last message — wait a moment, then hold to talk again";
    }
    if (lower == "no audio captured" || lower == "empty transcript" || contains("microphone")) {
        return "Microphone is off or blocked: check Windows Settings > Privacy > Microphone";
    }
    if (contains("whisper model not downloaded")) {
        return "Speech model is not ready yet — hold to talk again after download finishes";
    }
    if (contains("model download") || contains("downloaded model failed sha-256")) {
        return "Could not download the speech model: check your internet connection and try again";
    }
    // Handed back in its original case, so that set_error can compare it with its input and tell
    // that no rule matched.
    return std::string(raw);
}

VoiceStateStore::VoiceStateStore(const support::Clock& clock) : clock_(clock) {}

void VoiceStateStore::set_state(VoicePhase phase, std::string message) {
    auto now = clock_.steady_now();
    auto record = state_.lock();
    if (!record) {
        return;
    }
    Record& r = **record;
    // Repeating the same state keeps seq but still renews updated_at. A download going from 41 to
    // 47 percent shows 40 both times: seq stays, and the 600 seconds start over.
    if (r.phase != phase || r.message != message) {
        r.phase = phase;
        r.message = std::move(message);
        ++r.seq;
    }
    r.updated_at = now;
}

void VoiceStateStore::set_listening(std::string_view hotkey) {
    std::string key = support::to_upper(support::trim(hotkey));
    if (key.empty()) {
        key = "F9";
    }
    set_state(VoicePhase::Listening, "Listening… Talk now, then let go of " + key + ".");
}

void VoiceStateStore::set_downloading(uint8_t percent) {
    // Rounds down to tens to limit message changes: 47 gives 40, and 255 is capped to 100.
    int shown = std::min<int>(percent, 100) / 10 * 10;
    set_state(VoicePhase::Processing, "Downloading speech model (" + std::to_string(shown) + "%)…");
}

void VoiceStateStore::set_error(std::string_view raw) {
    std::string friendly = friendly_error(raw);
    // An unchanged text means no rule matched, so the generic sentence replaces the technical one.
    set_state(VoicePhase::Error, friendly == raw ? std::string(kGenericError) : friendly);
}

VoiceStateSnapshot VoiceStateStore::snapshot() {
    auto now = clock_.steady_now();
    auto record = state_.lock();
    if (!record) {
        return {};
    }
    const Record& r = **record;
    // The limit itself counts as expired: an error reads as idle at exactly 8 seconds. seq is
    // passed on unchanged, so expiry alone doesn't raise it.
    if (r.phase == VoicePhase::Idle ||
        (r.updated_at && now - *r.updated_at >= phase_limit(r.phase))) {
        return {VoicePhase::Idle, "", r.seq};
    }
    return {r.phase, r.message, r.seq};
}

VoiceResultStore::VoiceResultStore(const support::Clock& clock) : clock_(clock) {}

void VoiceResultStore::store_result(const std::string& text) {
    // Trimming serves the blank test alone; the text is stored with its spaces.
    if (support::trim(text).empty()) {
        return;
    }
    auto now = clock_.steady_now();
    if (auto slot = slot_.lock()) {
        **slot = Pending{text, now};
    }
}

std::optional<std::string> VoiceResultStore::take_result() {
    auto now = clock_.steady_now();
    auto slot = slot_.lock();
    if (!slot) {
        return std::nullopt;
    }
    // The slot is emptied before the age is checked, so a transcript that is too old is dropped as
    // well, not left for the next call.
    std::optional<Pending> held = std::exchange(**slot, std::nullopt);
    if (!held || now - held->stored_at >= 60s) {
        return std::nullopt;
    }
    return std::move(held->text);
}

void VoiceResultStore::clear_result() {
    if (auto slot = slot_.lock()) {
        **slot = std::nullopt;
    }
}

VoiceStateStore& voice_state() {
    // Built on first use; the language makes that initialisation thread-safe.
    static VoiceStateStore store;
    return store;
}

VoiceResultStore& voice_result() {
    static VoiceResultStore store;
    return store;
}

void set_state(VoicePhase phase, std::string message) {
    voice_state().set_state(phase, std::move(message));
}

void set_listening() {
    // Read before the state lock is taken.
    std::string hotkey = settings::load_preferences().voice_hotkey;
    voice_state().set_listening(hotkey);
}

void set_downloading(uint8_t percent) {
    voice_state().set_downloading(percent);
}
void set_error(std::string_view raw) {
    voice_state().set_error(raw);
}
VoiceStateSnapshot snapshot() {
    return voice_state().snapshot();
}
void store_result(const std::string& text) {
    voice_result().store_result(text);
}
std::optional<std::string> take_result() {
    return voice_result().take_result();
}
void clear_result() {
    voice_result().clear_result();
}

}  // namespace voice::state
