// Placeholder body so that the library links while the module is written.
#include "loopback.h"

namespace loopback {
LoopbackShutdownSender start_loopback_server(std::shared_ptr<voice::VoiceControl>) { return {}; }
}  // namespace loopback
