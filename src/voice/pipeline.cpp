/*
 * Turns recorded samples into text with whisper.cpp. transcribe() refuses unusable input,
 * resamples to kTargetRate and passes the audio to the process-wide warm model, which opens and
 * checks the model file, loads it through its descriptor, runs it and joins the segments. The
 * loaded model, the facts that identify it and the use count live in WarmModel::Shared under one
 * mutex, held from the identity check to the end of the run. After a successful run a timer is
 * armed that frees the model if no later run followed. transcribe_with_model() goes round that
 * cache and loads the model for a single call.
 */
#include "voice/pipeline.h"

#include <fcntl.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "event_log/event_log.h"
#include "platform/cpu_count.h"
#include "platform/file_io.h"
#include "platform/uuid.h"
#include "support/app_log.h"
#include "support/barrier.h"
#include "support/runtime.h"
#include "support/text.h"
#include "voice/model.h"

namespace voice::pipeline {
namespace {

const char* const kTarget = "app_lib::voice";
const char* const kContextError = "Failed to create a new whisper context.";

struct ContextDeleter {
    void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
struct StateDeleter {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextDeleter>;
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

// The library's warnings and errors, a refused model's reason among them, go to the application
// log; its narration of every load and run is left out.
void library_log(ggml_log_level level, const char* text, void*) {
    // A continued line keeps the level of the line it continues.
    thread_local ggml_log_level line_level = GGML_LOG_LEVEL_NONE;
    // The level is kept per thread, so pieces from two threads do not mix. A CONT piece after a
    // WARN piece is logged as a warning; one after an INFO piece is dropped with it.
    if (level != GGML_LOG_LEVEL_CONT) {
        line_level = level;
    }
    if (text == nullptr ||
        (line_level != GGML_LOG_LEVEL_WARN && line_level != GGML_LOG_LEVEL_ERROR)) {
        return;
    }
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return;
    }
    support::log(
        line_level == GGML_LOG_LEVEL_ERROR ? support::LogLevel::Error : support::LogLevel::Warn,
        kTarget, line);
}

// The callback is process-wide, so one installation is enough. Callers that arrive during the
// first call wait until it is set, which lets guarded() call this every time.
void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(library_log, nullptr); });
}

std::string full_error_text(int code) {
    switch (code) {
        case 7:
            return "Failed to run the encoder.";
        case 8:
            return "Failed to run the decoder.";
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        default:
            return "Generic whisper error. Varies depending on the function. Error code: " +
                   std::to_string(code);
    }
}

whisper_context_params context_params() {
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = false;
    cparams.gpu_device = 0;
    cparams.dtw_token_timestamps = false;
    return cparams;
}

// A context with its decoding state, freed together.
struct Loaded {
    // Members are destroyed in reverse order, so the state goes before the context it was made
    // from. Keep ctx declared first.
    ContextPtr ctx;
    StatePtr state;
};

// A context from make() with a decoding state; whatever fails, or throws, leaves nothing.
template <class Make>
support::Result<Loaded> load(Make make) {
    // Each pointer is owned as soon as it exists: if the state comes back null or its creation
    // throws, the context is freed on return.
    Loaded loaded;
    // The answer keeps the fixed text; the cause goes to the log.
    if (!support::run_guarded(kTarget, "creating the speech context", [&] {
            loaded.ctx.reset(make());
            if (loaded.ctx) {
                loaded.state.reset(whisper_init_state(loaded.ctx.get()));
            }
        })) {
        return support::err(kContextError);
    }
    if (!loaded.ctx || !loaded.state) {
        return support::err(kContextError);
    }
    return loaded;
}

