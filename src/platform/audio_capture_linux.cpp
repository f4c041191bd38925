// Capture through ALSA's "default" device. A desktop's sound server (PulseAudio, PipeWire) stands
// behind that name, and a system without it yields an open error, never an abort.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/audio_capture.h"
#include "support/barrier.h"
#include "support/thread.h"

namespace platform {
namespace {

const char* const kTarget = "app_lib::voice";

// ALSA's error handler type is variadic, so the parameter list has to match it exactly even though
// the arguments are ignored.
void silent_alsa(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints to stderr whenever a configured device is missing.
void quiet_alsa() {
    // The handler is global to the process, so it is set once however many devices are asked for,
    // even from several threads at once.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(silent_alsa); });
}

// Takes ALSA's negative return codes as they come; snd_strerror accepts them without a change of
// sign.
std::string alsa_error_text(int e) {
    return snd_strerror(e);
}

struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Every configuration the device offers, restricted to interleaved reads.
support::Result<HwParams> interleaved_space(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* raw = nullptr;
    if (int e = snd_pcm_hw_params_malloc(&raw); e < 0) {
        return support::err(alsa_error_text(e));
    }
    // Owned from here on, so the early returns below free the parameter block.
    HwParams hw(raw);
    // This call fills the block with all the device can do, and each later set call narrows it. A
    // narrowed block can't be widened again, which is why the callers fetch a fresh one for each
    // purpose.
    if (int e = snd_pcm_hw_params_any(pcm, hw.get()); e < 0) {
        return support::err(alsa_error_text(e));
    }
    if (int e = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED); e < 0) {
        return support::err(alsa_error_text(e));
    }
    return hw;
}

// Interleaved frames land here; the callbacks see them where they lie.
struct ReadBuffer {
    // One of the two vectors is sized, by the stream's format; the other stays empty.
    std::vector<int16_t> i16;
    std::vector<float> f32;
};

// A running capture: it owns the PCM handle, the stop event and the thread that reads. The thread
// uses the members without a lock, which works because start() finishes setting them up before the
// thread exists and the destructor joins it before taking them down.
class AlsaStream : public InputStream {
  public:
    AlsaStream(Pcm pcm, InputCallbacks callbacks, SampleFormat format, uint16_t channels,
               snd_pcm_uframes_t period)
        : pcm_(std::move(pcm)), callbacks_(std::move(callbacks)), format_(format), period_(period) {
        // Room for one period of interleaved values: 2400 frames of 2 channels need 4800. A read
        // asks for at most one period, so it can't run past the end.
        const size_t values = static_cast<size_t>(period) * channels;
        if (format_ == SampleFormat::I16) {
            buffer_.i16.resize(values);
        } else {
            buffer_.f32.resize(values);
        }
    }

    ~AlsaStream() override {
        // The thread is joinable only when start() got to its end; after an earlier failure there
        // is nobody to wake.
        if (thread_.joinable()) {
            // The flag and the event are both needed: the flag ends a thread that is busy in
            // read_available(), the event wakes one that sleeps in poll() without a timeout.
            stop_.store(true);
            // An eventfd takes writes of exactly eight bytes, hence the 64-bit type.
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        // Closed after the join, since the thread polls this descriptor until it ends. A start()
        // that failed after creating it also leaves it to be closed here.
        if (stop_fd_ >= 0) {
            ::close(stop_fd_);
        }
        // Stops the device at once and discards unread frames; the handle itself is closed when
        // pcm_ is destroyed.
        snd_pcm_drop(pcm_.get());
    }

    // To be called once per stream. What a failed start leaves behind is released by the
    // destructor.
    support::Status start() override {
        const int count = snd_pcm_poll_descriptors_count(pcm_.get());
        if (count <= 0) {
            // A count of zero carries no error code of its own, so it is reported as an invalid
            // argument.
            return support::err(alsa_error_text(count < 0 ? count : -EINVAL));
        }
        // One entry more than ALSA needs: its descriptors come first and the stop event takes the
        // last place, where the loop looks for it.
        fds_.resize(static_cast<size_t>(count) + 1);
        if (int e = snd_pcm_poll_descriptors(pcm_.get(), fds_.data(), count); e < 0) {
            return support::err(alsa_error_text(e));
        }
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0) {
            return support::err(std::system_category().message(errno));
        }
        fds_.back() = {stop_fd_, POLLIN, 0};
        // Capture has to be started explicitly, because the thread waits in poll() before its
        // first read and an idle device would never wake it.
        if (int e = snd_pcm_start(pcm_.get()); e < 0) {
            return support::err(alsa_error_text(e));
        }
        auto started = support::start_thread("audio-capture", [this] { run(); });
        if (!started) {
            return support::err(started.error());
        }
        thread_ = std::move(*started);
        return {};
    }

