// Replacing or reading a file that another handle holds open: the game opens its files without
// sharing delete, or without sharing at all, which blocks every replacement (and every read) while
// it lasts; our own handles never block one.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mod_deploy/archive_sync.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "unit/mod_deploy_fixture.h"

namespace {

namespace fs = std::filesystem;

// Windows refuses to rename over or delete a file while a handle without FILE_SHARE_DELETE is open
// on it, so this mode blocks a replacement but still lets others read.
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// With no sharing, every other open of the file fails as well, so this mode also blocks plain
// reads.
constexpr DWORD kShareNothing = 0;

// Opens the file for reading the way a program that does not share delete does.
HANDLE hold_like_the_game(const fs::path& p, DWORD share = kShareAllButDelete) {
    // OPEN_EXISTING never creates the file, so a missing path gives INVALID_HANDLE_VALUE. The
    // caller owns the handle and must close it to end the lock.
    return CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

class WindowsFileLock : public ::testing::Test {
  protected:
    WindowsFileLock() { EXPECT_TRUE(platform::write_file(db, "{\"old\":true}\n").ok()); }
    // The hook outlives a single test, and the tests' lambdas capture their locals by reference,
    // so it is emptied here even when an ASSERT leaves the test early.
    ~WindowsFileLock() override { platform::test_hooks::set_after_locked_attempt({}); }

    // Nothing is left beside the game's file: no temporary copy, no backup.
    void expect_only_the_file() {
        // An empty directory would pass this loop, so the tests check the contents of db.json
        // separately.
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            EXPECT_EQ(entry.path().filename(), "db.json");
        }
    }

    // Must stay declared before db, whose initializer calls tmp.path().
    testsupport::TempDir tmp;
    fs::path db = tmp.path() / "db.json";
};

TEST_F(WindowsFileLock, OurOwnOpenHandleDoesNotBlockAReplacement) {
    const int fd = platform::open_file(db, O_RDONLY);
    ASSERT_GE(fd, 0);
    int locked_attempts = 0;
    platform::test_hooks::set_after_locked_attempt([&] { ++locked_attempts; });

    // Both functions run while fd is still open; the second replaces the file that the first has
    // just put there.
    for (auto replace : {&platform::replace_file_atomic, &platform::write_file_atomic}) {
        auto st = replace(db, "{\"new\":true}\n");
        ASSERT_TRUE(st.ok()) << st.error();
    }
    EXPECT_EQ(locked_attempts, 0);
    EXPECT_EQ(*platform::read_file(db), "{\"new\":true}\n");
    // The open handle still reads the file it opened.
    char buf[32] = {};
    // Old and new contents are both 13 bytes long, so the length alone cannot tell them apart; the
    // string comparison does. Reading at most 31 of the 32 zeroed bytes keeps a terminator for it.
    EXPECT_EQ(platform::read_at(fd, buf, sizeof buf - 1, 0), 13);
    EXPECT_STREQ(buf, "{\"old\":true}\n");
    ::close(fd);
    expect_only_the_file();
}

TEST_F(WindowsFileLock, ALockReleasedWhileWaitingLetsTheReplacementThrough) {
    HANDLE held = hold_like_the_game(db);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int locked_attempts = 0;
    // The hook releases the lock from inside the replacement, so no second thread or timing is
    // needed. The first blocked attempt makes the count 1 and the handle stays open; the second
    // makes it 2 and closes the handle, so the next attempt succeeds and the count stays at 2.
    platform::test_hooks::set_after_locked_attempt([&] {
        if (++locked_attempts == 2) {
            CloseHandle(held);
        }
    });

    auto st = platform::replace_file_atomic(db, "{\"new\":true}\n");
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(locked_attempts, 2);
    EXPECT_EQ(*platform::read_file(db), "{\"new\":true}\n");
    expect_only_the_file();
}

TEST_F(WindowsFileLock, ALockThatStaysIsReportedInPlainWordsAndLeavesTheFileAsItWas) {
    HANDLE held = hold_like_the_game(db);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int locked_attempts = 0;
    platform::test_hooks::set_after_locked_attempt([&] { ++locked_attempts; });

    auto theirs = platform::replace_file_atomic(db, "{\"new\":true}\n");
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.error(),
              "db.json is in use by another program (is the game running?), so it was left as it "
              "was; close that program and try again");
    // Checked before the second call so that it counts only the first one's attempts. More than
    // one means the replacement retried; the exact number is left open.
    EXPECT_GT(locked_attempts, 1);
    // The same lock gives a different message here: write_file_atomic does not ask about the game,
    // while replace_file_atomic does.
    auto ours = platform::write_file_atomic(db, "{\"new\":true}\n");
    ASSERT_FALSE(ours.ok());
    EXPECT_EQ(ours.error(),
              "db.json is in use by another program, so it was left as it was; close that program "
              "and try again");
    CloseHandle(held);

    EXPECT_EQ(*platform::read_file(db), "{\"old\":true}\n");
    expect_only_the_file();
}