// Feeds the speech library from an open descriptor, from its first byte, so it reads the bytes
// that were checked even if the name is replaced meanwhile. The library is never given a path,
// which on Windows it would read in the ANSI code page.
support::Result<Loaded> load_descriptor(int fd) {
    struct Reader {
        int fd;
        uint64_t offset = 0;
        bool eof = false;
    } reader{fd};
    whisper_model_loader loader{};
    // The reader lives on this stack frame. That is enough because load() runs the lambda below
    // before it returns.
    loader.context = &reader;
    loader.read = [](void* ctx, void* out, size_t size) -> size_t {
        auto* r = static_cast<Reader*>(ctx);
        auto* bytes = static_cast<char*>(out);
        size_t done = 0;
        // One read may return fewer bytes than asked for, so this goes on until the request is
        // filled or a read gives nothing more.
        while (done < size) {
            const int64_t n = platform::read_at(r->fd, bytes + done, size - done, r->offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A read error is treated like the end of the file, because this callback can report
            // only a byte count and the eof flag.
            if (n <= 0) {
                r->eof = true;
                break;
            }
            done += static_cast<size_t>(n);
            r->offset += static_cast<uint64_t>(n);
        }
        // The library does not look at short reads; give it zeros, never stale memory.
        std::memset(bytes + done, 0, size - done);
        return done;
    };
    // Turns true only after a read came up short, not when the last byte is consumed: taking
    // exactly the final 4 bytes leaves it false, and the next read sets it.
    loader.eof = [](void* ctx) { return static_cast<Reader*>(ctx)->eof; };
    loader.close = [](void*) {};  // the descriptor belongs to the caller
    // The no_state variant creates the context alone; load() adds the one decoding state, and
    // run_full() must therefore use the library's with_state and from_state calls.
    return load([&] { return whisper_init_with_params_no_state(&loader, context_params()); });
}

// Expects samples already at kTargetRate. The segments " Hello there." and " Bye." are trimmed and
// joined as "Hello there. Bye. ", and the last trim drops the final space. One segment with a null
// or invalid text fails the whole run.
support::Result<std::string> run_full(const Loaded& model, const std::vector<float>& samples) {
    // The library takes the sample count as an int, so a larger size would not survive the cast
    // below.
    if (samples.size() > static_cast<size_t>(INT_MAX)) {
        return support::err("audio too long to transcribe");
    }
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = static_cast<int>(speech_threads());
    params.greedy.best_of = 1;
    params.language = "en";
    params.translate = false;
    int rc = whisper_full_with_state(model.ctx.get(), model.state.get(), params, samples.data(),
                                     static_cast<int>(samples.size()));
    if (rc != 0) {
        return support::err(full_error_text(rc));
    }

    std::string joined;
    const int segments = whisper_full_n_segments_from_state(model.state.get());
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(model.state.get(), i);
        if (text == nullptr) {
            return support::err("Whisper returned a null pointer.");
        }
        if (std::string bad = invalid_utf8_text(text); !bad.empty()) {
            return support::err(bad);
        }
        joined += support::trim(text);
        joined += ' ';
    }
    return support::trim(joined);
}

// A throw from the library while it runs is logged by the barrier; its text is the error.
template <class F>
auto guarded(F fn) -> decltype(fn()) {
    route_library_log();
    // Stays empty if fn throws, and is read only when there was no throw. An error that fn returns
    // is an ordinary value here and passes through unchanged.
    std::optional<decltype(fn())> result;
    if (auto cause =
            support::guarded_cause(kTarget, "the speech library", [&] { result.emplace(fn()); })) {
        return support::err(*cause);
    }
    return std::move(*result);
}

}  // namespace

bool voice_stub_enabled() {
    const char* v = std::getenv("DRAVEX_QWISP_VOICE_STUB");
    return v != nullptr && std::string_view(v) == "1";
}

support::Result<std::vector<float>> resample_to_16k(const std::vector<float>& samples,
                                                    uint32_t rate) {
    if (rate == kTargetRate) {
        return samples;
    }
    // Input samples per output sample. Each output takes the input at the rounded-down position,
    // with no averaging: from 48000 to 16000 the step is 3 and outputs 0, 1, 2 take inputs 0, 3,
    // 6; from 8000 the step is 0.5 and each input is used twice.
    const double step = static_cast<double>(rate) / kTargetRate;
    const double count_d = std::floor(static_cast<double>(samples.size()) / step);
    uint64_t count = 0;
    // Converting a double that does not fit into uint64_t is undefined, so such a value is capped
    // first. The literal rounds to 2^64, the first value that does not fit. NaN fails both
    // comparisons and leaves the count at 0.
    if (count_d >= 18446744073709551615.0) {
        count = UINT64_MAX;
    } else if (count_d > 0) {
        count = static_cast<uint64_t>(count_d);
    }
    // Reached when the input is shorter than one step: 2 samples at 48000 give 2 / 3, rounded down
    // to 0.
    if (count == 0) {
        return support::err("audio too short to resample");
    }
    std::vector<float> out;
    out.reserve(count);
    for (uint64_t j = 0; j < count; ++j) {
        const double index = std::floor(static_cast<double>(j) * step);
        out.push_back(index < static_cast<double>(samples.size())
                          ? samples[static_cast<size_t>(index)]
                          : 0.0f);
    }
    return out;
}