  private:
    // The capture thread: waits for audio or the stop, and hands every block on as it comes.
    void run() {
        if (auto cause = support::guarded_cause(kTarget, "the capture thread",
                                                [&] { read_until_stopped(); })) {
            report("the input stream stopped unexpectedly: " + *cause);
        }
    }

    void read_until_stopped() {
        // The stop event is left out of the count, as ALSA must be given just its own descriptors.
        const auto pcm_fds = static_cast<unsigned>(fds_.size() - 1);
        while (!stop_.load()) {
            if (::poll(fds_.data(), fds_.size(), -1) < 0) {
                // A signal interrupted the wait; nothing is wrong with the device.
                if (errno == EINTR) {
                    continue;
                }
                report(std::system_category().message(errno));
                return;
            }
            // Looked at before the audio descriptors, so a stop wins when both are ready.
            if (fds_.back().revents != 0) {
                return;
            }
            unsigned short revents = 0;
            // The raw poll results may not mean what they say, since a plugin can wait on
            // descriptors of another kind. ALSA translates them into the events of the PCM itself.
            if (int e =
                    snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data(), pcm_fds, &revents);
                e < 0) {
                report(alsa_error_text(e));
                return;
            }
            // An error event goes to the reader too: the read then returns the actual code, and an
            // overrun can be recovered from there.
            if ((revents & (POLLIN | POLLERR)) != 0 && !read_available()) {
                return;
            }
        }
    }

    // Reads until the device has nothing more or the stream stops; false after an error it cannot
    // recover from. A device that is never empty (a file) keeps it here until the stop.
    bool read_available() {
        while (!stop_.load()) {
            void* into = format_ == SampleFormat::I16 ? static_cast<void*>(buffer_.i16.data())
                                                      : static_cast<void*>(buffer_.f32.data());
            const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), into, period_);
            // The PCM was opened non-blocking, so an empty device answers with this code instead
            // of waiting. It means going back to poll(), not a failure.
            if (got == -EAGAIN) {
                return true;
            }
            if (got < 0) {
                // An overrun or a suspend: start again and go on with the next block.
                if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0) {
                    // The text is that of the failed read, not of the failed recovery.
                    report(alsa_error_text(static_cast<int>(got)));
                    return false;
                }
                // Recovery leaves the PCM prepared but not running, so without this call the next
                // poll() could wait for audio that never comes.
                snd_pcm_start(pcm_.get());
                continue;
            }
            if (got == 0) {
                return true;
            }
            // May be less than a period; the callback gets the count actually read, in frames and
            // not in values.
            const auto frames = static_cast<size_t>(got);
            if (format_ == SampleFormat::I16) {
                // Called without a test for an empty function: the callback that matches the
                // format must be set. The buffer is overwritten by the next read, so the callback
                // has to copy what it wants to keep.
                callbacks_.on_i16(buffer_.i16.data(), frames);
            } else {
                callbacks_.on_f32(buffer_.f32.data(), frames);
            }
        }
        return true;
    }

    // Runs on the capture thread. Unlike the data callbacks, the error callback may be left empty.
    void report(const std::string& error) {
        if (callbacks_.on_error) {
            (void)support::run_guarded(kTarget, "the capture error callback",
                                       [&] { callbacks_.on_error(error); });
        }
    }

    Pcm pcm_;
    InputCallbacks callbacks_;
    SampleFormat format_;
    snd_pcm_uframes_t period_;
    ReadBuffer buffer_;
    std::vector<pollfd> fds_;
    int stop_fd_ = -1;
    std::atomic<bool> stop_{false};
    support::Thread thread_;
};

// Holds either an open PCM or the code that explains why there is none. Both methods check for the
// handle first, so a busy microphone is reported with its reason when it is used.
class AlsaDevice : public InputDevice {
  public:
    // open_error: the device exists but could not be opened (busy, not permitted).
    AlsaDevice(Pcm pcm, int open_error) : pcm_(std::move(pcm)), open_error_(open_error) {}

    support::Result<InputConfig> default_input_config() override {
        if (!pcm_) {
            return support::err(alsa_error_text(open_error_));
        }
        QWISP_TRY_ASSIGN(HwParams hw, interleaved_space(pcm_.get()));
        InputConfig config;
        // The test returns 0 for a format the device accepts. 16-bit is asked first, so a device
        // that offers both it and floats is used with i16.
        if (snd_pcm_hw_params_test_format(pcm_.get(), hw.get(), SND_PCM_FORMAT_S16) == 0) {
            config.format = SampleFormat::I16;
            config.format_name = "i16";
        } else if (snd_pcm_hw_params_test_format(pcm_.get(), hw.get(), SND_PCM_FORMAT_FLOAT) == 0) {
            config.format = SampleFormat::F32;
            config.format_name = "f32";
        } else {
            // Returned as a success with the rate still 0: the name is there for the error text,
            // and build_input_stream() refuses this format.
            config.format = SampleFormat::Other;
            config.format_name = first_format_name(hw.get());
            return config;
        }
        // Asks for mono and takes the nearest count on offer: a device with 2 to 8 channels ends
        // up with 2. The rate is then chosen among those that remain possible with that count.
        unsigned channels = 1;
        if (int e = snd_pcm_hw_params_set_channels_near(pcm_.get(), hw.get(), &channels); e < 0) {
            return support::err(alsa_error_text(e));
        }
        // Most hardware and every sound server runs at 48 kHz, so nothing resamples on the way.
        unsigned rate = 48000;
        if (int e = snd_pcm_hw_params_set_rate_near(pcm_.get(), hw.get(), &rate, nullptr); e < 0) {
            return support::err(alsa_error_text(e));
        }
        // The upper bound keeps the cast to 16 bits below from cutting the value.
        if (channels == 0 || channels > UINT16_MAX || rate == 0) {
            return support::err("the input device reports no usable configuration");
        }
        config.channels = static_cast<uint16_t>(channels);
        config.sample_rate = rate;
        return config;
    }

