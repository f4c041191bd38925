// Replacing a file that another handle holds open: the game opens its files without sharing
// delete, which blocks every replacement while it lasts; our own handles never block one.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_io.h"
#include "support/fs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Opens the file for reading the way a program that does not share delete does.
HANDLE hold_like_the_game(const fs::path& p) {
    return CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class WindowsFileLock : public ::testing::Test {
  protected:
    WindowsFileLock() { EXPECT_TRUE(support::write_file(db, "{\"old\":true}\n").ok()); }
    ~WindowsFileLock() override { support::test_hooks::set_after_locked_attempt({}); }

    // Nothing is left beside the game's file: no temporary copy, no backup.
    void expect_only_the_file() {
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            EXPECT_EQ(entry.path().filename(), "db.json");
        }
    }

    testsupport::TempDir tmp;
    fs::path db = tmp.path() / "db.json";
};

TEST_F(WindowsFileLock, OurOwnOpenHandleDoesNotBlockAReplacement) {
    const int fd = platform::open_file(db, O_RDONLY);
    ASSERT_GE(fd, 0);
    int locked_attempts = 0;
    support::test_hooks::set_after_locked_attempt([&] { ++locked_attempts; });

    for (auto replace : {&support::replace_file_atomic, &support::write_file_atomic}) {
        auto st = replace(db, "{\"new\":true}\n");
        ASSERT_TRUE(st.ok()) << st.error();
    }
    EXPECT_EQ(locked_attempts, 0);
    EXPECT_EQ(*support::read_file(db), "{\"new\":true}\n");
    // The open handle still reads the file it opened.
    char buf[32] = {};
    EXPECT_EQ(platform::read_at(fd, buf, sizeof buf - 1, 0), 13);
    EXPECT_STREQ(buf, "{\"old\":true}\n");
    ::close(fd);
    expect_only_the_file();
}

TEST_F(WindowsFileLock, ALockReleasedWhileWaitingLetsTheReplacementThrough) {
    HANDLE held = hold_like_the_game(db);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int locked_attempts = 0;
    support::test_hooks::set_after_locked_attempt([&] {
        if (++locked_attempts == 2) {
            CloseHandle(held);
        }
    });

    auto st = support::replace_file_atomic(db, "{\"new\":true}\n");
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(locked_attempts, 2);
    EXPECT_EQ(*support::read_file(db), "{\"new\":true}\n");
    expect_only_the_file();
}

TEST_F(WindowsFileLock, ALockThatStaysIsReportedInPlainWordsAndLeavesTheFileAsItWas) {
    HANDLE held = hold_like_the_game(db);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int locked_attempts = 0;
    support::test_hooks::set_after_locked_attempt([&] { ++locked_attempts; });

    auto theirs = support::replace_file_atomic(db, "{\"new\":true}\n");
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.error(),
              "db.json is in use by another program (is the game running?), so it was left as it "
              "was; close that program and try again");
    EXPECT_GT(locked_attempts, 1);
    auto ours = support::write_file_atomic(db, "{\"new\":true}\n");
    ASSERT_FALSE(ours.ok());
    EXPECT_EQ(ours.error(),
              "db.json is in use by another program, so it was left as it was; close that program "
              "and try again");
    CloseHandle(held);

    EXPECT_EQ(*support::read_file(db), "{\"old\":true}\n");
    expect_only_the_file();
}

}  // namespace
