/*
 * Pins down where the search finds the game's mods and settings folders, by building folder trees
 * in the fixture's temp root and comparing the returned paths. For mods an override comes first,
 * then the ini's user folder, then local application data and Documents. Table tests rebuild their
 * trees for every row, because the answer depends on what is on disk at the call. The settings
 * search, tested last, passes over the ini.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod_deploy/game_folders.h"
#include "mod_deploy_fixture.h"

namespace mod_deploy_test {
namespace {

using mod_deploy::find_mods_dir;
using mod_deploy::game_settings_dir;

class GameFoldersTest : public ModDeployTest {
  protected:
    // Replaces {user} with the absolute user folder used by the ini cases.
    std::string expand(std::string text) const {
        const std::string tag = "{user}";
        // Each pass searches from the start again, so the loop ends only as long as the inserted
        // path does not itself contain the tag.
        for (size_t at; (at = text.find(tag)) != std::string::npos;) {
            text.replace(at, tag.size(), support::path_to_utf8(user()));
        }
        return text;
    }
    fs::path user() const { return root() / "elsewhere"; }
    fs::path ini() const { return game_root() / "Dravex.trek.ini"; }
};

TEST_F(GameFoldersTest, ModsOverrideIsTakenUnchangedUnlessEmpty) {
    make_dir(default_mods());
    {
        ScopedEnv mods("DRAVEX_QWISP_TEST_MODS_DIR", "relative/does-not-exist");
        EXPECT_EQ(find_mods_dir(), fs::path("relative/does-not-exist"));
    }
    // An empty value counts as no override, so the search goes on to the default.
    ScopedEnv mods("DRAVEX_QWISP_TEST_MODS_DIR", "");
    EXPECT_EQ(find_mods_dir(), default_mods());
}

struct IniCase {
    const char* name;
    std::string ini;                     // {user} stands for the user folder's absolute path
    std::vector<std::string> user_dirs;  // made under the user folder ("" for the folder itself)
    std::string expected;  // "user/..." under the user folder, "default" or "local/..."
};

// The default mods folder exists in every row, so "default" means the ini gave nothing usable. An
// existing user folder is enough: left empty it gives user/mods, with only current inside
// user/current/mods, though neither mods folder has been made.
TEST_F(GameFoldersTest, IniUserFolderDecidesFirst) {
    const std::vector<IniCase> cases = {
        {"bare absolute", "userfolder={user}\n", {"mods"}, "user/mods"},
        {"key in any case, blanks around", "  UserFolder \t=  {user}  \r\n", {"mods"}, "user/mods"},
        {"quoted with blanks inside", "userfolder = \" {user} \"\n", {"mods"}, "user/mods"},
        {"Unicode blanks around the quotes",
         "userfolder=\u00a0\"{user}\"\u3000\n",
         {"mods"},
         "user/mods"},
        {"every quote stripped", "userfolder=\"\"{user}\"\"\"\n", {"mods"}, "user/mods"},
        {"BOM and CRLF, other keys first",
         "\xEF\xBB\xBF[General]\r\nlang=en\r\nuserfolder={user}\r\n",
         {"mods"},
         "user/mods"},
        {"neither mods nor current", "userfolder={user}", {""}, "user/mods"},
        {"current without mods", "userfolder={user}", {"current"}, "user/current/mods"},
        {"mods wins over current", "userfolder={user}", {"current", "mods"}, "user/mods"},
        {"relative value under the maker folder", "userfolder=Custom\n", {}, "local/Custom/mods"},
        {"key with a space inside", "user folder={user}\n", {"mods"}, "default"},
        {"first match empty, later one ignored",
         "userfolder=\"\"\nuserfolder={user}\n",
         {"mods"},
         "default"},
        {"missing user folder", "userfolder={user}/gone\n", {"mods"}, "default"},
        {"not UTF-8", "userfolder={user}\xff\n", {"mods"}, "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one temp root. A mods folder left by an earlier row would turn the answer
        // for "current without mods" from user/current/mods into user/mods.
        fs::remove_all(root() / "local");
        fs::remove_all(user());
        make_dir(default_mods());
        make_dir(game_root() / "Custom" / "mods");
        spit(ini(), expand(c.ini));
        for (const auto& d : c.user_dirs) {
            make_dir(d.empty() ? user() : user() / d);
        }
        // rfind from position 0 matches only a prefix. "user/current/mods" loses 5 characters and
        // becomes current/mods under user(); "local/Custom/mods" loses 6 and becomes Custom/mods
        // under game_root(), not under local().
        fs::path expected = c.expected == "default" ? default_mods()
                            : c.expected.rfind("user/", 0) == 0
                                ? user() / c.expected.substr(5)
                                : game_root() / c.expected.substr(6);
        EXPECT_EQ(find_mods_dir(), expected);
    }
}

// With no user folder from the ini, an existing default mods folder wins, then an existing
// Documents one. If neither exists, the game's folder or its ini is enough for the default path,
// and failing those, Dravex.trek in Documents for the path there.
TEST_F(GameFoldersTest, FallsBackInOrder) {
    struct Case {
        const char* name;
        std::vector<fs::path> dirs;
        bool ini_file;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"default mods before documents",
         {default_mods(), docs() / "Dravex.trek" / "mods"},
         false,
         default_mods()},
        {"documents mods",
         {game_root() / "Dravex.trek", docs() / "Dravex.trek" / "mods"},
         false,
         docs() / "Dravex.trek" / "mods"},
        {"game folder without mods yet",
         {game_root() / "Dravex.trek", docs() / "Dravex.trek"},
         false,
         default_mods()},
        {"only the ini file", {docs() / "Dravex.trek"}, true, default_mods()},
        {"only the documents root",
         {docs() / "Dravex.trek"},
         false,
         docs() / "Dravex.trek" / "mods"},
        {"nothing", {game_root()}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the ini with it, as that lies under local(). Left over from "only the ini file",
        // it would make the next row answer default_mods().
        fs::remove_all(local());
        fs::remove_all(docs());
        for (const auto& d : c.dirs) {
            make_dir(d);
        }
        // The explicit length keeps all 6 bytes; from the literal alone the string would stop at
        // the first zero, after 3.
        if (c.ini_file) {
            // Not UTF-8: gives no user folder but still counts as the game's ini.
            spit(game_root() / "Dravex.trek.ini", std::string("\xff\xfeu\0=\0", 6));
        }
        EXPECT_EQ(find_mods_dir(), c.expected);
    }
}

TEST_F(GameFoldersTest, WithoutLocalAppDataOnlyDocumentsRemain) {
    ScopedEnv no_local("DRAVEX_QWISP_TEST_DATA_LOCAL_DIR", std::nullopt);
    testsupport::ScopedKnownFolder no_known_local(platform::KnownFolder::LocalAppData,
                                                  std::nullopt);
    EXPECT_EQ(mod_deploy::local_game_root(), std::nullopt);
    EXPECT_EQ(mod_deploy::default_mods_dir(), std::nullopt);
    EXPECT_EQ(find_mods_dir(), std::nullopt);
    make_dir(docs() / "Dravex.trek");
    EXPECT_EQ(find_mods_dir(), docs() / "Dravex.trek" / "mods");
}

TEST_F(GameFoldersTest, SettingsFolderUsesKnownFoldersOnly) {
    // The fixture sets this override for every test, and it would answer before the known folders
    // are looked at.
    ScopedEnv no_settings("DRAVEX_QWISP_TEST_SETTINGS_DIR", std::nullopt);
    fs::path known_local = root() / "home" / ".local" / "share";
    fs::path local_settings = known_local / "Dravex" / "Dravex.trek" / "current" / "settings";
    fs::path docs_settings = root() / "home" / "Documents" / "Dravex.trek" / "settings";
    // The test overrides and the ini's user folder must not move it.
    make_dir(game_root() / "Dravex.trek" / "current" / "settings");
    make_dir(root() / "moved" / "current" / "settings");
    spit(game_root() / "Dravex.trek.ini",
         "userfolder=" + support::path_to_utf8(root() / "moved") + "\n");

    EXPECT_EQ(game_settings_dir(), local_settings) << "untested fall-back";
    // An existing Documents folder beats a local one that is not there; once both exist, local
    // wins.
    make_dir(docs_settings);
    EXPECT_EQ(game_settings_dir(), docs_settings);
    make_dir(local_settings);
    EXPECT_EQ(game_settings_dir(), local_settings);
    {
        ScopedEnv overridden("DRAVEX_QWISP_TEST_SETTINGS_DIR", "not/checked");
        EXPECT_EQ(game_settings_dir(), fs::path("not/checked"));
    }
    fs::remove_all(local_settings);
    // With no known local folder the untested fall-back is gone too, so the last check gets
    // nullopt instead of the local path.
    testsupport::ScopedKnownFolder no_known_local(platform::KnownFolder::LocalAppData,
                                                  std::nullopt);
    EXPECT_EQ(game_settings_dir(), docs_settings);
    fs::remove_all(docs_settings);
    EXPECT_EQ(game_settings_dir(), std::nullopt);
}

}  // namespace
}  // namespace mod_deploy_test
