/*
 * Writes a restart flag into a temporary folder and checks how it reads back and what makes it go
 * away. The flag holds the time of a sync and a mod version; notice_due compares them with the
 * version from the game's heartbeats and with the start time of the running game, and clears the
 * flag when either shows the restart is done. Probe and clock are fakes, so a test sets the game's
 * state and moves time past the cached process checks. The rest covers odd contents and odd things
 * at the flag's path: damaged text, folders, links, pipes and a huge file.
 */
#include "mod_deploy/restart_flag.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Hands back whatever the test put in the two fields. Empty text stands for a game that is not
// running.
class FakeProbe : public platform::ProcessProbe {
  public:
    std::optional<std::string> list = std::string("");
    std::optional<std::string> start = std::string("");
    std::optional<std::string> process_list() override { return list; }
    std::optional<std::string> game_start_time() override { return start; }
};

// The fake UTC time at which the fixture writes its flag. Game start times are given as offsets
// from it.
constexpr uint64_t kSyncMs = 1'767'323'045'120;

class RestartFlagTest : public ::testing::Test {
  protected:
    // Both variables are unset for the length of a test, so values from the surrounding
    // environment cannot stand in for the fake probe.
    testsupport::ScopedEnv no_running{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", std::nullopt};
    testsupport::ScopedEnv no_start{"DRAVEX_QWISP_TEST_PROCESS_START_MS", std::nullopt};
    testsupport::TempDir dir;
    support::FakeClock clock;
    FakeProbe probe;
    game_ready::BridgePoll bridge{clock};
    game_ready::ProcessChecks processes{clock, probe};
    game_ready::GameReady game{clock, bridge, processes, [] { return false; }, [] {}};
    // The fixture does not make the data folder itself; it leaves that to write().
    mod_deploy::RestartFlagFile flag{dir.path() / "data" / "restart_dravex.flag", clock};

    void SetUp() override {
        // Must come before write(), which stamps the flag with the clock's time.
        clock.set_utc(support::UtcTime(std::chrono::milliseconds(kSyncMs)));
        ASSERT_TRUE(flag.write().ok());
    }
    // Plays a game started at ms, or no game for nullopt. Moving the clock makes the next check
    // ask the probe again instead of using an older answer.
    void game_started_at(std::optional<uint64_t> ms) {
        probe.list = ms ? "Dravex.trek.exe 1 Console\n" : "";
        probe.start = ms ? std::to_string(*ms) : "";
        clock.advance(31s);  // past both caches
    }
    void write_raw(const std::string& bytes) {
        // Binary mode keeps line ends as given. The stream closes at the end of the statement, so
        // a file time set afterwards is not changed by a late write.
        std::ofstream(flag.path(), std::ios::binary) << bytes;
    }
};

TEST_F(RestartFlagTest, WritesOneCompactLine) {
    std::ifstream in(flag.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "{\"synced_at_ms\":1767323045120,\"mod_version\":\"0.5.1\"}\n");
    EXPECT_EQ(flag.read(), (mod_deploy::RestartFlag{kSyncMs, "0.5.1"}));
    EXPECT_TRUE(flag.exists());
}

TEST_F(RestartFlagTest, UnparsableFlagsCountFromTheFileTime) {
    // Some of a millisecond more, which the whole milliseconds drop.
    const int64_t file_time_ns = 5'000'123'456'700;
    // Spaces, other key order and extra keys are accepted. A missing or repeated key, a negative
    // or fractional time, text after the object or a byte order mark turn the flag into one with
    // the file's time and no version. Bytes that are not UTF-8 give no flag at all.
    struct Case {
        std::string bytes;
        std::optional<mod_deploy::RestartFlag> want;
    } cases[] = {
        {" {\"mod_version\":\"x\",\"synced_at_ms\":7,\"other\":[1]}\r\n",
         mod_deploy::RestartFlag{7, "x"}},
        {"", mod_deploy::RestartFlag{5'000'123, ""}},
        {"not json", mod_deploy::RestartFlag{5'000'123, ""}},
        {"{\"synced_at_ms\":7}", mod_deploy::RestartFlag{5'000'123, ""}},
        {"{\"synced_at_ms\":7,\"mod_version\":\"a\",\"mod_version\":\"b\"}",
         mod_deploy::RestartFlag{5'000'123, ""}},
        {"{\"synced_at_ms\":-7,\"mod_version\":\"a\"}", mod_deploy::RestartFlag{5'000'123, ""}},
        {"{\"synced_at_ms\":7.0,\"mod_version\":\"a\"}", mod_deploy::RestartFlag{5'000'123, ""}},
        {"{\"synced_at_ms\":7,\"mod_version\":\"a\"} x", mod_deploy::RestartFlag{5'000'123, ""}},
        {"\xEF\xBB\xBF{\"synced_at_ms\":7,\"mod_version\":\"a\"}",
         mod_deploy::RestartFlag{5'000'123, ""}},
        {"{\"synced_at_ms\":7,\"mod_version\":\"\xFF\"}", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        write_raw(c.bytes);
        // Has to follow the write, which sets the file time itself.
        ASSERT_EQ(platform::set_modified_time(flag.path(), file_time_ns), 0);
        EXPECT_EQ(flag.read(), c.want) << c.bytes;
    }
}

TEST_F(RestartFlagTest, FolderAtTheFlagPath) {
    ASSERT_TRUE(flag.clear().ok());
    EXPECT_FALSE(flag.exists());
    EXPECT_TRUE(flag.clear().ok());  // nothing to do
    // A folder does not count as a flag: it is not read or reported, and clear() succeeds without
    // removing it.
    fs::create_directory(flag.path());
    EXPECT_FALSE(flag.read());
    EXPECT_FALSE(flag.exists());
    EXPECT_TRUE(flag.clear().ok());
    EXPECT_TRUE(fs::is_directory(flag.path()));
}

// Either reason is enough. A matching version clears the flag even when the game started 5000 ms
// before the sync, and a start at or after the sync clears it whatever the version; one
// millisecond earlier does not.
TEST_F(RestartFlagTest, ClearedByMatchingVersionOrRestartAfterSync) {
    struct Case {
        const char* name;
        std::optional<std::string> reported;  // heartbeat version
        std::optional<uint64_t> started;      // game running since, or not running
        bool cleared;
    } cases[] = {
        {"installed version reported while running", "0.5.1", kSyncMs - 5000, true},
        {"installed version reported, game gone", "0.5.1", std::nullopt, true},
        {"other version, started before sync", "0.4.0", kSyncMs - 1, false},
        {"started exactly at sync", std::nullopt, kSyncMs, true},
        {"started after sync", "0.4.0", kSyncMs + 1, true},
        {"not running, nothing reported", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no reported version or cached process answer carries over.
        // The flag is rewritten too, since the case before may have cleared it.
        support::FakeClock clk;
        FakeProbe pr;
        game_ready::BridgePoll br{clk};
        game_ready::ProcessChecks pc{clk, pr};
        game_ready::GameReady g{clk, br, pc, [] { return false; }, [] {}};
        clk.set_utc(support::UtcTime(std::chrono::milliseconds(kSyncMs)));
        mod_deploy::RestartFlagFile f{flag.path(), clk};
        ASSERT_TRUE(f.write().ok());
        if (c.reported) {
            g.record_heartbeat({true, true, c.reported});
        }
        pr.list = c.started ? "Dravex.trek.exe 1 Console\n" : "";
        pr.start = c.started ? std::to_string(*c.started) : "";
        f.notice_due(g);
        EXPECT_EQ(!f.exists(), c.cleared) << c.name;
    }
}

TEST_F(RestartFlagTest, StartTimeRuleNeedsARunningGameAndLegacyFlagsNeedIt) {
    // A start time from the seam alone does not count while the game is not seen.
    {
        testsupport::ScopedEnv start("DRAVEX_QWISP_TEST_PROCESS_START_MS",
                                     std::to_string(kSyncMs + 10));
        flag.notice_due(game);
        EXPECT_TRUE(flag.exists());
    }
    // A legacy flag ignores the reported version but yields to a later game start.
    write_raw("legacy");
    // File times are in nanoseconds, hence the factor of a million; the flag then counts from the
    // same moment as a written one.
    ASSERT_EQ(platform::set_modified_time(flag.path(), int64_t{kSyncMs} * 1'000'000), 0);
    // A legacy flag reads with an empty version, and an empty version in a heartbeat must not pass
    // for a match.
    game.record_heartbeat({true, true, ""});
    game.record_heartbeat({true, true, "0.5.1"});
    game_started_at(kSyncMs - 1);
    flag.notice_due(game);
    EXPECT_TRUE(flag.exists());
    game_started_at(kSyncMs);
    flag.notice_due(game);
    EXPECT_FALSE(flag.exists());
}

TEST_F(RestartFlagTest, UnreadableFlagIsNeverClearedByTheCheck) {
    write_raw("\xFF\xFE");
    // Both reasons for clearing are given, the matching version and a start after the sync, yet
    // the flag stays because it cannot be read. An explicit clear() still removes it.
    game.record_heartbeat({true, true, "0.5.1"});
    game_started_at(kSyncMs + 1);
    flag.notice_due(game);
    EXPECT_TRUE(flag.exists());
    EXPECT_TRUE(flag.clear().ok());
    EXPECT_FALSE(flag.exists());
}

#ifndef _WIN32  // links need a privilege on Windows, which has no named pipes among files
TEST_F(RestartFlagTest, PutInPlaceOfALinkOrAPipeNeverWrittenThroughThem) {
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    const fs::path pipe = dir.path() / "pipe";
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path reader;  // a pipe held open for reading, so a write into it would not wait
    } cases[] = {
        {"a link to a file",
         [&] {
             ASSERT_TRUE(platform::write_file(elsewhere, "keep me").ok());
             fs::create_symlink(elsewhere, flag.path());
         },
         {}},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(flag.path().c_str(), 0600), 0); }, flag.path()},
        {"a link to a named pipe",
         [&] {
             ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             fs::create_symlink(pipe, flag.path());
         },
         pipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away what the case before left behind; removing a path that does not exist is no
        // error.
        fs::remove(flag.path());
        fs::remove(pipe);
        c.plant();
        // Opened before write() replaces the path, so the descriptor stays on the old pipe.
        // O_NONBLOCK keeps the open from waiting for a writer.
        const int reader = c.reader.empty() ? -1 : ::open(c.reader.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(flag.write().ok());
        // symlink_status does not follow links, so a regular file here means the link itself was
        // replaced, not its target.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(flag.path())));
        EXPECT_EQ(flag.read(), (mod_deploy::RestartFlag{kSyncMs, "0.5.1"}));
        if (reader >= 0) {
            char byte;
            // The read gives 0 or -1 when the pipe is empty, and 1 only if a byte went in.
            EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the pipe";
            ::close(reader);
        }
    }
    EXPECT_EQ(platform::read_file(elsewhere).value_or(""), "keep me");
}

TEST_F(RestartFlagTest, AFlagFarLargerThanOursIsNeverReadWhole) {
    {
        // Sparse: 64 GiB that take no room on the disk.
        const int fd = ::open(flag.path().c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // Only the length is set. Loading the file would take 64 GiB of memory, so read() has to
        // give up on it and return no flag, not even one with the file's time.
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        ::close(fd);
    }
    EXPECT_EQ(flag.read(), std::nullopt);
    EXPECT_TRUE(flag.exists());
    flag.notice_due(game);
    EXPECT_TRUE(flag.clear().ok());
    EXPECT_FALSE(flag.exists());
}
#endif

}  // namespace
