#pragma once

namespace mod_deploy {
// The version of the mod archive this build installs; the in-game mod reports the same text in
// its heartbeat once it runs this archive.
inline constexpr const char* MOD_ARCHIVE_VERSION = "0.5.1";
}  // namespace mod_deploy
