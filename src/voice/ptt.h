#pragma once
// Push-to-talk capture: hot key, page button and the game's voice bar; the transcription task that
// runs when a capture stops, and the delivery of its transcript.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "shell/app_handle.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"
#include "voice/control.h"
#include "voice/state.h"

namespace voice::ptt {

inline constexpr auto kRecordingCap = std::chrono::seconds(30);
inline constexpr const char* kBusyText = "voice busy: still working on the last recording";
inline constexpr const char* kThinkingText = "Thinking about what you said…";
inline constexpr const char* kLogTarget = "app_lib::voice::ptt";

// Clears VOICE_BUSY when it goes out of scope, however the transcription task ends or is dropped.
class BusyRelease {
  public:
    explicit BusyRelease(std::atomic<bool>& flag) : flag_(flag) {}
    BusyRelease(const BusyRelease&) = delete;
    BusyRelease& operator=(const BusyRelease&) = delete;
    ~BusyRelease() { flag_.store(false); }

  private:
    std::atomic<bool>& flag_;
};

// What a stop hands to the transcription task.
struct RecordingJob {
    shell::AppHandle* app = nullptr;
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    bool auto_send = false;
    std::unique_ptr<BusyRelease> busy;
    // Cleared last, once the task has let go of everything of the capture's.
    std::unique_ptr<BusyRelease> running;
};

// The samples of the running capture, one value per frame.
struct SampleBuffer {
    std::vector<float> samples;
    // Unpaced devices deliver far faster than real time; a recording never needs more.
    size_t cap = 0;
};
using SharedSampleBuffer = std::shared_ptr<support::PoisonableMutex<SampleBuffer>>;

// Sample callbacks: s / 32768 for 16-bit input; the channels of a frame are averaged.
void on_samples_i16(support::PoisonableMutex<SampleBuffer>& buffer, uint16_t channels,
                    const int16_t* data, size_t frames);
void on_samples_f32(support::PoisonableMutex<SampleBuffer>& buffer, uint16_t channels,
                    const float* data, size_t frames);
void on_stream_error(const std::string& error);

// What the capture needs from the rest of the program; tests substitute their own.
struct Services {
    platform::AudioCapture* audio = nullptr;
    state::VoiceStateStore* voice_state = nullptr;
    state::VoiceResultStore* voice_result = nullptr;
    // Queues a transcript as a wish with the given source; gives the wish's id.
    std::function<support::Result<std::string>(const std::string& text, const std::string& source)>
        submit;
    // Runs fn on the run time after the delay (the watchdog's sleep).
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> run_after;
    // Runs fn on the run time (the transcription task).
    std::function<void(std::function<void()>)> run_task;
    // Makes sure the speech model is present, downloading it when needed.
    std::function<support::Result<std::filesystem::path>(shell::AppHandle&)> ensure_model;
};

// The program's services.
Services default_services();

// The capture state of the process: ACTIVE_STREAM (touched on the main thread only),
// SAMPLE_BUFFER, SAMPLE_RATE, VOICE_BUSY, FROM_GAME, BAR_OPEN and CAPTURE_GENERATION. The object
// must outlive the tasks it spawns; the program's instance lives for the whole process.
class PushToTalk {
  public:
    explicit PushToTalk(Services services);
    PushToTalk(const PushToTalk&) = delete;
    PushToTalk& operator=(const PushToTalk&) = delete;

    // Main thread, once: the key named by the preferences ("F8", "F9", "F10" or "F12").
    support::Status register_hotkey(shell::AppHandle& app);
    // The key registered by register_hotkey, none before or when it failed. A key saved later
    // works only from the next start, so this, not the preferences, is the key that listens.
    std::optional<std::string> registered_hotkey() const;
    // The hot-key service's callback: reads auto-send, then posts the press or release.
    void hotkey_handler(shell::AppHandle& app, shell::KeyState key_state);
    // A repeat of the held key starts nothing once the capture of this hold has ended.
    void on_hotkey_pressed(shell::AppHandle& app);
    void on_hotkey_released(shell::AppHandle& app, bool auto_send);

    // Main thread. Succeeds at once while a capture runs.
    support::Status begin_capture(shell::AppHandle& app);
    // Main thread. Does nothing when no capture runs.
    void end_capture(shell::AppHandle& app, bool auto_send);

    // Any thread: post the capture work to the main thread; "invalid source" unless "game".
    support::Status start_from_game(shell::AppHandle& app, const std::string& source,
                                    bool bar_open);
    support::Status stop_from_game(shell::AppHandle& app, const std::string& source);
    void begin_game_capture(shell::AppHandle& app, bool bar_open);
    void end_game_capture(shell::AppHandle& app);

    // Armed at every start; stops the capture it was armed for after the cap.
    void recording_watchdog(shell::AppHandle& app, uint64_t generation);
    void watchdog_stop(shell::AppHandle& app, uint64_t generation);

    // The transcription task of one stopped capture.
    void process_recording(RecordingJob job);
    void deliver_transcript(shell::AppHandle& app, const std::string& transcript, bool from_game,
                            bool bar_open, bool auto_send);

    bool capturing() const { return active_stream_ != nullptr; }  // main thread
    bool busy() const { return busy_.load(); }
    // A transcription task has not ended yet (its outcome may still be on its way).
    bool processing() const { return processing_.load(); }
    uint64_t generation() const { return generation_.load(); }
    size_t recorded_samples() const;

    void poison_buffer_for_test() { buffer_->poison(); }
    void poison_rate_for_test() { rate_.poison(); }

  private:
    // for_game: a refusal goes into the voice state too, the only thing the game sees of it.
    support::Status start(shell::AppHandle& app, bool for_game);
    support::Status fail_start(const std::string& text);
    void report_failure(shell::AppHandle& app, const std::string& raw);
    // The work of the task; gives back what is to be shown once VOICE_BUSY is clear.
    std::function<void()> run_recording(RecordingJob& job);

    Services services_;
    std::unique_ptr<platform::InputStream> active_stream_;
    bool hotkey_down_ = false;  // main thread: pressed and not yet released
    SharedSampleBuffer buffer_;
    support::PoisonableMutex<uint32_t> rate_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> processing_{false};
    std::atomic<bool> from_game_{false};
    std::atomic<bool> bar_open_{false};
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex hotkey_m_;
    std::optional<std::string> registered_key_;
    // Held by a start from its VOICE_BUSY check on, and by the end of a transcription task while
    // it clears VOICE_BUSY and shows its outcome: a start that follows what the game or the page
    // saw of that outcome is never refused as busy.
    std::mutex handover_;
};

// The program's instance, created on first use and never destroyed.
PushToTalk& instance();

// Operations on the program's instance.
support::Status register_hotkey(shell::AppHandle& app);
std::optional<std::string> registered_hotkey();
support::Status begin_capture(shell::AppHandle& app);     // the command voice_ptt_begin
void end_capture(shell::AppHandle& app, bool auto_send);  // the command voice_ptt_end
support::Status start_from_game(shell::AppHandle& app, const std::string& source, bool bar_open);
support::Status stop_from_game(shell::AppHandle& app, const std::string& source);

// The VoiceControl the loopback server uses to run captures for the game.
std::shared_ptr<VoiceControl> make_voice_control(shell::AppHandle& app);
std::shared_ptr<VoiceControl> make_voice_control(PushToTalk& ptt, shell::AppHandle& app);

}  // namespace voice::ptt
