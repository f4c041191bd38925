/*
 * Turns a microphone capture into text and hands that text to the page or the game. A start, from
 * the hot key, the page or the game, opens an input stream on the main thread, and its callbacks
 * fill a shared sample buffer. A stop, or the watchdog at the cap, drops the stream and moves the
 * samples into a job for the run time. The job transcribes and gives back a closure that shows the
 * outcome once the busy flag is clear. A generation counter tells a late watchdog that its capture
 * is over.
 */
#include "voice/ptt.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "prompt_queue/prompt_queue.h"
#include "settings/settings.h"
#include "support/app_log.h"
#include "support/barrier.h"
#include "support/runtime.h"
#include "support/text.h"
#include "voice/model.h"
#include "voice/pipeline.h"

namespace voice::ptt {
namespace {

using state::VoicePhase;

// A quoted JSON string literal. The replace handler turns invalid UTF-8 into U+FFFD, where
// nlohmann's default handler would throw.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_phase(shell::AppHandle& app, const char* phase) {
    app.emit("voice-phase", json_string(phase));
}

// The page gets the friendly wording; the voice state is given the raw text by fail_start and
// report_failure.
void emit_error(shell::AppHandle& app, const std::string& raw) {
    app.emit("voice-error", json_string(state::friendly_error(raw)));
}

// Mixes interleaved frames down to one value each: channel c of frame f is at f * channels + c. A
// 16-bit stereo frame of 16384 and 0 becomes (0.5 + 0) / 2 = 0.25. A block is dropped when the
// buffer lock is refused, or when there are zero channels, which would make the average divide by
// zero.
template <class T>
void append_frames(support::PoisonableMutex<SampleBuffer>& buffer, uint16_t channels, const T* data,
                   size_t frames, float scale) {
    auto guard = buffer.lock();
    if (!guard || channels == 0) {
        return;
    }
    SampleBuffer& buf = **guard;
    // The cap is tested per frame, so a block that crosses it is stored in part and its rest
    // dropped. The cap is 0 until the first start sets it, and nothing is stored before that.
    for (size_t f = 0; f < frames && buf.samples.size() < buf.cap; ++f) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) {
            sum += static_cast<float>(data[f * channels + c]) * scale;
        }
        buf.samples.push_back(sum / static_cast<float>(channels));
    }
}

// Both calls only post work to the main thread, so a good status means the request was accepted,
// not that the microphone opened.
class GameVoiceControl : public VoiceControl {
  public:
    GameVoiceControl(PushToTalk& ptt, shell::AppHandle& app) : ptt_(ptt), app_(app) {}
    support::Status start_from_game(const std::string& source, bool bar_open) override {
        return ptt_.start_from_game(app_, source, bar_open);
    }
    support::Status stop_from_game(const std::string& source) override {
        return ptt_.stop_from_game(app_, source);
    }

  private:
    PushToTalk& ptt_;
    shell::AppHandle& app_;
};

// Matches exact upper-case names, so the caller trims and upper-cases first: " f9 " from the
// preferences arrives here as "F9".
bool accepted_key(const std::string& key) {
    return key == "F8" || key == "F9" || key == "F10" || key == "F12";
}

}  // namespace

void on_samples_i16(support::PoisonableMutex<SampleBuffer>& buffer, uint16_t channels,
                    const int16_t* data, size_t frames) {
    // Maps the 16-bit range to -1.0 up to just under 1.0: -32768 gives exactly -1.0.
    append_frames(buffer, channels, data, frames, 1.0f / 32768.0f);
}

void on_samples_f32(support::PoisonableMutex<SampleBuffer>& buffer, uint16_t channels,
                    const float* data, size_t frames) {
    append_frames(buffer, channels, data, frames, 1.0f);
}

void on_stream_error(const std::string& error) {
    support::log_error(kLogTarget, "audio stream error: " + error);
}

Services default_services() {
    Services s;
    s.audio = &platform::default_audio_capture();
    s.voice_state = &state::voice_state();
    s.voice_result = &state::voice_result();
    s.submit = [](const std::string& text,
                  const std::string& source) -> support::Result<std::string> {
        QWISP_TRY_ASSIGN(auto queued, prompt_queue::instance().submit_prompt(text, source));
        return std::move(queued.id);
    };
    s.run_after = support::spawn_after;
    s.run_task = support::spawn;
    s.ensure_model = [](shell::AppHandle& app) { return model::ensure_model(app); };
    return s;
}

