/*
 * Turns the outcome of the mod setup step into at most one sentence for the user and holds it for
 * the run. choose_notice maps the outcome to a text or to none, and the result replaces what one
 * program-wide, mutex-guarded slot held before. Reading the slot looks at the mods folder again
 * for some notices, and empties it once the archive file is there and db.json has the mod switched
 * on.
 */
#include "mod_deploy/setup_notice.h"

#include <string_view>

#include "game_ready/game_ready.h"
#include "mod_deploy/game_folders.h"
#include "mod_deploy/mod_database.h"

namespace mod_deploy {

namespace fs = std::filesystem;

namespace {

bool archive_installed(const fs::path& mods) {
    return is_file(mods / kArchiveName);
}

std::optional<std::string> choose_notice(bool archive_found,
                                         const support::Result<ModSyncReport>& result) {
    if (!archive_found) {
        return kNoticeMissingPart;
    }
    if (result.ok()) {
        auto mods = find_mods_dir();
        if (!mods) {
            return std::nullopt;
        }
        if (!archive_installed(*mods)) {
            return kNoticeCouldNotCopy;
        }
        // What the sync wrote, not db.json read once more: a large mod list costs its time once.
        if (result->db_activated && !result->db_says_active) {
            return kNoticeNotTurnedOn;
        }
        return std::nullopt;
    }
    if (result.error().find(kModsFolderNotFound) != std::string::npos) {
        return kNoticeCouldNotFind;
    }
    // A running game that holds the installed archive open makes the copy fail, yet its mod is in
    // place.
    auto mods = find_mods_dir();
    // Without the process test, an archive left by an earlier install would hide a copy that
    // failed for some other reason.
    if (mods && archive_installed(*mods) && game_ready::game_process_running()) {
        return std::nullopt;
    }
    return kNoticeCouldNotFinish;
}

// Compares by text. The other two notices stay until the next outcome is recorded, even if the
// mods folder looks right by then.
bool clears_itself(std::string_view notice) {
    return notice == kNoticeCouldNotCopy || notice == kNoticeNotTurnedOn ||
           notice == kNoticeCouldNotFind;
}

}  // namespace

void ModSetupNotice::record_setup_outcome(bool archive_found,
                                          support::Result<ModSyncReport> result) {
    // The file tests run before the lock is taken.
    auto chosen = choose_notice(archive_found, result);
    if (auto guard = notice_.lock()) {
        **guard = std::move(chosen);
    }
}

std::optional<std::string> ModSetupNotice::setup_notice() {
    auto guard = notice_.lock();
    if (!guard) {
        return std::nullopt;
    }
    std::optional<std::string>& stored = **guard;
    if (!stored) {
        return std::nullopt;
    }
    // The lock is held through these file checks, so the notice that gets reset is the one they
    // were made for.
    if (clears_itself(*stored)) {
        auto mods = find_mods_dir();
        if (mods && archive_installed(*mods) && mod_is_active(*mods)) {
            stored.reset();
            return std::nullopt;
        }
    }
    return stored;
}

ModSetupNotice& MOD_SETUP_NOTICE() {
    static ModSetupNotice notice;
    return notice;
}

void record_setup_outcome(bool archive_found, support::Result<ModSyncReport> result) {
    MOD_SETUP_NOTICE().record_setup_outcome(archive_found, std::move(result));
}

std::optional<std::string> setup_notice() {
    return MOD_SETUP_NOTICE().setup_notice();
}

bool mod_is_active(const fs::path& mods_dir) {
    fs::path db = mods_dir / "db.json";
    if (!is_file(db)) {
        return false;
    }
    return database_file_says_active(db);
}

}  // namespace mod_deploy
