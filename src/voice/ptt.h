#pragma once
// Push-to-talk capture: hot key, page button and the game's voice bar.
#include <memory>

#include "shell/app_handle.h"
#include "support/result.h"
#include "voice/control.h"

namespace voice::ptt {

// Registers the push-to-talk key named by the preferences; once per process.
support::Status register_hotkey(shell::AppHandle& app);
// The VoiceControl the loopback server uses to run captures for the game.
std::shared_ptr<VoiceControl> make_voice_control(shell::AppHandle& app);

}  // namespace voice::ptt