PushToTalk::PushToTalk(Services services)
    : services_(std::move(services)),
      buffer_(std::make_shared<support::PoisonableMutex<SampleBuffer>>()) {}

size_t PushToTalk::recorded_samples() const {
    auto buf = buffer_->lock();
    return buf ? (*buf)->samples.size() : 0;
}

support::Status PushToTalk::register_hotkey(shell::AppHandle& app) {
    const std::string key =
        support::to_upper(support::trim(settings::load_preferences().voice_hotkey));
    if (!accepted_key(key)) {
        return support::err("unsupported hotkey: " + key);
    }
    // The callback keeps this and a reference to app, so both must outlive the registration.
    QWISP_TRY(app.hotkeys().register_key(
        key, [this, &app](shell::KeyState key_state) { hotkey_handler(app, key_state); }));
    std::lock_guard guard(hotkey_m_);
    registered_key_ = key;
    return {};
}

std::optional<std::string> PushToTalk::registered_hotkey() const {
    std::lock_guard guard(hotkey_m_);
    return registered_key_;
}

// Auto-send is read when the key event arrives, not when the posted work runs, so a setting
// changed in between does not affect this release.
void PushToTalk::hotkey_handler(shell::AppHandle& app, shell::KeyState key_state) {
    const bool auto_send = settings::voice_auto_send();
    if (key_state == shell::KeyState::Pressed) {
        app.run_on_main_thread([this, &app] { on_hotkey_pressed(app); });
    } else {
        app.run_on_main_thread([this, &app, auto_send] { on_hotkey_released(app, auto_send); });
    }
}

void PushToTalk::on_hotkey_pressed(shell::AppHandle& app) {
    // A held key repeats its press. Once this hold's capture has ended (the cap) or failed to
    // start, a repeat must not start another: only a press after a release does.
    const bool repeat = std::exchange(hotkey_down_, true);
    if (repeat && !active_stream_) {
        return;
    }
    // A repeat during a running capture gets here too: start succeeds at once without touching the
    // samples, and the page is told "listening" again.
    if (auto started = begin_capture(app); started) {
        emit_phase(app, "listening");
    } else {
        emit_error(app, started.error());
    }
}

void PushToTalk::on_hotkey_released(shell::AppHandle& app, bool auto_send) {
    // Cleared even when the watchdog has already ended the capture and end_capture has nothing to
    // do; otherwise the next press would count as a repeat.
    hotkey_down_ = false;
    end_capture(app, auto_send);
}

// Logs the reason and puts it in the voice state. Telling the page is left to the caller, which
// gets the same text back as the error.
support::Status PushToTalk::fail_start(const std::string& text) {
    support::log_warn(kLogTarget, "push-to-talk could not start: " + text);
    services_.voice_state->set_error(text);
    return support::err(text);
}

support::Status PushToTalk::begin_capture(shell::AppHandle& app) {
    return start(app, false);
}

