#pragma once
// The handle through which the loopback server starts and stops a capture for the game.
#include <string>

#include "support/result.h"

namespace voice {

class VoiceControl {
public:
    virtual ~VoiceControl() = default;
    virtual support::Status start_from_game(const std::string& source, bool bar_open) = 0;
    virtual support::Status stop_from_game(const std::string& source) = 0;
};

}  // namespace voice
