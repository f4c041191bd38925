#pragma once
// From a recording to text: rate conversion, local transcription with whisper.cpp, and the
// transcript's lines in the event log. All of the speech library's calls live in pipeline.cpp.
#include <cstdint>
#include <filesystem>
#include <string>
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

// Runs the model file on 16 kHz samples; a fresh context per call, nothing cached.
support::Result<std::string> transcribe_with_model(const std::filesystem::path& model,
                                                   const std::vector<float>& samples_16k);

// The speech library's text for a segment that is not valid UTF-8, or empty when it is valid.
std::string invalid_utf8_text(std::string_view segment);

// Writes the "submitted" and "transcribed" events of a delivered transcript.
void log_transcript(const std::string& transcript);

}  // namespace voice::pipeline