// Whatever can refuse a start comes before active_stream_ is set, so a failed start leaves no
// capture and arms no watchdog.
support::Status PushToTalk::start(shell::AppHandle& app, bool for_game) {
    if (active_stream_) {
        return {};
    }
    std::lock_guard gate(handover_);
    if (busy_.load()) {
        if (for_game) {
            services_.voice_state->set_error(kBusyText);
        }
        // A refused desktop start leaves the voice state alone, since it still describes the
        // recording being processed.
        return support::err(kBusyText);
    }
    {
        // The scope frees the lock before the stream opens: the sample callbacks take the same
        // lock and would wait on it.
        auto buf = buffer_->lock();
        if (!buf) {
            return fail_start("buffer lock");
        }
        (*buf)->samples.clear();
    }
    auto device = services_.audio->default_input_device();
    if (!device) {
        return fail_start("no microphone found");
    }
    auto config = device->default_input_config();
    if (!config) {
        return fail_start("microphone unavailable: " + config.error());
    }
    {
        auto rate = rate_.lock();
        if (!rate) {
            return fail_start("sample rate lock");
        }
        **rate = config->sample_rate;
    }

    // One value per frame, whatever the channel count: 48000 Hz for 30 s gives 1,440,000 values.
    // Reserving them now keeps push_back from reallocating inside the audio callback.
    const size_t cap = static_cast<size_t>(config->sample_rate) * kRecordingCap.count();
    if (auto buf = buffer_->lock()) {
        (*buf)->cap = cap;
        (*buf)->samples.reserve(cap);
    }
    platform::InputCallbacks callbacks;
    const uint16_t channels = config->channels;
    switch (config->format) {
        case platform::SampleFormat::I16:
            // The callback holds its own share of the buffer and no pointer to this object, so the
            // buffer lives as long as the stream does.
            callbacks.on_i16 = [buffer = buffer_, channels](const int16_t* data, size_t frames) {
                on_samples_i16(*buffer, channels, data, frames);
            };
            break;
        case platform::SampleFormat::F32:
            callbacks.on_f32 = [buffer = buffer_, channels](const float* data, size_t frames) {
                on_samples_f32(*buffer, channels, data, frames);
            };
            break;
        case platform::SampleFormat::Other:
            return fail_start("unsupported microphone format: " + config->format_name);
    }
    callbacks.on_error = on_stream_error;
    auto stream = device->build_input_stream(*config, std::move(callbacks));
    if (!stream) {
        return fail_start("failed to open microphone: " + stream.error());
    }
    if (auto started = (*stream)->start(); !started) {
        // Destroys the stream that would not start, before the failure is reported.
        stream->reset();
        return fail_start(started.error());
    }
    active_stream_ = std::move(*stream);

    // Each new capture begins as a desktop one. begin_game_capture sets these flags only after
    // start has returned, since they would be wiped here.
    from_game_.store(false);
    bar_open_.store(false);
    services_.voice_result->clear_result();
    // The game repeats this text to the child: it must name the key that works now.
    auto key = registered_hotkey();
    services_.voice_state->set_listening(key ? *key : settings::load_preferences().voice_hotkey);

    // The first start takes generation 1 and its stop raises the counter to 2, so a watchdog armed
    // with 1 no longer matches and does nothing, even if a second capture (3) is running.
    const uint64_t generation = ++generation_;
    services_.run_after(kRecordingCap,
                        [this, &app, generation] { recording_watchdog(app, generation); });
    return {};
}

void PushToTalk::end_capture(shell::AppHandle& app, bool auto_send) {
    if (!active_stream_) {
        return;
    }
    active_stream_.reset();
    ++generation_;

    RecordingJob job;
    job.app = &app;
    job.auto_send = auto_send;
    // Moves the samples out with their storage, which is why each start reserves again. If the
    // lock is refused the job stays empty and ends as "no audio captured".
    if (auto buf = buffer_->lock()) {
        job.samples = std::exchange((*buf)->samples, {});
    }
    // Used only when the rate lock is refused; otherwise the device's own rate replaces it.
    job.sample_rate = 16000;
    if (auto rate = rate_.lock()) {
        job.sample_rate = **rate;
    }
    // The guards only clear their flags, they do not set them. Made before the flags go up, they
    // release them on whatever path the job ends.
    job.busy = std::make_unique<BusyRelease>(busy_);
    job.running = std::make_unique<BusyRelease>(processing_);
    busy_.store(true);
    processing_.store(true);
    services_.voice_state->set_state(VoicePhase::Processing, kThinkingText);
    emit_phase(app, "processing");

    // Shared so the task can be copied into the run time; a task that never runs still releases
    // the busy flag when it is dropped.
    auto shared_job = std::make_shared<RecordingJob>(std::move(job));
    try {
        services_.run_task([this, shared_job] { process_recording(std::move(*shared_job)); });
    } catch (const std::exception& e) {
        // The task could not be handed over. Both flags clear when the last share of the job is
        // dropped.
        report_failure(app, e.what());
    }
}

