// Placeholder bodies so that the library links while the module is written.
#include "mod_deploy/archive_sync.h"

namespace mod_deploy {
std::optional<std::filesystem::path> find_mod_archive(const std::filesystem::path&) { return std::nullopt; }
support::Result<ModSyncReport> sync_mod_archive(const std::filesystem::path&) {
    return support::err("Dravex mods folder not found");
}
}  // namespace mod_deploy
