/*
 * Captures the default microphone through PortAudio, whose own thread calls back with the audio.
 * Asking for a device initialises the library, and that session is shared by the device and the
 * streams built from it, so the library is shut down when the last of them is gone. A stream is
 * opened with a heap-allocated context that carries the callbacks; it is started separately, and
 * its destructor stops it before the context is freed. A flag in the context tells a wanted stop
 * from one that has to be reported as an error.
 */
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/audio_capture.h"

namespace platform {
namespace {

void silent_alsa(const char*, int, const char*, int, const char*, ...) {}
void silent_jack(const char*) {}

// PortAudio probes ALSA and JACK on every initialisation, and both print to stderr when there is
// no JACK server or a configured device is missing. libjack is loaded with PortAudio, so its
// printers are found by name rather than linked.
void quiet_audio_libraries() {
    // Both handlers are process-wide, so they are set once, and before the first Pa_Initialize(),
    // which is what triggers the messages.
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(silent_alsa);
        using SetPrinter = void (*)(void (*)(const char*));
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            // A null result means that libjack isn't loaded, and there is nothing to silence.
            if (auto set = reinterpret_cast<SetPrinter>(dlsym(RTLD_DEFAULT, name))) {
                set(silent_jack);
            }
        }
    });
}

std::string pa_error_text(PaError e) {
    std::string text = Pa_GetErrorText(e);
    // This code merely says that the sound system below failed; the useful text is in the host
    // error, which is added when there is one: "<general text>: <host text>".
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0') {
            text += ": ";
            text += info->errorText;
        }
    }
    return text;
}

// One initialisation of PortAudio. Each capture opens its own, so that a microphone plugged in
// after start-up is found at the next press.
class Session {
  public:
    static std::shared_ptr<Session> open() {
        quiet_audio_libraries();
        if (Pa_Initialize() != paNoError) {
            // No Session is made here, so Pa_Terminate() isn't called for an initialisation that
            // failed.
            return nullptr;
        }
        // The constructor is private, which rules out make_shared.
        return std::shared_ptr<Session>(new Session());
    }
    // PortAudio counts its initialisations, so each successful one needs its own Pa_Terminate().
    ~Session() { Pa_Terminate(); }

  private:
    Session() = default;
};

// What the callbacks get as their user pointer. PortAudio keeps the bare address, so the object
// must stay where it is until the stream is closed.
struct StreamContext {
    InputCallbacks callbacks;
    SampleFormat format;
    std::atomic<bool> closing{false};
};

// Runs on PortAudio's thread for each block. The samples are valid during the call only, and the
// callback that matches the format must be set.
int on_input(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    // PortAudio may pass no input for a block; it is skipped and the stream goes on.
    if (input != nullptr) {
        if (ctx->format == SampleFormat::I16) {
            ctx->callbacks.on_i16(static_cast<const int16_t*>(input), frames);
        } else {
            ctx->callbacks.on_f32(static_cast<const float*>(input), frames);
        }
    }
    return paContinue;
}

// PortAudio calls this whenever the stream ends, also after an ordinary Pa_StopStream(), so the
// flag decides whether it is an error.
void on_finished(void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (!ctx->closing.load() && ctx->callbacks.on_error) {
        ctx->callbacks.on_error("the input stream stopped unexpectedly");
    }
}

class PortAudioStream : public InputStream {
  public:
    PortAudioStream(std::shared_ptr<Session> session, PaStream* stream,
                    std::unique_ptr<StreamContext> ctx)
        : session_(std::move(session)), stream_(stream), ctx_(std::move(ctx)) {}

    ~PortAudioStream() override {
        // Set before the stop, or on_finished() would report the shutdown as a failure.
        ctx_->closing.store(true);
        // Returns once the pending buffers are done, so no callback is using the context when the
        // stream is closed and the members are freed.
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
    }

    support::Status start() override {
        PaError e = Pa_StartStream(stream_);
        if (e != paNoError) {
            return support::err(pa_error_text(e));
        }
        return {};
    }

  private:
    // Declared first and so destroyed last: the library stays initialised until the stream is
    // closed and the context freed.
    std::shared_ptr<Session> session_;
    PaStream* stream_;
    std::unique_ptr<StreamContext> ctx_;
};

// A device index has meaning only within the session it came from, so the two are kept together.
class PortAudioDevice : public InputDevice {
  public:
    PortAudioDevice(std::shared_ptr<Session> session, PaDeviceIndex index)
        : session_(std::move(session)), index_(index) {}

    support::Result<InputConfig> default_input_config() override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr || info->maxInputChannels < 1) {
            return support::err("the input device is no longer available");
        }
        // Anything below 1 would become a rate of 0 in the cast to an integer.
        if (info->defaultSampleRate < 1.0) {
            return support::err("the input device reports no sample rate");
        }
        InputConfig config;
        // Plug devices report dozens of channels; a microphone has one or two.
        config.channels = static_cast<uint16_t>(std::clamp(info->maxInputChannels, 1, 2));
        config.sample_rate = static_cast<uint32_t>(info->defaultSampleRate);
        // PortAudio converts whatever the hardware delivers.
        config.format = SampleFormat::F32;
        config.format_name = "f32";
        return config;
    }

    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, InputCallbacks callbacks) override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (info == nullptr) {
            return support::err("the input device is no longer available");
        }
        if (config.format == SampleFormat::Other) {
            return support::err("unsupported sample format " + config.format_name);
        }
        // Zeroed, so the host-specific pointer that isn't set below is null.
        PaStreamParameters params{};
        params.device = index_;
        params.channelCount = config.channels;
        params.sampleFormat = config.format == SampleFormat::I16 ? paInt16 : paFloat32;
        // The high latency of the device gives larger buffers, which matter more for a recording
        // than a short delay.
        params.suggestedLatency = info->defaultHighInputLatency;

        auto ctx = std::make_unique<StreamContext>();
        ctx->callbacks = std::move(callbacks);
        ctx->format = config.format;
        PaStream* stream = nullptr;
        PaError e = Pa_OpenStream(&stream, &params, nullptr, config.sample_rate,
                                  paFramesPerBufferUnspecified, paClipOff, on_input, ctx.get());
        // The context is freed on this return; no stream exists that could still use it.
        if (e != paNoError) {
            return support::err(pa_error_text(e));
        }
        // Has to be set while the stream is stopped, that is between opening and start().
        Pa_SetStreamFinishedCallback(stream, on_finished);
        return std::unique_ptr<InputStream>(
            std::make_unique<PortAudioStream>(session_, stream, std::move(ctx)));
    }

  private:
    std::shared_ptr<Session> session_;
    PaDeviceIndex index_;
};

class PortAudioCapture : public AudioCapture {
  public:
    std::unique_ptr<InputDevice> default_input_device() override {
        auto session = Session::open();
        if (!session) {
            return nullptr;
        }
        PaDeviceIndex index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) {
            // The session goes out of scope here and shuts the library down again.
            return nullptr;
        }
        return std::make_unique<PortAudioDevice>(std::move(session), index);
    }
};

}  // namespace

AudioCapture& default_audio_capture() {
    static PortAudioCapture capture;
    return capture;
}

}  // namespace platform
