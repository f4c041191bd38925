#pragma once
// The mod setup notice shown on the page.
#include <filesystem>
#include <optional>
#include <string>

#include "mod_deploy/archive_sync.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace mod_deploy {

inline constexpr const char* kNoticeMissingPart =
    "Qwisp is missing part of its install. Run the setup program again.";
inline constexpr const char* kNoticeCouldNotCopy =
    "Qwisp couldn't copy the mod into Dravex. Run the setup program again.";
inline constexpr const char* kNoticeNotTurnedOn =
    "Qwisp is installed but the mod is not turned on in Dravex. Open Mods and enable Qwisp, or "
    "restart Dravex.";
inline constexpr const char* kNoticeCouldNotFind =
    "Qwisp couldn't find Dravex on this PC. Install Dravex.trek and start it once, then open Qwisp "
    "again.";
inline constexpr const char* kNoticeCouldNotFinish =
    "Qwisp couldn't finish setting up the Dravex mod. Run the setup program again.";

// The notice of one run of the program; it starts empty and is never saved.
class ModSetupNotice {
  public:
    // Chooses the notice for the setup step's outcome, replacing the one before; none clears it.
    void record_setup_outcome(bool archive_found, support::Result<ModSyncReport> result);
    // The current notice; one that the user has since fixed in the game clears itself.
    std::optional<std::string> setup_notice();

    void poison_for_test() { notice_.poison(); }

  private:
    support::PoisonableMutex<std::optional<std::string>> notice_;
};

// The program's one notice.
ModSetupNotice& MOD_SETUP_NOTICE();

void record_setup_outcome(bool archive_found, support::Result<ModSyncReport> result);
// The current notice, or none.
std::optional<std::string> setup_notice();
// True when db.json in the mods folder has mods.scenewright.active set to true.
bool mod_is_active(const std::filesystem::path& mods_dir);

}  // namespace mod_deploy
