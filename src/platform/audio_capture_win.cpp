// Capture through WASAPI from the default capture endpoint in shared mode, in the endpoint's own
// mix format (the "default configuration"); formats other than 16-bit integers and 32-bit floats
// are converted to floats here. A system with no capture endpoint has no device, never an abort.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/wave_format.h"
#include "support/barrier.h"
#include "support/thread.h"
#include "support/utf16.h"

namespace platform {
namespace {

const char* const kTarget = "app_lib::voice";

// Half a second of buffer rides out a busy desktop, as on Linux.
constexpr REFERENCE_TIME kBufferDuration = 5'000'000;  // 100 ns units

// The owner of one COM reference: it can be moved but not copied, and releases the object at its
// end.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    // The source is emptied, so the reference is released once.
    ComPtr(ComPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~ComPtr() {
        if (p != nullptr) {
            p->Release();
        }
    }
    // For calls that store a new object here. The pointer must be empty, as a held one would be
    // overwritten without a release.
    T** out() { return &p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct CoFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};

// Common failures get a plain sentence; others get the system's text with the code, such as
// "<text> (0x8007000E)", or the code alone when the system has no text.
std::string hresult_text(HRESULT hr) {
    switch (hr) {
        case AUDCLNT_E_DEVICE_IN_USE:
            return "the microphone is in use by another program";
        case AUDCLNT_E_DEVICE_INVALIDATED:
            return "the microphone was disconnected";
        case AUDCLNT_E_SERVICE_NOT_RUNNING:
            return "the Windows audio service is not running";
        case AUDCLNT_E_UNSUPPORTED_FORMAT:
            return "the microphone does not support its own format";
        case E_ACCESSDENIED:
            return "access to the microphone is denied";
        default:
            break;
    }
    wchar_t* raw = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::string text;
    if (n > 0 && raw != nullptr) {
        text = support::from_wide(std::wstring_view(raw, n));
        // System messages end with a full stop and a line break, which would stand in the way of
        // the code appended below.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '.')) {
            text.pop_back();
        }
    }
    // The buffer was allocated by FormatMessageW; after a failure raw is null, which LocalFree
    // accepts.
    LocalFree(raw);
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return text.empty() ? std::string("Windows audio error ") + code : text + " (" + code + ")";
}

// Threads that never joined an apartment use the process's multithreaded one, which this keeps
// alive: the audio objects are free-threaded, and the main thread may be a window's
// single-threaded apartment.
void keep_multithreaded_apartment() {
    // The cookie is dropped on purpose: the apartment is to last as long as the process, so the
    // usage is counted once and not given back.
    static std::once_flag once;
    std::call_once(once, [] {
        CO_MTA_USAGE_COOKIE cookie{};
        (void)CoIncrementMTAUsage(&cookie);
    });
}

// The layout of a mix format; none for formats that are not PCM or float at all.
std::optional<WaveLayout> layout_of(const WAVEFORMATEX& f) {
    WaveLayout layout;
    layout.channels = f.nChannels;
    layout.container_bits = f.wBitsPerSample;
    layout.valid_bits = f.wBitsPerSample;
    WORD tag = f.wFormatTag;
    // An extensible header has 22 bytes after the plain one. The size is checked before the cast,
    // so a shorter block isn't read past its end.
    if (tag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
        // The sub-formats share one base GUID; its first field is the plain format tag.
        static const GUID kBase = {
            0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
        GUID sub = ext.SubFormat;
        const unsigned long sub_tag = sub.Data1;
        // With the first field cleared, what is left must equal the base. A sub-format whose first
        // field is 3 thus passes and yields tag 3, the one for floats.
        sub.Data1 = 0;
        if (!IsEqualGUID(sub, kBase)) {
            return std::nullopt;
        }
        tag = static_cast<WORD>(sub_tag);
        // The container can be wider than the sample: 24 valid bits in 32. Zero says nothing, and
        // the container's width stays in force.
        if (ext.Samples.wValidBitsPerSample != 0) {
            layout.valid_bits = ext.Samples.wValidBitsPerSample;
        }
    }
    if (tag == WAVE_FORMAT_PCM) {
        layout.encoding = WaveEncoding::Pcm;
    } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        layout.encoding = WaveEncoding::Float;
    } else {
        return std::nullopt;
    }
    return layout;
}

// A running capture: it owns the audio client, both events and the thread that waits on them.
// Blocks go to the callbacks straight from the endpoint's buffer where the format allows it, else
// through i16_ or f32_.
class WasapiStream : public InputStream {
  public:
    // Takes over the ready event and closes it at the end. The stop event is manual-reset, so once
    // set it stays set for whoever looks.
    WasapiStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture, HANDLE ready,
                 WaveLayout layout, InputCallbacks callbacks)
        : client_(std::move(client)),
          capture_(std::move(capture)),
          ready_(ready),
          stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          layout_(layout),
          conversion_(conversion_for(layout)),
          callbacks_(std::move(callbacks)) {}

