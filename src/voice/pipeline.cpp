#include "voice/pipeline.h"

#include <whisper.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "event_log.h"
#include "support/text.h"
#include "support/uuid.h"
#include "voice/model.h"

namespace voice::pipeline {
namespace {

const char* const kContextError = "Failed to create a new whisper context.";

struct ContextDeleter {
    void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
struct StateDeleter {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextDeleter>;
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

void silent_log(ggml_log_level, const char*, void*) {}

// The library narrates every load and run on stderr.
void quiet_library() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(silent_log, nullptr); });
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

support::Result<std::string> run_model(const std::filesystem::path& model,
                                       const std::vector<float>& samples) {
    if (samples.size() > static_cast<size_t>(INT_MAX)) {
        return support::err("audio too long to transcribe");
    }
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = false;
    cparams.gpu_device = 0;
    cparams.dtw_token_timestamps = false;
    ContextPtr ctx;
    StatePtr state;
    try {
        ctx.reset(whisper_init_from_file_with_params_no_state(model.c_str(), cparams));
        if (ctx) {
            state.reset(whisper_init_state(ctx.get()));
        }
    } catch (const std::exception&) {
        return support::err(kContextError);
    }
    if (!ctx || !state) {
        return support::err(kContextError);
    }

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.language = "en";
    params.translate = false;
    int rc = whisper_full_with_state(ctx.get(), state.get(), params, samples.data(),
                                     static_cast<int>(samples.size()));
    if (rc != 0) {
        return support::err(full_error_text(rc));
    }

    std::string joined;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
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
    const double step = static_cast<double>(rate) / kTargetRate;
    const double count_d = std::floor(static_cast<double>(samples.size()) / step);
    uint64_t count = 0;
    if (count_d >= 18446744073709551615.0) {
        count = UINT64_MAX;
    } else if (count_d > 0) {
        count = static_cast<uint64_t>(count_d);
    }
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
    if (voice_stub_enabled()) {
        return std::string(kStubTranscript);
    }
    if (rate == 0) {
        return support::err("invalid sample rate");
    }
    QWISP_TRY_ASSIGN(std::vector<float> audio, resample_to_16k(samples, rate));
    const std::filesystem::path model = model::model_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model, ec)) {
        return support::err("whisper model not downloaded yet");
    }
    return transcribe_with_model(model, audio);
}

support::Result<std::string> transcribe_with_model(const std::filesystem::path& model,
                                                   const std::vector<float>& samples_16k) {
    quiet_library();
    try {
        return run_model(model, samples_16k);
    } catch (const std::exception& e) {
        return support::err(e.what());
    } catch (...) {
        return support::err("the speech library failed");
    }
}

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

void log_transcript(const std::string& transcript) {
    const std::string id = support::uuid_v4();
    log_upload::log_submitted(id, "voice", transcript, id, std::nullopt);
    log_upload::log_outcome(id, "voice", transcript, true, "transcribed", std::nullopt, id,
                            std::nullopt);
}

}  // namespace voice::pipeline
