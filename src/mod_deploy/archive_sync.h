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
};

// resources/sceneWright.zip under the folder, else sceneWright.zip in it, else none.
std::optional<std::filesystem::path> find_mod_archive(const std::filesystem::path& resource_dir);
support::Result<ModSyncReport> sync_mod_archive(const std::filesystem::path& archive);

}  // namespace mod_deploy
