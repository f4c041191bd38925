#pragma once
// The restart flag left when a new mod archive was installed while the game ran, and the notice
// it keeps on the page until the game has loaded the new archive.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "game_ready/game_ready.h"
#include "support/clock.h"
#include "support/result.h"

namespace mod_deploy {

inline constexpr const char* kRestartNotice = "Restart Dravex to finish installing";

struct RestartFlag {
    uint64_t synced_at_ms = 0;
    std::string mod_version;  // empty for a flag that was not ours to parse
    bool operator==(const RestartFlag&) const = default;
};

// The one-line file form: {"synced_at_ms":N,"mod_version":"..."} and a line feed.
std::string restart_flag_text(const RestartFlag& flag);

// The flag file at one path.
class RestartFlagFile {
  public:
    explicit RestartFlagFile(std::filesystem::path path,
                             const support::Clock& clock = support::system_clock())
        : path_(std::move(path)), clock_(clock) {}

    support::Status write();
    std::optional<RestartFlag> read() const;
    bool exists() const;
    support::Status clear();
    // Clears the flag once the game runs the installed archive or was started after the sync.
    void notice_due(game_ready::GameReady& game);

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    const support::Clock& clock_;
};

// restart_dravex.flag in the data folder.
std::filesystem::path restart_flag_path();

support::Status write_restart_flag();
std::optional<RestartFlag> read_restart_flag();
bool restart_flag_exists();
support::Status clear_restart_flag();
void restart_notice_due();

}  // namespace mod_deploy
