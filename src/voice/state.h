#pragma once
// What the voice input is doing now (shown to the page and the game), the child-friendly error
// texts, and the one transcript kept for the game's voice bar.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/poisonable_mutex.h"

namespace voice::state {

enum class VoicePhase { Idle, Listening, Processing, Error };

// "idle", "listening", "processing", "error".
const char* phase_text(VoicePhase phase);

struct VoiceStateSnapshot {
    VoicePhase phase = VoicePhase::Idle;
    std::string message;
    uint64_t seq = 0;
    bool operator==(const VoiceStateSnapshot&) const = default;
};

// {"message":…,"phase":…,"seq":…}: compact, keys sorted.
std::string snapshot_to_json(const VoiceStateSnapshot& snapshot);

// The child-friendly sentence for a raw error text, or the raw text when no rule matches.
std::string friendly_error(std::string_view raw);

// The state record behind VOICE_STATE; tests construct their own with a fake clock.
class VoiceStateStore {
  public:
    explicit VoiceStateStore(const support::Clock& clock = support::system_clock());

    void set_state(VoicePhase phase, std::string message);
    // hotkey: the key that listens; trimmed and upper-cased, blank means "F9".
    void set_listening(std::string_view hotkey);
    void set_downloading(uint8_t percent);
    void set_error(std::string_view raw);
    // Reads a stale record as idle, without changing it.
    VoiceStateSnapshot snapshot();

    void poison_for_test() { state_.poison(); }

  private:
    struct Record {
        VoicePhase phase = VoicePhase::Idle;
        std::string message;
        uint64_t seq = 0;
        std::optional<support::SteadyTime> updated_at;
    };
    const support::Clock& clock_;
    support::PoisonableMutex<Record> state_;
};

// The transcript held for the game (VOICE_RESULT): taken at most once, within 60 seconds.
class VoiceResultStore {
  public:
    explicit VoiceResultStore(const support::Clock& clock = support::system_clock());

    void store_result(const std::string& text);  // a blank text keeps an older one
    std::optional<std::string> take_result();
    void clear_result();

    void poison_for_test() { slot_.poison(); }

  private:
    struct Pending {
        std::string text;
        support::SteadyTime stored_at;
    };
    const support::Clock& clock_;
    support::PoisonableMutex<std::optional<Pending>> slot_;
};

// The process-wide instances.
VoiceStateStore& voice_state();
VoiceResultStore& voice_result();

// Operations on the process-wide instances.
void set_state(VoicePhase phase, std::string message);
void set_listening();  // names the key from the preferences
void set_downloading(uint8_t percent);
void set_error(std::string_view raw);
VoiceStateSnapshot snapshot();
void store_result(const std::string& text);
std::optional<std::string> take_result();
void clear_result();

}  // namespace voice::state