support::Result<std::string> transcribe(const std::vector<float>& samples, uint32_t rate) {
    if (samples.empty()) {
        return support::err("no audio captured");
    }
    // Comes after the empty check, so the stub still refuses a recording without samples, but
    // before the rate and model checks, so it needs no model file.
    if (voice_stub_enabled()) {
        return std::string(kStubTranscript);
    }
    // A zero rate would make the resampling step 0 and the output count infinite.
    if (rate == 0) {
        return support::err("invalid sample rate");
    }
    QWISP_TRY_ASSIGN(std::vector<float> audio, resample_to_16k(samples, rate));
    const std::filesystem::path model = model::model_path();
    std::error_code ec;
    // Only looks: nothing is downloaded here, which is ensure_model's work. An error while looking
    // also counts as a missing file, since ec is not examined.
    if (!std::filesystem::is_regular_file(model, ec)) {
        return support::err("whisper model not downloaded yet");
    }
    return warm_model().transcribe(model, model::model_source().sha256, audio);
}

unsigned speech_threads() {
    // A CPU count of 0 still gives one thread.
    return std::clamp(platform::usable_cpus(), 1u, kMaxSpeechThreads);
}

// Checks the layout but not the digest, and frees the model before returning. The samples must
// already be at kTargetRate, as nothing is resampled here.
support::Result<std::string> transcribe_with_model(const std::filesystem::path& model,
                                                   const std::vector<float>& samples_16k) {
    platform::UniqueFd fd(platform::open_file_no_wait(model, O_RDONLY));
    if (!fd.valid()) {
        return support::err(platform::os_error_text(errno));
    }
    // Size, layout and weights are all taken from the same open descriptor, so replacing the file
    // under that name in between does not mix two files.
    auto stamp = platform::file_stamp(fd.get());
    if (!stamp) {
        return support::err(platform::os_error_text(errno));
    }
    QWISP_TRY(model::check_layout(fd.get(), stamp->size));
    return guarded([&]() -> support::Result<std::string> {
        QWISP_TRY_ASSIGN(Loaded loaded, load_descriptor(fd.get()));
        return run_full(loaded, samples_16k);
    });
}

// Kept behind a shared_ptr, apart from WarmModel itself, so that a pending timer can hold a weak
// reference and find out whether the model's owner is gone.
struct WarmModel::Shared {
    Scheduler run_after;
    std::chrono::steady_clock::duration idle_limit;
    std::function<void()> before_load;

    // Held for a whole transcription. Lock order: nothing else is taken under it.
    std::mutex m;
    std::optional<Loaded> loaded;
    // These three describe the loaded model and keep their old values after free_model(), so they
    // mean something only while loaded has a value.
    std::filesystem::path path;
    std::string sha256;
    model::FileIdentity identity;
    // Counts finished transcriptions, failed ones included; loads counts only successful loads.
    uint64_t uses = 0;
    uint64_t loads = 0;

    // Under m.
    void free_model() { loaded.reset(); }

    // The timer armed after a transcription: frees the model if nothing used it since.
    void release_if_idle(uint64_t use) {
        // Never waits for a running transcription. If use 4 armed this timer and use 5 has
        // finished since, 5 is not 4 and the model stays; the timer of use 5 decides next.
        std::unique_lock lock(m, std::try_to_lock);
        if (lock.owns_lock() && uses == use) {
            free_model();
        }
        // A busy model was used since: that transcription armed its own timer.
    }
};

// With an empty run_after no timer is armed, and the model stays until a run fails or another file
// or digest is asked for. before_load may be empty too; it is called with the mutex held, after
// the file was checked and before it is loaded.
WarmModel::WarmModel(Scheduler run_after, std::chrono::steady_clock::duration idle_limit,
                     std::function<void()> before_load)
    : shared_(std::make_shared<Shared>()) {
    shared_->run_after = std::move(run_after);
    shared_->idle_limit = idle_limit;
    shared_->before_load = std::move(before_load);
}

// Timers still pending hold only weak references, so they do nothing once Shared is gone.
WarmModel::~WarmModel() = default;

