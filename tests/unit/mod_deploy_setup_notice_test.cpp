/*
 * Checks which setup text the user gets after a mod sync, and when that text goes away. The notice
 * tests record an outcome in a ModSetupNotice and then ask it for the text, which depends on the
 * outcome and, for some outcomes, on the archive, db.json and running flag set up beforehand.
 * Asking again after a change shows whether the notice follows it. The last test covers the
 * db.json reader on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod_deploy/setup_notice.h"
#include "mod_deploy_fixture.h"

namespace mod_deploy_test {
namespace {

using mod_deploy::ModSetupNotice;
using mod_deploy::ModSyncReport;
using Outcome = support::Result<ModSyncReport>;

// This text and kCouldNotFinish stay up even while the mod is on; the other three go once it is.
const std::string kMissingPart =
    "Qwisp is missing part of its install. Run the setup program again.";
const std::string kCouldNotCopy =
    "Qwisp couldn't copy the mod into Dravex. Run the setup program again.";
const std::string kNotTurnedOn =
    "Qwisp is installed but the mod is not turned on in Dravex. Open Mods and enable Qwisp, or "
    "restart Dravex.";
const std::string kCouldNotFind =
    "Qwisp couldn't find Dravex on this PC. Install Dravex.trek and start it once, then open Qwisp "
    "again.";
const std::string kCouldNotFinish =
    "Qwisp couldn't finish setting up the Dravex mod. Run the setup program again.";

const std::string kActive = "{\"mods\":{\"scenewright\":{\"active\":true}}}";
const std::string kInactive = "{\"mods\":{\"scenewright\":{\"active\":false}}}";

class SetupNoticeTest : public ModDeployTest {
  protected:
    fs::path mods() const { return default_mods(); }
    // The archive's content is not a real zip, since only its presence counts here. Without db no
    // database is written, and one already there stays.
    void install(const std::optional<std::string>& db) {
        spit(mods() / "sceneWright.zip", "zip");
        if (db) {
            spit(mods() / "db.json", *db);
        }
    }
};

TEST_F(SetupNoticeTest, ChoosesNoticeFromOutcomeAndFolders) {
    // activated and left_off differ only in the last flag. deferred sets the third and leaves the
    // last out; with it the notice stays silent even though db.json says the mod is off.
    const ModSyncReport activated{true, true, false, true};
    const ModSyncReport left_off{true, true, false, false};  // a root that is not an object
    const ModSyncReport deferred{true, false, true};
    struct Case {
        const char* name;
        bool mods_folder;
        bool archive;
        std::optional<std::string> db;
        bool running;
        bool archive_found;
        Outcome outcome;
        std::optional<std::string> expected;
    };
    // A missing resource archive decides before anything else, even with the mod on. An error
    // containing the not-found text gives kCouldNotFind; other errors are silent only while the
    // game runs with the archive already in place, and otherwise give kCouldNotFinish.
    const std::vector<Case> cases = {
        {"no resource folder", true, true, kActive, true, false,
         support::err("no resource dir: unknown path"), kMissingPart},
        {"no archive shipped", true, true, kActive, false, false, ModSyncReport{}, kMissingPart},
        {"installed and on", true, true, kActive, false, true, activated, std::nullopt},
        {"no mods folder any more", false, false, std::nullopt, false, true, activated,
         std::nullopt},
        {"archive missing after a deferred sync", true, false, kActive, true, true, deferred,
         kCouldNotCopy},
        {"root not an object", true, true, "[]", false, true, left_off, kNotTurnedOn},
        {"deferred ignores the database", true, true, kInactive, true, true, deferred,
         std::nullopt},
        {"not-found text inside another", false, false, std::nullopt, false, true,
         support::err("sync: Dravex mods folder not found (again)"), kCouldNotFind},
        {"failed while the game runs", true, true, kActive, true, true,
         support::err("Text file busy (os error 26)"), std::nullopt},
        {"failed, game not running", true, true, kActive, false, true,
         support::err("Text file busy (os error 26)"), kCouldNotFinish},
        {"failed, archive missing", true, false, kActive, true, true,
         support::err("Permission denied (os error 13)"), kCouldNotFinish},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local());
        if (c.mods_folder) {
            make_dir(mods());
        }
        if (c.archive) {
            install(c.db);
        } else if (c.db) {
            // db.json says the mod is on, so these rows turn on the missing archive and not on a
            // mod that is off.
            spit(mods() / "db.json", *c.db);
        }
        set_running(c.running);
        ModSetupNotice notice;
        notice.record_setup_outcome(c.archive_found, c.outcome);
        EXPECT_EQ(notice.setup_notice(), c.expected);
    }
}

// db.json, of any size, is read once, by the sync: the notice comes from what the sync wrote.
TEST_F(SetupNoticeTest, ChosenFromTheSyncWithoutReadingTheDatabaseAgain) {
    const fs::path archive = root() / "app" / "sceneWright.zip";
    spit(archive, "PK archive");
    make_dir(mods());
    auto synced = mod_deploy::sync_mod_archive(archive);
    ASSERT_TRUE(synced.ok()) << synced.error();
    // Unreadable now: a second look would find the mod off.
    fs::remove(mods() / "db.json");
    // A folder of this name cannot be read as a database, and the file has to be gone before the
    // folder can be made.
    make_dir(mods() / "db.json");
    ModSetupNotice notice;
    notice.record_setup_outcome(true, std::move(synced));
    EXPECT_EQ(notice.setup_notice(), std::nullopt);
}

TEST_F(SetupNoticeTest, SelfClearingNoticesGoOnceTheModIsOn) {
    for (const std::string& text : {kCouldNotCopy, kNotTurnedOn, kCouldNotFind}) {
        SCOPED_TRACE(text);
        fs::remove_all(local());
        ModSetupNotice notice;
        if (text == kCouldNotCopy) {
            // The report here equals the one in the next branch; the mods folder without an
            // archive makes the difference.
            make_dir(mods());
            notice.record_setup_outcome(true, ModSyncReport{false, true, false});
        } else if (text == kNotTurnedOn) {
            install(kInactive);
            notice.record_setup_outcome(true, ModSyncReport{false, true, false});
        } else {
            notice.record_setup_outcome(true, support::err("Dravex mods folder not found"));
        }
        ASSERT_EQ(notice.setup_notice(), text);
        // Also makes the mods folder, which the kCouldNotFind pass does not have yet.
        install(kActive);
        // Asked while db.json says on, so the last check starts from a cleared notice and not from
        // the old text.
        EXPECT_EQ(notice.setup_notice(), std::nullopt);
        // Cleared for good: turning the mod off again does not bring it back.
        install(kInactive);
        EXPECT_EQ(notice.setup_notice(), std::nullopt);
    }
}

TEST_F(SetupNoticeTest, OtherNoticesStayAndANewOutcomeReplacesTheOld) {
    // The mod is on throughout: kMissingPart shows all the same, and the last report, which gives
    // no text of its own, leaves none from the two before.
    install(kActive);
    ModSetupNotice notice;
    notice.record_setup_outcome(false, ModSyncReport{});
    EXPECT_EQ(notice.setup_notice(), kMissingPart);
    notice.record_setup_outcome(true, support::err("boom"));
    EXPECT_EQ(notice.setup_notice(), kCouldNotFinish);
    notice.record_setup_outcome(true, ModSyncReport{false, true, false});
    EXPECT_EQ(notice.setup_notice(), std::nullopt);
}

TEST_F(SetupNoticeTest, PoisonedLockStoresAndAnswersNothing) {
    ModSetupNotice notice;
    notice.poison_for_test();
    // A notice with a working lock answers this outcome with kMissingPart, so nullopt below is the
    // lock's doing.
    notice.record_setup_outcome(false, ModSyncReport{});
    EXPECT_EQ(notice.setup_notice(), std::nullopt);
}

TEST_F(SetupNoticeTest, ModIsActiveOnlyForJsonTrue) {
    // Only the JSON value true counts, and a missing brace or a byte that is not UTF-8 spoils the
    // whole file, even outside the mod's entry. Repeats replace and do not merge: {"active":true}
    // followed by {} leaves no active key. 1 with 400 zeros is beyond a double's range of about
    // 1.8e308, while 1 with 30 zeros is too big for a 64-bit integer but fits a double.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kActive, true},
        {"\xEF\xBB\xBF" + kActive, true},
        {"{\"mods\":{\"scenewright\":{\"active\":\"true\"}}}", false},
        {"{\"mods\":{\"scenewright\":{\"active\":1}}}", false},
        {"{\"mods\":{\"scenewright\":{\"active\":true,\"active\":false}}}", false},
        {"{\"mods\":{\"scenewright\":{}}}", false},
        {"{\"mods\":{\"scenewright\":{\"active\":true}}", false},
        {"{\"mods\":{\"scenewright\":{\"active\":true}},\"x\":\"\xff\"}", false},
        // Read as the sync reads the file: a later repeat wins at every level ...
        {"{\"mods\":{\"scenewright\":{\"active\":false},\"scenewright\":{\"active\":true}}}", true},
        {"{\"mods\":{\"scenewright\":{\"active\":true},\"scenewright\":{}}}", false},
        {"{\"mods\":{\"scenewright\":{\"active\":true}},\"mods\":[]}", false},
        {"{\"mods\":7,\"mods\":{\"a\":[1,{}],\"scenewright\":{\"active\":true}}}", true},
        {"[{\"mods\":{\"scenewright\":{\"active\":true}}}]", false},
        // ... and a number that no double holds makes the whole file unreadable.
        {"{\"mods\":{\"scenewright\":{\"active\":true}},\"n\":[1" + std::string(400, '0') + "]}",
         false},
        {"{\"mods\":{\"scenewright\":{\"active\":true}},\"n\":1" + std::string(30, '0') + "}",
         true},
    };
    make_dir(mods());
    // No db.json has been written yet: a missing file means off.
    EXPECT_FALSE(mod_deploy::mod_is_active(mods()));
    for (const auto& [db, active] : cases) {
        SCOPED_TRACE(db);
        spit(mods() / "db.json", db);
        EXPECT_EQ(mod_deploy::mod_is_active(mods()), active);
    }
}

}  // namespace
}  // namespace mod_deploy_test
