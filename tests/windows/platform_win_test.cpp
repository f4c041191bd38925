// The Windows back ends against the real system calls.
// clang-format off
// <windows.h> first: <wincred.h> uses its types without including it.
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "loopback/server.h"
#include "mod_deploy/game_folders.h"
#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/listener.h"
#include "platform/random_source.h"
#include "platform/uuid.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/utf16.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsCredentialStore, RoundTripsNonAsciiValuesAndReportsMissingEntries) {
    auto store = platform::open_os_credential_store();
    const std::string service = "qwisp-test-" + platform::uuid_v4();
    const std::string account = "kündin";
    auto missing = store->read(service, account);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No matching entry found in secure storage");

    for (const std::string value : {"xai-ü中🔑", "second value replaces the first"}) {
        ASSERT_TRUE(store->write(service, account, value).ok());
        auto back = store->read(service, account);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, value);
    }
    // The credential is addressed as account.service, in UTF-16.
    PCREDENTIALW raw = nullptr;
    const std::wstring target = support::to_wide(account + "." + service);
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw));
    EXPECT_EQ(support::from_wide(raw->UserName), account);
    CredFree(raw);
    CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
}

TEST(WindowsKnownFolders, BothFoldersAreAbsoluteAndLocalAppDataExists) {
    for (auto which : {platform::KnownFolder::LocalAppData, platform::KnownFolder::Documents}) {
        auto dir = platform::known_folder(which);
        ASSERT_TRUE(dir);
        EXPECT_TRUE(dir->is_absolute()) << support::path_to_utf8(*dir);
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(*platform::known_folder(platform::KnownFolder::LocalAppData), ec));
}

TEST(WindowsRandomSource, FillsBuffersWithFreshBytes) {
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_TRUE(platform::random_bytes(a.data(), a.size()));
    ASSERT_TRUE(platform::random_bytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(platform::uuid_v4(), platform::uuid_v4());
}

TEST(WindowsFiles, NonAsciiPathsAndBinaryBytesSurviveEveryFileHelper) {
    testsupport::TempDir tmp;
    // Line ends and a Ctrl-Z stay as they are: no text-mode translation on the way.
    const std::string bytes = "a\nb\r\n\x1A\xC3\xBC";
    const fs::path dir = tmp.path() / support::path_from_utf8("Jürgen 中");
    ASSERT_TRUE(platform::create_dirs(dir / "Dravex.qwisp").ok());
    const fs::path file = dir / "Dravex.qwisp" / support::path_from_utf8("prefs-ü.json");
    ASSERT_TRUE(platform::write_file(file, "old").ok());
    ASSERT_TRUE(platform::write_file_atomic(file, bytes).ok());  // replaces an existing file
    auto back = platform::read_file(file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, bytes);

    // The names reached the OS as UTF-16, not as code-page text.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.parent_path())) {
        names.push_back(support::path_to_utf8(e.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"Jürgen 中"});
    EXPECT_EQ(fs::file_size(file), bytes.size());
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);  // no temporary file left behind

    const int fd = platform::open_file(file, O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    char c = 0;
    EXPECT_EQ(platform::read_at(fd, &c, 1, 2), 1);
    EXPECT_EQ(c, 'b');
    // An append after a positioned read still lands at the end.
    ASSERT_TRUE(platform::write_all(fd, "!").ok());
    EXPECT_EQ(platform::read_at(fd, &c, 1, bytes.size()), 1);
    EXPECT_EQ(c, '!');
    EXPECT_EQ(platform::read_at(fd, &c, 1, bytes.size() + 1), 0);
    EXPECT_EQ(platform::sync_file(fd), 0);
    ::_close(fd);
    EXPECT_EQ(platform::remove_file(file), 0);
    EXPECT_EQ(platform::remove_file(file), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(WindowsEnvironment, NonAsciiValuesRoundTripAsUtf8) {
    testsupport::ScopedEnv env{"QWISP_TEST_VALUE", "C:\\Users\\Jürgen\\中"};
    EXPECT_EQ(platform::env_text("QWISP_TEST_VALUE"), "C:\\Users\\Jürgen\\中");
    // The wide environment holds the same text, so child processes and Windows calls see it.
    wchar_t buf[64];
    const DWORD n = GetEnvironmentVariableW(L"QWISP_TEST_VALUE", buf, 64);
    EXPECT_EQ(support::from_wide(std::wstring_view(buf, n)), "C:\\Users\\Jürgen\\中");
    platform::set_environment_variable("QWISP_TEST_VALUE", std::nullopt);
    EXPECT_FALSE(platform::environment_variable("QWISP_TEST_VALUE"));
}

TEST(WindowsEnvironment, FolderSeamsKeepNonAsciiNames) {
    testsupport::TempDir tmp;
    const std::string dir = support::path_to_utf8(tmp.path()) + "\\Jürgen 中";
    const fs::path want = tmp.path() / L"J\u00fcrgen \u4e2d";
    testsupport::ScopedEnv data{"DRAVEX_QWISP_APP_DATA_DIR", dir};
    testsupport::ScopedEnv mods{"DRAVEX_QWISP_TEST_MODS_DIR", dir};
    EXPECT_EQ(settings::app_data_dir(), want);
    EXPECT_EQ(mod_deploy::find_mods_dir(), want);
}

// Wine keeps Linux's rule that two listeners never share a port, so the portable listener test
// passes there even with SO_REUSEADDR; the option itself shows what real Windows would do.
TEST(WindowsListener, ExclusiveAddressUseInsteadOfAddressReuse) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc);
    a.open(boost::asio::ip::tcp::v4());
    ASSERT_FALSE(platform::set_listener_exclusive(a));
    boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive;
    boost::asio::socket_base::reuse_address reuse;
    a.get_option(exclusive);
    a.get_option(reuse);
    EXPECT_TRUE(exclusive.value());
    EXPECT_FALSE(reuse.value());
}

// The option on the server's own listener, as it listens: reverting the server to a plain bind,
// or to SO_REUSEADDR, shows here.
TEST(WindowsListener, TheServersListenerIsExclusive) {
    auto server = loopback::LoopbackServer::start(0, loopback::LoopbackState{});
    ASSERT_TRUE(server.ok()) << server.error();
    const auto s = static_cast<SOCKET>((*server)->listener_handle());
    BOOL exclusive = FALSE;
    BOOL reuse = TRUE;
    int len = sizeof exclusive;
    ASSERT_EQ(
        getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &len),
        0);
    len = sizeof reuse;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &len), 0);
    EXPECT_TRUE(exclusive);
    EXPECT_FALSE(reuse);
    (*server)->shutdown();
}

TEST(WindowsFiles, UtcCalendarAndErrorTexts) {
    const std::tm tm = platform::utc_calendar(951782400);  // 2000-02-29 00:00:00 UTC
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