support::Result<std::string> WarmModel::transcribe(const std::filesystem::path& model,
                                                   std::string_view sha256,
                                                   const std::vector<float>& samples_16k) {
    Shared& s = *shared_;
    // Concurrent calls queue here for the whole load and run, since they would share one decoding
    // state.
    std::unique_lock lock(s.m);
    auto result = guarded([&]() -> support::Result<std::string> {
        // Asked on every call, so a file replaced or changed since the last run is noticed. If the
        // identity cannot be read the model counts as different, and open_checked() gives the
        // error.
        auto on_disk = model::file_identity(model);
        const bool same = s.loaded && s.path == model && s.sha256 == sha256 && on_disk.ok() &&
                          *on_disk == s.identity;
        if (!same) {
            s.free_model();  // the old one goes before the new one is read
            QWISP_TRY_ASSIGN(model::CheckedModel checked, model::open_checked(model, sha256));
            if (s.before_load) {
                s.before_load();
            }
            auto loaded = load_descriptor(checked.fd.get());
            if (!loaded) {
                // Checked and still refused: damaged all the same, so the press fetches it again.
                model::discard_refused(model, checked.identity, loaded.error());
                return support::err(model::kDamagedModelText);
            }
            // Recorded only after a successful load. The identity comes from the checked file, not
            // from on_disk, which may be another file if the name was replaced in between.
            s.loaded.emplace(std::move(*loaded));
            s.path = model;
            s.sha256 = std::string(sha256);
            s.identity = checked.identity;
            ++s.loads;
        }
        return run_full(*s.loaded, samples_16k);
    });
    // Raised after failures too, so each timer armed earlier sees a newer use and leaves the model
    // alone.
    const uint64_t use = ++s.uses;
    // A failed run may leave the library's state half-way: the next recording starts afresh.
    if (!result.ok()) {
        s.free_model();
    } else if (s.loaded && s.run_after) {
        std::weak_ptr<Shared> weak = shared_;
        // The mutex is still held here, so run_after must not call the function on this thread
        // before it returns.
        s.run_after(s.idle_limit, [weak, use] {
            if (auto shared = weak.lock()) {
                shared->release_if_idle(use);
            }
        });
    }
    return result;
}

// Waits for a running transcription to end, as loads() does.
bool WarmModel::loaded() const {
    std::lock_guard lock(shared_->m);
    return shared_->loaded.has_value();
}

uint64_t WarmModel::loads() const {
    std::lock_guard lock(shared_->m);
    return shared_->loads;
}

WarmModel& warm_model() {
    // Never deleted, so no destructor runs at exit while a timer or another thread may still use
    // the model.
    static auto* model = new WarmModel(support::spawn_after);
    return *model;
}

// Returns an empty string for valid text, otherwise a message about the first fault. Index is the
// byte offset of the faulty sequence and Length its count of bad bytes, left out when the text
// ends inside a sequence. The bytes 61 E2 82 give index 1 without a length; 61 E2 82 41 give index
// 1, length 2.
std::string invalid_utf8_text(std::string_view s) {
    auto report = [](size_t index, std::optional<size_t> length) {
        std::string text =
            "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(index);
        if (length) {
            text += ", Length: " + std::to_string(*length);
        }
        return text + ".";
    };
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Width 0 covers stray continuation bytes (80 to BF), C0 and C1, which could only start
        // overlong forms, and F5 upward, which lies past U+10FFFF.
        size_t width = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
        if (width == 0) {
            return report(i, 1);
        }
        // The second byte's range excludes overlong forms, surrogates and code points past
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead == 0xE0) {
            lo = 0xA0;
        } else if (lead == 0xED) {
            hi = 0x9F;
        } else if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;
        }
        if (i + 1 >= s.size()) {
            return report(i, std::nullopt);
        }
        // Length 1 because only the lead byte is at fault: ED A0 80 would be the surrogate U+D800,
        // and A0 is above the limit 9F that ED allows.
        if (byte(i + 1) < lo || byte(i + 1) > hi) {
            return report(i, 1);
        }
        for (size_t k = 2; k < width; ++k) {
            if (i + k >= s.size()) {
                return report(i, std::nullopt);
            }
            if (!continuation(byte(i + k))) {
                return report(i, k);
            }
        }
        i += width;
    }
    return {};
}

// Meant for a finished transcription, as the outcome is logged as a success in every case. Both
// events carry the same new id, which ties them together.
void log_transcript(const std::string& transcript) {
    const std::string id = platform::uuid_v4();
    event_log::log_submitted(id, "voice", transcript, id, std::nullopt);
    event_log::log_outcome(id, "voice", transcript, true, "transcribed", std::nullopt, id,
                            std::nullopt);
}

}  // namespace voice::pipeline