// The mod sync against the game holding one of its files: the database or the archive, shared in
// part or not at all, for good or until the second locked attempt.
class WindowsGameFileLock : public mod_deploy_test::ModDeployTest {
  protected:
    WindowsGameFileLock() {
        // The source and installed archives start with different bytes, so a finished copy shows
        // as the two being equal.
        mod_deploy_test::spit(archive, "PK\x03\x04 new archive bytes");
        mod_deploy_test::spit(db, kDb);
        mod_deploy_test::spit(installed, "old archive");
    }
    ~WindowsGameFileLock() override { platform::test_hooks::set_after_locked_attempt({}); }

  public:  // named by the cases below
    static constexpr const char* kDb = "{\"mods\":{}}";
    const fs::path archive = root() / "app" / "resources" / "sceneWright.zip";
    const fs::path installed = default_mods() / "sceneWright.zip";
    const fs::path db = default_mods() / "db.json";
    // Left by an earlier run that was cut short, and held since (a virus scanner, the game).
    const fs::path installed_tmp = default_mods() / "sceneWright.zip.qwisp-tmp";
    const fs::path db_tmp = default_mods() / "db.json.qwisp-tmp";
};

TEST_F(WindowsGameFileLock, AHeldFileIsWaitedForThenLeftAsItWasWithAPlainError) {
    struct Case {
        const char* name;
        // A pointer to member, because the paths exist only in a fixture object while the table is
        // built from names; this->*c.file turns it into the path.
        const fs::path WindowsGameFileLock::*file;
        DWORD share;
        bool released;                               // on the second locked attempt
        // Differs from file for the temporary files: with db.json.qwisp-tmp held, the error must
        // still name db.json.
        const fs::path WindowsGameFileLock::*named;  // in the error
    };
    using T = WindowsGameFileLock;
    const std::vector<Case> cases = {
        {"database, no sharing", &T::db, kShareNothing, false, &T::db},
        {"database, no sharing, released", &T::db, kShareNothing, true, &T::db},
        {"archive, no delete", &T::installed, kShareAllButDelete, false, &T::installed},
        {"archive, no sharing", &T::installed, kShareNothing, false, &T::installed},
        {"archive, no sharing, released", &T::installed, kShareNothing, true, &T::installed},
        {"source archive, no sharing", &T::archive, kShareNothing, false, &T::archive},
        {"source archive, released", &T::archive, kShareNothing, true, &T::archive},
        {"archive's temporary file", &T::installed_tmp, kShareAllButDelete, false, &T::installed},
        {"archive's temporary file, released", &T::installed_tmp, kShareNothing, true,
         &T::installed},
        {"database's temporary file", &T::db_tmp, kShareAllButDelete, false, &T::db},
        {"database's temporary file, released", &T::db_tmp, kShareNothing, true, &T::db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so what an earlier successful sync changed is put back, and
        // its backup removed, before the next case.
        mod_deploy_test::spit(db, kDb);
        mod_deploy_test::spit(installed, "old archive");
        fs::remove(default_mods() / "db.json.bak-qwisp");
        const fs::path& file = this->*c.file;
        // The temporary files do not exist yet, and hold_like_the_game can only open a file that
        // does.
        if (!fs::exists(file)) {
            mod_deploy_test::spit(file, "left over");
        }
        HANDLE held = hold_like_the_game(file, c.share);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        int locked_attempts = 0;
        platform::test_hooks::set_after_locked_attempt([&] {
            if (++locked_attempts == 2 && c.released) {
                CloseHandle(held);
                // Marks the handle as closed so that the code after the sync does not close it a
                // second time.
                held = INVALID_HANDLE_VALUE;
            }
        });

        auto r = mod_deploy::sync_mod_archive(archive);
        // Must come before the contents are compared, since a file held with no sharing could not
        // be read.
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
        }
        // The hook refers to this pass's locals, so it is cleared before they go out of scope.
        platform::test_hooks::set_after_locked_attempt({});
        if (c.released) {
            ASSERT_TRUE(r.ok()) << r.error();
            // Exactly two for the whole sync, so no file but the held one caused a locked attempt.
            EXPECT_EQ(locked_attempts, 2);
            EXPECT_TRUE(r->db_activated);
            EXPECT_EQ(mod_deploy_test::slurp(installed), mod_deploy_test::slurp(archive));
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (this->*c.named).filename().string() +
                                 " is in use by another program (is the game running?), so it "
                                 "was left as it was; close that program and try again");
        EXPECT_GT(locked_attempts, 1) << "waited for";
        // Holds for the archive cases too: a sync that fails on the archive must not have touched
        // the database.
        EXPECT_EQ(mod_deploy_test::slurp(db), kDb);
        if (c.file != &T::db_tmp) {  // else the backup was made before the database's turn
            EXPECT_FALSE(fs::exists(default_mods() / "db.json.bak-qwisp"));
            EXPECT_FALSE(fs::exists(db_tmp));
        }
        // Covers a lock on the installed archive and one on its temporary file; the database cases
        // check nothing about the installed archive.
        if (c.named == &T::installed) {
            EXPECT_EQ(mod_deploy_test::slurp(installed), "old archive");
        }
        // A leftover db.json.qwisp-tmp would fail the check above in a later case. Removing a file
        // that is not there is no error.
        fs::remove(installed_tmp);
        fs::remove(db_tmp);
    }
}

}  // namespace
