// Placeholder bodies so that the library links while the module is written.
#include "voice/ptt.h"

namespace voice::ptt {
support::Status register_hotkey(shell::AppHandle&) { return support::err("voice input is not built"); }
std::shared_ptr<VoiceControl> make_voice_control(shell::AppHandle&) { return nullptr; }
}  // namespace voice::ptt