    support::Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, InputCallbacks callbacks) override {
        if (!pcm_) {
            return support::err(alsa_error_text(open_error_));
        }
        if (config.format == SampleFormat::Other) {
            return support::err("unsupported sample format " + config.format_name);
        }
        // A fresh space, independent of the one default_input_config() narrowed.
        QWISP_TRY_ASSIGN(HwParams hw, interleaved_space(pcm_.get()));
        snd_pcm_t* pcm = pcm_.get();
        const snd_pcm_format_t format =
            config.format == SampleFormat::I16 ? SND_PCM_FORMAT_S16 : SND_PCM_FORMAT_FLOAT;
        // Half a second of buffer rides out a busy desktop; the blocks come every 50 ms.
        unsigned buffer_us = 500000;
        unsigned period_us = 50000;
        // The list is evaluated from left to right, so all the calls are made before the loop
        // reports the first that failed. snd_pcm_hw_params has to be last, as it installs what the
        // others chose and prepares the PCM. Channels and rate must match exactly, while the two
        // times may be rounded.
        for (int e : {snd_pcm_hw_params_set_format(pcm, hw.get(), format),
                      snd_pcm_hw_params_set_channels(pcm, hw.get(), config.channels),
                      snd_pcm_hw_params_set_rate(pcm, hw.get(), config.sample_rate, 0),
                      snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, nullptr),
                      snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_us, nullptr),
                      snd_pcm_hw_params(pcm, hw.get())}) {
            if (e < 0) {
                return support::err(alsa_error_text(e));
            }
        }
        // The period is read back because the device may have rounded it: 50 ms at 48 kHz would be
        // 2400 frames.
        snd_pcm_uframes_t period = 0;
        if (int e = snd_pcm_hw_params_get_period_size(hw.get(), &period, nullptr); e < 0) {
            return support::err(alsa_error_text(e));
        }
        // A period of zero would give an empty buffer and reads of no frames.
        if (period == 0) {
            return support::err("the input device reports no block size");
        }
        // The PCM moves into the stream, so a device yields one stream; the next one needs a new
        // device from default_input_device().
        return std::unique_ptr<InputStream>(std::make_unique<AlsaStream>(
            std::move(pcm_), std::move(callbacks), config.format, config.channels, period));
    }

  private:
    // Tries the formats in the order of ALSA's numbering. Some numbers in the range are
    // unassigned, hence the check for a missing name.
    std::string first_format_name(snd_pcm_hw_params_t* hw) {
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
            const auto format = static_cast<snd_pcm_format_t>(f);
            if (snd_pcm_hw_params_test_format(pcm_.get(), hw, format) == 0) {
                const char* name = snd_pcm_format_name(format);
                return name != nullptr ? name : "unknown";
            }
        }
        return "none";
    }

    Pcm pcm_;
    // A negative ALSA code, or 0 when pcm_ was opened.
    int open_error_;
};

class AlsaCapture : public AudioCapture {
  public:
    std::unique_ptr<InputDevice> default_input_device() override {
        quiet_alsa();
        snd_pcm_t* raw = nullptr;
        // Non-blocking, so a device held by another program is an error rather than a wait.
        const int e = snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (e >= 0) {
            return std::make_unique<AlsaDevice>(Pcm(raw), 0);
        }
        // These codes say that a device is there but can't be had now. It is returned without a
        // handle, so that the user is told the reason rather than that no microphone exists.
        if (e == -EBUSY || e == -EAGAIN || e == -EACCES || e == -EPERM) {
            return std::make_unique<AlsaDevice>(nullptr, e);
        }
        // Other errors, such as an unknown "default" on a system without sound, count as no
        // device.
        return nullptr;
    }
};

}  // namespace

AudioCapture& default_audio_capture() {
    // Built at the first call; ALSA itself is first used when a device is asked for.
    static AlsaCapture capture;
    return capture;
}

}  // namespace platform