    ~WasapiStream() override {
        if (thread_.joinable()) {
            // Wakes the thread from its endless wait; a block being handled is finished first.
            SetEvent(stop_);
            thread_.join();
        }
        // Asks started_ and not the thread, since the client may be running although the thread
        // could not be started.
        if (started_) {
            client_->Stop();
        }
        if (stop_ != nullptr) {
            CloseHandle(stop_);
        }
        // Closed last, when the thread has ended and the client has been stopped and no longer
        // signals it.
        CloseHandle(ready_);
    }

    support::Status start() override {
        // The constructor can't return an error, so a stop event that could not be created shows
        // up here.
        if (stop_ == nullptr) {
            return support::err(std::system_category().message(static_cast<int>(GetLastError())));
        }
        if (HRESULT hr = client_->Start(); FAILED(hr)) {
            return support::err(hresult_text(hr));
        }
        // Set before the thread is created, so that a failure there still leads to Stop() in the
        // destructor.
        started_ = true;
        auto started = support::start_thread("audio-capture", [this] { run(); });
        if (!started) {
            return support::err(started.error());
        }
        thread_ = std::move(*started);
        return {};
    }

  private:
    // The capture thread: waits for a filled block or the stop, and hands every block on.
    void run() {
        if (auto cause =
                support::guarded_cause(kTarget, "the capture thread", [&] { wait_and_drain(); })) {
            report("the input stream stopped unexpectedly: " + *cause);
        }
    }

    void wait_and_drain() {
        // The order matters: when both are signalled the wait returns the lower index, so a stop
        // comes before more audio.
        const HANDLE waits[] = {stop_, ready_};
        for (;;) {
            const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            // Index 1 is the ready event; any other result ends the thread.
            if (w != WAIT_OBJECT_0 + 1) {
                return;
            }
            // The ready event resets itself after one wait, and several packets may have gathered
            // by then, so each wake-up empties the endpoint.
            if (!drain()) {
                return;
            }
        }
    }

    // Takes every packet the endpoint holds; false after an error it cannot recover from.
    bool drain() {
        for (;;) {
            UINT32 packet = 0;
            if (HRESULT hr = capture_->GetNextPacketSize(&packet); FAILED(hr)) {
                report(hresult_text(hr));
                return false;
            }
            // Nothing is left; back to waiting for the event.
            if (packet == 0) {
                return true;
            }
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                FAILED(hr)) {
                report(hresult_text(hr));
                return false;
            }
            // The data pointer is valid until ReleaseBuffer(), so the block is handed on before
            // that call, and a callback must copy what it keeps.
            if (frames > 0) {
                deliver(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
            }
            // Each GetBuffer() needs its release, with the same frame count, before the next
            // packet can be fetched.
            if (HRESULT hr = capture_->ReleaseBuffer(frames); FAILED(hr)) {
                report(hresult_text(hr));
                return false;
            }
        }
    }

