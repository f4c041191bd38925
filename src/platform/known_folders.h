#pragma once
// The user's known folders, as the platform names them.
#include <filesystem>
#include <optional>

namespace platform {

enum class KnownFolder { LocalAppData, Documents };

// None when the platform cannot give the folder (on Linux: HOME unset or not absolute).
std::optional<std::filesystem::path> known_folder(KnownFolder which);

}  // namespace platform
