#pragma once
// Copying the shipped mod archive into the game and switching it on.
#include <filesystem>
#include <optional>

#include "support/result.h"

namespace mod_deploy {

struct ModSyncReport {
    bool zip_copied = false;
    bool db_activated = false;
    bool deferred_for_running_game = false;
    // db.json as written switches our mod on (it stays off under a root that is not an object).
    bool db_says_active = false;
    bool operator==(const ModSyncReport&) const = default;
};

inline constexpr const char* kModsFolderNotFound = "Dravex mods folder not found";
inline constexpr const char* kArchiveName = "sceneWright.zip";

// resources/sceneWright.zip under the folder, else sceneWright.zip in it, else none.
std::optional<std::filesystem::path> find_mod_archive(const std::filesystem::path& resource_dir);
// Installs the archive into the mods folder; while the game runs, leaves db.json alone and
// writes the restart flag instead. Logs nothing.
support::Result<ModSyncReport> sync_mod_archive(const std::filesystem::path& archive);

}  // namespace mod_deploy
