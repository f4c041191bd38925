#pragma once
// The user's known folders, as the platform names them.
#include <filesystem>
#include <optional>

namespace platform {

enum class KnownFolder { LocalAppData, Documents };

// None when the platform cannot give the folder (on Linux: HOME unset or not absolute).
std::optional<std::filesystem::path> known_folder(KnownFolder which);

// What the system itself answers, never a test's folder.
std::optional<std::filesystem::path> system_known_folder(KnownFolder which);

// Tests only: from now on known_folder answers `folder` (none: the folder is unavailable) for
// `which` instead of asking the system, on every platform alike, until cleared.
void set_known_folder_for_test(KnownFolder which, std::optional<std::filesystem::path> folder);
void clear_known_folder_for_test(KnownFolder which);

}  // namespace platform
