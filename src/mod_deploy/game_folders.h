#pragma once
// Where the game keeps its mods and settings. Every call looks afresh and changes nothing.
#include <filesystem>
#include <optional>

namespace mod_deploy {

// <local application data>/Dravex.
std::optional<std::filesystem::path> local_game_root();
// <Documents>/Dravex.trek.
std::optional<std::filesystem::path> documents_game_root();
// <local game root>/Dravex.trek/current/mods, whether or not it exists.
std::optional<std::filesystem::path> default_mods_dir();
// The mods folder in use: the ini's user folder, then the usual places; may not exist yet.
std::optional<std::filesystem::path> find_mods_dir();
// The game's settings folder; the ini's user folder does not move it.
std::optional<std::filesystem::path> game_settings_dir();

// Links followed; a failure to look counts as neither.
bool is_folder(const std::filesystem::path& p);
// A regular file: reading a pipe or device of that name would block or mislead.
bool is_file(const std::filesystem::path& p);

}  // namespace mod_deploy