    // Hands one packet to the callback that matches the conversion, which must be set. The
    // callbacks get frames, the buffers are sized in values: 480 frames of 2 channels are 960.
    void deliver(const BYTE* data, UINT32 frames, bool silent) {
        const size_t values = static_cast<size_t>(frames) * layout_.channels;
        if (conversion_ == WaveConversion::AsI16) {
            if (silent) {
                // For a packet flagged silent the contents of the buffer mean nothing, so zeros
                // are delivered in its place. Dropping it would shorten the recording.
                i16_.assign(values, 0);
                data = reinterpret_cast<const BYTE*>(i16_.data());
            }
            callbacks_.on_i16(reinterpret_cast<const int16_t*>(data), frames);
            return;
        }
        if (silent) {
            f32_.assign(values, 0.0f);
        } else if (conversion_ == WaveConversion::AsF32) {
            // The endpoint's samples are floats already and go out without a copy.
            callbacks_.on_f32(reinterpret_cast<const float*>(data), frames);
            return;
        } else {
            // Other layouts, such as 24-bit integers, are converted value by value into f32_.
            f32_.resize(values);
            wave_to_f32(layout_, data, values, f32_.data());
        }
        callbacks_.on_f32(f32_.data(), frames);
    }

    void report(const std::string& error) {
        if (callbacks_.on_error) {
            (void)support::run_guarded(kTarget, "the capture error callback",
                                       [&] { callbacks_.on_error(error); });
        }
    }

    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    HANDLE ready_;
    HANDLE stop_;
    WaveLayout layout_;
    WaveConversion conversion_;
    InputCallbacks callbacks_;
    // Kept between blocks so that their memory is reused; the capture thread alone touches them.
    std::vector<int16_t> i16_;
    std::vector<float> f32_;
    bool started_ = false;
    support::Thread thread_;
};

// An endpoint, or the text that says why it could not be reached. Each query and each stream
// activates a client of its own, because an audio client can be initialised only once.
class WasapiDevice : public InputDevice {
  public:
    // error: the endpoint exists but could not be reached.
    WasapiDevice(ComPtr<IMMDevice> device, std::string error)
        : device_(std::move(device)), error_(std::move(error)) {}

