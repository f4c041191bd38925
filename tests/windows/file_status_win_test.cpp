// The file stamps and the preferences' handling of files that cannot be read, against the real
// Windows calls.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/utf16.h"

namespace {

namespace fs = std::filesystem;

// The C++ library's setter keeps whole seconds on mingw-w64; the platform's keeps 100 ns steps.
TEST(WindowsFileStatus, ModifiedTimeIsSetAndReadIn100NsSteps) {
    testsupport::TempDir tmp;
    const fs::path file = tmp.path() / support::path_from_utf8("zeitstempel-ü.txt");
    ASSERT_TRUE(platform::write_file(file, "x").ok());
    // The first value is already a whole number of 100 ns steps. The second is not, so
    // 5'000'123'456'789 has to come back as 5'000'123'456'700.
    for (const int64_t ns : {int64_t{1'767'323'045'123'456'700}, int64_t{5'000'123'456'789}}) {
        ASSERT_EQ(platform::set_modified_time(file, ns), 0);
        platform::FileStatus st;
        ASSERT_EQ(platform::file_status(file, true, st), 0);
        EXPECT_EQ(st.modified_ns, ns / 100 * 100) << ns;
    }
    EXPECT_EQ(platform::set_modified_time(tmp.path() / "missing", 0), -1);
    // The error code is read right after the failed call, as a later call could change it.
    EXPECT_EQ(errno, ENOENT);
}

TEST(WindowsFileStatus, TellsFilesFoldersAndVersionsApart) {
    testsupport::TempDir tmp;
    const fs::path file = tmp.path() / support::path_from_utf8("prüfung.json");
    ASSERT_TRUE(platform::write_file(file, "one").ok());
    auto first = platform::file_stamp(file);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->regular);
    EXPECT_FALSE(first->folder);
    EXPECT_EQ(first->size, 3u);
    EXPECT_GT(first->modified_ns, 1'600'000'000'000'000'000);  // after 2020, since 1970

    // "one" and "two" have the same length, so the size cannot tell the two versions apart. The
    // atomic write puts a new file in place of the old one, and the changed inode shows it.
    ASSERT_TRUE(platform::write_file_atomic(file, "two").ok());
    auto replaced = platform::file_stamp(file);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->inode, first->inode);

    const int fd = platform::open_file_no_follow(file, O_RDONLY);
    ASSERT_GE(fd, 0);
    auto by_fd = platform::file_stamp(fd);
    ::_close(fd);
    // The descriptor is closed before this check because a failed ASSERT leaves the test at once
    // and would otherwise leave the file open.
    ASSERT_TRUE(by_fd);
    EXPECT_EQ(by_fd->inode, replaced->inode);

    auto folder = platform::file_stamp(tmp.path());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->folder);
    EXPECT_FALSE(folder->regular);
    auto missing = platform::file_stamp(tmp.path() / "missing", platform::Links::Follow);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error_code(), ENOENT);
}

TEST(WindowsPreferences, AFolderInPlaceOfTheFileIsLeftAloneWithOneDeviceId) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv data{"DRAVEX_QWISP_APP_DATA_DIR", support::path_to_utf8(tmp.path())};
    // The inner folder makes preferences.json a directory that is not empty, which a plain rename
    // or file removal cannot take away.
    fs::create_directories(tmp.path() / "preferences.json" / "inside");
    const auto first = settings::load_preferences();
    // With a folder where the file belongs, the id cannot come from preferences.json; equal ids
    // show that the second load does not make up a fresh one.
    EXPECT_EQ(settings::load_preferences().device_id, first.device_id);
    EXPECT_FALSE(settings::save_device_name("pc").ok());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "preferences.json" / "inside"));
}

}  // namespace
