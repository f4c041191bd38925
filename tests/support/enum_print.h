#pragma once
// The enums that tests compare, printed by name when a comparison fails (gtest finds PrintTo in
// each enum's own namespace).
#include <ostream>

#include "game_ready/game_ready.h"
#include "log_upload/state.h"
#include "prompt_progress/prompt_progress.h"
#include "support/http_client.h"
#include "support/json_reader.h"
#include "voice/state.h"

namespace log_upload {
inline void PrintTo(LogUploadState state, std::ostream* os) {
    *os << state_name(state);
}
}  // namespace log_upload

namespace voice::state {
inline void PrintTo(VoicePhase phase, std::ostream* os) {
    *os << phase_text(phase);
}
}  // namespace voice::state

namespace game_ready {
inline void PrintTo(ReadyPhase phase, std::ostream* os) {
    *os << phase_name(phase);
}
}  // namespace game_ready

namespace prompt_progress {
inline void PrintTo(ProgressStage stage, std::ostream* os) {
    *os << stage_name(stage);
}
}  // namespace prompt_progress

namespace support {
inline void PrintTo(HttpFailure failure, std::ostream* os) {
    switch (failure) {
        case HttpFailure::None:
            *os << "None";
            return;
        case HttpFailure::Timeout:
            *os << "Timeout";
            return;
        case HttpFailure::Other:
            *os << "Other";
            return;
    }
    *os << "HttpFailure(" << static_cast<int>(failure) << ")";
}
}  // namespace support

namespace support::json {
inline void PrintTo(Kind kind, std::ostream* os) {
    constexpr const char* kNames[] = {"Null",   "Bool",  "Integer", "Float",
                                      "String", "Array", "Object"};
    const auto i = static_cast<size_t>(kind);
    if (i < std::size(kNames)) {
        *os << kNames[i];
    } else {
        *os << "Kind(" << i << ")";
    }
}
}  // namespace support::json
