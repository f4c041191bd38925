#pragma once
// From a recording to text: rate conversion, local transcription with whisper.cpp, and the
// transcript's lines in the event log. All of the speech library's calls live in pipeline.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace voice::pipeline {

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr const char* kStubTranscript = "spawn a red sports car";

// DRAVEX_QWISP_VOICE_STUB is exactly "1".
bool voice_stub_enabled();

// Nearest earlier sample, no filtering: "audio too short to resample" when nothing is left.
support::Result<std::vector<float>> resample_to_16k(const std::vector<float>& samples,
                                                    uint32_t rate);

// The transcript, segments trimmed and joined by single spaces; or the error text.
support::Result<std::string> transcribe(const std::vector<float>& samples, uint32_t rate);

// The threads a transcription runs on: one per CPU this process may use (its affinity and its
// control group's quota), at most kMaxSpeechThreads, as whisper.cpp's own default caps them.
inline constexpr unsigned kMaxSpeechThreads = 4;
unsigned speech_threads();

// Runs the model file on 16 kHz samples in a context of its own, loaded and freed in the call.
// Only its layout is checked (voice::model::check_layout), not its digest: only for files the
// caller trusts.
support::Result<std::string> transcribe_with_model(const std::filesystem::path& model,
                                                   const std::vector<float>& samples_16k);

// The speech model kept loaded between recordings: loaded at the first transcription, loaded
// again only when the file on disk changed, and freed after an idle time. One transcription at a
// time runs on it; the others wait.
class WarmModel {
  public:
    using Scheduler =
        std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;
    static constexpr std::chrono::minutes kIdleLimit{10};

    // run_after arms the idle release (the run time's timer in the program). before_load runs
    // between a file's check and its load, where another program could write to it (tests).
    explicit WarmModel(Scheduler run_after,
                       std::chrono::steady_clock::duration idle_limit = kIdleLimit,
                       std::function<void()> before_load = {});
    ~WarmModel();
    WarmModel(const WarmModel&) = delete;
    WarmModel& operator=(const WarmModel&) = delete;

    // Transcribes 16 kHz samples with the model file. A file is loaded only after it passed the
    // digest check (voice::model::open_checked), and from the very descriptor that was checked.
    support::Result<std::string> transcribe(const std::filesystem::path& model,
                                            std::string_view sha256,
                                            const std::vector<float>& samples_16k);
    bool loaded() const;
    uint64_t loads() const;  // models loaded so far

  private:
    // Shared with the idle timers, which may outlive the object.
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The program's warm model: nothing of the speech library exists before its first use. Never
// destroyed, since a transcription may still run on the run time while the process exits.
WarmModel& warm_model();

// The speech library's text for a segment that is not valid UTF-8, or empty when it is valid.
std::string invalid_utf8_text(std::string_view segment);

// Writes the "submitted" and "transcribed" events of a delivered transcript.
void log_transcript(const std::string& transcript);

}  // namespace voice::pipeline