    support::Result<InputConfig> default_input_config() override {
        QWISP_TRY_ASSIGN(auto client, activate());
        QWISP_TRY_ASSIGN(auto layout, mix_format(client));
        InputConfig config;
        // Neither PCM nor float: reported as a format with a name rather than as an error, and
        // refused when a stream is built.
        if (!layout) {
            config.format = SampleFormat::Other;
            config.format_name = "unknown";
            return config;
        }
        const WaveLayout& format = *layout;
        config.channels = format.channels;
        // rate_ was filled by the mix_format() call above, so it has to be read after it.
        config.sample_rate = rate_;
        switch (conversion_for(format)) {
            case WaveConversion::AsI16:
                config.format = SampleFormat::I16;
                config.format_name = "i16";
                break;
            case WaveConversion::AsF32:
            // Converted formats are announced as f32, since that is what the callback will
            // receive.
            case WaveConversion::ToF32:
                config.format = SampleFormat::F32;
                config.format_name = "f32";
                break;
            case WaveConversion::Unsupported:
                config.format = SampleFormat::Other;
                config.format_name = wave_format_name(format);
                return config;
        }
        if (config.channels == 0 || config.sample_rate == 0) {
            return support::err("the input device reports no usable configuration");
        }
        return config;
    }

    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, InputCallbacks callbacks) override {
        QWISP_TRY_ASSIGN(auto client, activate());
        WAVEFORMATEX* raw = nullptr;
        if (HRESULT hr = client->GetMixFormat(&raw); FAILED(hr)) {
            return support::err(hresult_text(hr));
        }
        // The format block comes from COM's allocator, so it is freed with CoTaskMemFree on every
        // way out.
        std::unique_ptr<WAVEFORMATEX, CoFree> mix(raw);
        auto layout = layout_of(*mix);
        // A missing layout counts as unsupported and is turned away below, which is why the layout
        // can be used without a check later on.
        const auto conversion = layout ? conversion_for(*layout) : WaveConversion::Unsupported;
        const bool wants_i16 = config.format == SampleFormat::I16;
        // The configuration must be the one this endpoint offers now.
        if (config.format == SampleFormat::Other || conversion == WaveConversion::Unsupported ||
            wants_i16 != (conversion == WaveConversion::AsI16) ||
            config.channels != mix->nChannels || config.sample_rate != mix->nSamplesPerSec) {
            // The endpoint's settings can change between the two calls: a configuration read at
            // 44100 Hz no longer fits a mix format of 48000 Hz, and the caller would label the
            // audio with the wrong rate.
            return support::err("the input device's format changed; try again");
        }
        // The buffer is 5,000,000 units of 100 ns, half a second. Shared mode requires the period
        // argument to be 0.
        if (HRESULT hr =
                client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                   kBufferDuration, 0, mix.get(), nullptr);
            FAILED(hr)) {
            return support::err(hresult_text(hr));
        }
        // Resets itself after each wait, so the thread sleeps again until the next signal.
        HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (ready == nullptr) {
            return support::err(std::system_category().message(static_cast<int>(GetLastError())));
        }
        // With event-driven capture the handle must be set after Initialize() and before Start(),
        // or the start fails.
        if (HRESULT hr = client->SetEventHandle(ready); FAILED(hr)) {
            // The event has no owner until the stream takes it, so the error paths from here on
            // close it by hand.
            CloseHandle(ready);
            return support::err(hresult_text(hr));
        }
        ComPtr<IAudioCaptureClient> capture;
        if (HRESULT hr = client->GetService(__uuidof(IAudioCaptureClient),
                                            reinterpret_cast<void**>(capture.out()));
            FAILED(hr)) {
            CloseHandle(ready);
            return support::err(hresult_text(hr));
        }
        return std::unique_ptr<InputStream>(std::make_unique<WasapiStream>(
            std::move(client), std::move(capture), ready, *layout, std::move(callbacks)));
    }

  private:
    support::Result<ComPtr<IAudioClient>> activate() {
        // The error kept from the device search comes out here, at the first use.
        if (!device_) {
            return support::err(error_);
        }
        ComPtr<IAudioClient> client;
        if (HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                           reinterpret_cast<void**>(client.out()));
            FAILED(hr)) {
            return support::err(hresult_text(hr));
        }
        return client;
    }

    // The layout of the endpoint's mix format; none when it is neither PCM nor float.
    support::Result<std::optional<WaveLayout>> mix_format(ComPtr<IAudioClient>& client) {
        WAVEFORMATEX* raw = nullptr;
        if (HRESULT hr = client->GetMixFormat(&raw); FAILED(hr)) {
            return support::err(hresult_text(hr));
        }
        std::unique_ptr<WAVEFORMATEX, CoFree> mix(raw);
        // The layout carries no rate, so it is kept in the object for default_input_config().
        rate_ = mix->nSamplesPerSec;
        return layout_of(*mix);
    }

    ComPtr<IMMDevice> device_;
    // Holds a text when device_ is empty, and is empty otherwise.
    std::string error_;
    uint32_t rate_ = 0;
};

class WasapiCapture : public AudioCapture {
  public:
    std::unique_ptr<InputDevice> default_input_device() override {
        // Has to come before the first COM call, as the calling thread may never have joined an
        // apartment.
        keep_multithreaded_apartment();
        ComPtr<IMMDeviceEnumerator> devices;
        HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator),
                                      reinterpret_cast<void**>(devices.out()));
        if (FAILED(hr)) {
            // A failure isn't the same as having no microphone, so a device is returned that
            // carries the reason to whoever tries to use it.
            return std::make_unique<WasapiDevice>(ComPtr<IMMDevice>{}, hresult_text(hr));
        }
        ComPtr<IMMDevice> device;
        hr = devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.out());
        // The one result that means there is no capture endpoint at all.
        if (hr == E_NOTFOUND) {
            return nullptr;
        }
        if (FAILED(hr)) {
            return std::make_unique<WasapiDevice>(ComPtr<IMMDevice>{}, hresult_text(hr));
        }
        return std::make_unique<WasapiDevice>(std::move(device), std::string());
    }
};

}  // namespace

AudioCapture& default_audio_capture() {
    // Built at the first call; COM is not touched until a device is asked for.
    static WasapiCapture capture;
    return capture;
}

}  // namespace platform