// Only a wrong source is refused here. A capture that then fails to start reaches the game through
// the voice state.
support::Status PushToTalk::start_from_game(shell::AppHandle& app, const std::string& source,
                                            bool bar_open) {
    if (source != "game") {
        return support::err("invalid source");
    }
    app.run_on_main_thread([this, &app, bar_open] { begin_game_capture(app, bar_open); });
    return {};
}

support::Status PushToTalk::stop_from_game(shell::AppHandle& app, const std::string& source) {
    if (source != "game") {
        return support::err("invalid source");
    }
    app.run_on_main_thread([this, &app] { end_game_capture(app); });
    return {};
}

// When a desktop capture is already running, start succeeds at once and the flags set here turn
// that capture into the game's.
void PushToTalk::begin_game_capture(shell::AppHandle& app, bool bar_open) {
    if (auto started = start(app, true); started) {
        from_game_.store(true);
        bar_open_.store(bar_open);
        emit_phase(app, "listening");
    } else {
        emit_error(app, started.error());
    }
}

void PushToTalk::end_game_capture(shell::AppHandle& app) {
    if (!active_stream_ && !busy_.load()) {
        return;
    }
    // While a desktop recording is still being processed, its transcript goes to the game.
    from_game_.store(true);
    // Without a running capture this does nothing, and only the flag above counts. It takes effect
    // if it is set before run_recording reads it after transcribing.
    end_capture(app, false);
}

// The generation is compared here to avoid a needless post, and again in watchdog_stop, since a
// stop may run on the main thread between the two.
void PushToTalk::recording_watchdog(shell::AppHandle& app, uint64_t generation) {
    if (generation_.load() == generation) {
        app.run_on_main_thread([this, &app, generation] { watchdog_stop(app, generation); });
    }
}

void PushToTalk::watchdog_stop(shell::AppHandle& app, uint64_t generation) {
    if (generation_.load() != generation || !active_stream_) {
        return;
    }
    support::log_info(kLogTarget, "push-to-talk hit the " + std::to_string(kRecordingCap.count()) +
                                      "s cap; stopping the mic");
    // No key release brings an auto-send value on this path, so the setting is read now.
    end_capture(app, settings::voice_auto_send());
}

void PushToTalk::report_failure(shell::AppHandle& app, const std::string& raw) {
    services_.voice_state->set_error(raw);
    emit_error(app, raw);
}

void PushToTalk::process_recording(RecordingJob job) {
    // Locals are destroyed in reverse order, so declaring this one first clears processing_ after
    // the gate is released and the closure is gone.
    std::unique_ptr<BusyRelease> running = std::move(job.running);
    std::unique_ptr<BusyRelease> busy = std::move(job.busy);
    shell::AppHandle& app = *job.app;
    std::function<void()> show;
    // What escapes is logged by the barrier; its own text is the failure the page is shown.
    if (auto cause = support::guarded_cause(kLogTarget, "voice processing",
                                            [&] { show = run_recording(job); })) {
        show = [this, &app, text = *cause] { report_failure(app, text); };
    }
    // Taken only after the slow transcription. Clearing busy and showing the outcome under one
    // lock keeps a new start from setting "listening" and then having it overwritten by the old
    // outcome. The mutex is not recursive, so nothing called by show may start a capture on this
    // thread.
    std::lock_guard gate(handover_);
    busy.reset();
    if (auto cause = support::guarded_cause(kLogTarget, "voice processing", show)) {
        report_failure(app, *cause);
    }
}

