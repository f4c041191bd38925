// Placeholder bodies so that the library links while the module is written.
#include "mod_deploy/setup_notice.h"

namespace mod_deploy {
void record_setup_outcome(bool, support::Result<ModSyncReport>) {}
std::optional<std::string> setup_notice() { return std::nullopt; }
}  // namespace mod_deploy