std::function<void()> PushToTalk::run_recording(RecordingJob& job) {
    shell::AppHandle& app = *job.app;
    // Reports nothing yet: it wraps the text in a closure, so the error appears only once the busy
    // flag is clear.
    auto failure = [this, &app](std::string raw) -> std::function<void()> {
        return [this, &app, raw = std::move(raw)] { report_failure(app, raw); };
    };
    if (job.samples.empty()) {
        return failure("no audio captured");
    }
    // A damaged model is deleted by the check and fetched again like a missing one, once a press.
    bool fetched = false;
    std::string fetch_error;
    // Runs at most once per recording, as fetched records the attempt. On success it puts the
    // processing phase back, in case another was shown meanwhile.
    auto fetch = [&]() -> bool {
        fetched = true;
        auto ready = services_.ensure_model(app);
        if (!ready) {
            fetch_error = ready.error();
            return false;
        }
        services_.voice_state->set_state(VoicePhase::Processing, kThinkingText);
        emit_phase(app, "processing");
        return true;
    };
    // Evaluated left to right: the stub needs no model, and a model already checked is not fetched
    // again.
    if (!pipeline::voice_stub_enabled() && !model::model_checked() && !fetch()) {
        return failure(fetch_error);
    }

    auto transcript = pipeline::transcribe(job.samples, job.sample_rate);
    // One the speech library refused after the check was deleted as damaged.
    if (!transcript && transcript.error() == model::kDamagedModelText && !fetched) {
        // Retries once, for a model that had passed its check earlier. If this recording already
        // fetched it, the damaged-model error is reported instead of looping.
        if (!fetch()) {
            return failure(fetch_error);
        }
        transcript = pipeline::transcribe(job.samples, job.sample_rate);
    }
    // A game start handled meanwhile belongs to the next recording, not this one.
    const bool from_game = from_game_.exchange(false);
    const bool bar_open = bar_open_.exchange(false);
    // Tested after the flags were taken, so a failed game recording does not leave them set.
    if (!transcript) {
        return failure(transcript.error());
    }
    // Trimming serves only this test; the transcript is delivered as it came.
    if (support::trim(*transcript).empty()) {
        return failure("empty transcript");
    }
    pipeline::log_transcript(*transcript);
    return [this, &app, text = std::move(*transcript), from_game, bar_open,
            auto_send = job.auto_send] {
        // Idle comes first: a refused submit in deliver_transcript sets an error, which this would
        // otherwise erase.
        services_.voice_state->set_state(VoicePhase::Idle, "");
        deliver_transcript(app, text, from_game, bar_open, auto_send);
    };
}

// From the game with its bar open, the text is stored for the game to collect; with the bar
// closed, it is queued as a wish. Both force auto_send off so the page does not send it a second
// time. A desktop transcript goes only to the page, with auto_send as given. A refused submit ends
// in an error and no transcript event.
void PushToTalk::deliver_transcript(shell::AppHandle& app, const std::string& transcript,
                                    bool from_game, bool bar_open, bool auto_send) {
    std::optional<std::string> queued_id;
    if (from_game && bar_open) {
        services_.voice_result->store_result(transcript);
        auto_send = false;
    } else if (from_game) {
        auto queued = services_.submit(transcript, "voice");
        if (!queued) {
            report_failure(app, queued.error());
            return;
        }
        queued_id = std::move(*queued);
        auto_send = false;
    }
    nlohmann::ordered_json payload;
    payload["text"] = transcript;
    payload["auto_send"] = auto_send;
    // Already a wish: the page shows it as sent, and its Send must not queue it again.
    if (queued_id) {
        payload["queued"] = true;
        payload["id"] = *queued_id;
    }
    app.emit("voice-transcript-ready",
             payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A function-local static, so the object is built once even if several threads make the first call
// together.
PushToTalk& instance() {
    // Never destroyed: its tasks may still run while the process exits.
    static auto* ptt = new PushToTalk(default_services());
    return *ptt;
}

support::Status register_hotkey(shell::AppHandle& app) {
    return instance().register_hotkey(app);
}

std::optional<std::string> registered_hotkey() {
    return instance().registered_hotkey();
}

support::Status begin_capture(shell::AppHandle& app) {
    return instance().begin_capture(app);
}

void end_capture(shell::AppHandle& app, bool auto_send) {
    instance().end_capture(app, auto_send);
}

support::Status start_from_game(shell::AppHandle& app, const std::string& source, bool bar_open) {
    return instance().start_from_game(app, source, bar_open);
}

support::Status stop_from_game(shell::AppHandle& app, const std::string& source) {
    return instance().stop_from_game(app, source);
}

std::shared_ptr<VoiceControl> make_voice_control(shell::AppHandle& app) {
    return make_voice_control(instance(), app);
}

// The control owns neither ptt nor app; both must outlive each share of the returned pointer.
std::shared_ptr<VoiceControl> make_voice_control(PushToTalk& ptt, shell::AppHandle& app) {
    return std::make_shared<GameVoiceControl>(ptt, app);
}

}  // namespace voice::ptt
