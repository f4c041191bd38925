/*
 * Tests the program's log from the text of one line up to the installed sink. The first test
 * checks the line format alone; the AppLogFileTest cases write through an AppLogFile in a
 * temporary folder, with a fake clock that stands still unless a test moves it, so the names of
 * rotated files are known beforehand. The AppLogInstall cases use the process-wide sink and secret
 * mask, and those that install a log take the sink out again before they end. The last test has
 * several threads write through rotations.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/app_log_file.h"
#include "platform/fs.h"
#include "support/app_log.h"
#include "support/clock.h"
#include "support/secret_mask.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using platform::AppLogFile;
using support::LogLevel;

namespace {

// 2026-03-01 14:05:09 UTC
constexpr int64_t kMarch1 = 1'772'373'909;

support::UtcTime at(int64_t unix_secs) {
    return support::UtcTime(std::chrono::seconds(unix_secs));
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

void write_bytes(const fs::path& p, size_t n, char c = 'x') {
    std::ofstream(p, std::ios::binary) << std::string(n, c);
}

unsigned mode_of(const fs::path& p) {
    // Zeroed first, so that a path stat cannot read gives mode 0, which matches neither 0700 nor
    // 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) {
    return platform::read_file(p).value();
}

// Gives each test an empty folder, a clock stopped at kMarch1 and a stream that collects the log's
// own error reports. logs() lies two levels below the temporary folder, so opening the log has to
// create both. make() only constructs the log; the test calls open() or goes straight to
// write_line(). The log works with the fixture's clock itself, so advancing it later changes the
// names of later rotations.
class AppLogFileTest : public ::testing::Test {
  protected:
    AppLogFileTest() { clock.set_utc(at(kMarch1)); }
    fs::path logs() const { return tmp.path() / "data" / "logs"; }
    std::unique_ptr<AppLogFile> make() {
        return std::make_unique<AppLogFile>(platform::LogFileTarget{logs(), "dravex-qwisp"},
                                            platform::kLogFileLimit, platform::kRotatedLogsKept,
                                            clock, &errors);
    }
    testsupport::TempDir tmp;
    support::FakeClock clock;
    std::ostringstream errors;
};

}  // namespace

TEST(AppLogFormat, LineIsUtcWhateverTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the text getenv points to; below, the old pointer is
    // only tested for null.
    std::string saved = old ? old : "";
    setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local date would be the next day
    tzset();
    EXPECT_EQ(platform::format_log_line(at(kMarch1), LogLevel::Warn, "app_lib",
                                        "Voice hotkey not registered: unsupported hotkey: F11"),
              "[2026-03-01][14:05:09][app_lib][WARN] Voice hotkey not registered: unsupported "
              "hotkey: F11");
    // Part of a second is cut off, not rounded: 14:05:10.999 is written as 14:05:10. The line feed
    // in the text becomes a backslash and an n, so the record stays on one line.
    EXPECT_EQ(platform::format_log_line(at(kMarch1 + 1) + std::chrono::milliseconds(999),
                                        LogLevel::Info, "app_lib::loopback", "a\nb"),
              "[2026-03-01][14:05:10][app_lib::loopback][INFO] a\\nb");
    EXPECT_EQ(platform::format_log_line(at(0), LogLevel::Error, "Gtk", "x"),
              "[1970-01-01][00:00:00][Gtk][ERROR] x");
    // The text's own "\n" (two characters) stays apart from an escaped line break.
    EXPECT_EQ(platform::format_log_line(at(0), LogLevel::Info, "a\\b", "C:\\new\\n\n\\\n"),
              "[1970-01-01][00:00:00][a\\\\b][INFO] C:\\\\new\\\\n\\n\\\\\\n");
    // An unset TZ and an empty one mean different things, so an unset one is removed again and not
    // set to the empty string.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(AppLogFileTest, FirstOpenCreatesPrivateFoldersAndEmptyFile) {
    // Under this umask plain creation would give 0755 folders and a 0644 file, so the modes
    // checked below can only come from the log itself. The umask belongs to the whole process and
    // is put back right after open().
    const mode_t umask_before = ::umask(022);
    auto log = make();
    ASSERT_TRUE(log->open().ok());
    ::umask(umask_before);
    EXPECT_EQ(mode_of(logs().parent_path()), 0700u);
    EXPECT_EQ(mode_of(logs()), 0700u);
    EXPECT_EQ(mode_of(logs() / "dravex-qwisp.log"), 0600u);
    EXPECT_EQ(names_in(logs()), std::set<std::string>{"dravex-qwisp.log"});
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp.log"), 0u);
    log->write_line("one");
    log->write_line("two");
    EXPECT_EQ(slurp(logs() / "dravex-qwisp.log"), "one\ntwo\n");
    EXPECT_TRUE(errors.str().empty());
}

TEST_F(AppLogFileTest, FileAtTheLimitIsRotatedAtOpenOneByteLessOnFirstWrite) {
    fs::create_directories(logs());
    write_bytes(logs() / "dravex-qwisp.log", platform::kLogFileLimit);
    {
        auto log = make();
        ASSERT_TRUE(log->open().ok());
        EXPECT_EQ(
            names_in(logs()),
            (std::set<std::string>{"dravex-qwisp.log", "dravex-qwisp_2026-03-01_14-05-09.log"}));
        EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp.log"), 0u);
    }
    fs::remove_all(logs());
    fs::create_directories(logs());
    // One byte below the limit: open() leaves the file alone, and the empty line adds just its
    // line feed. The next line, "z" with its line feed, would go two bytes past the limit, so the
    // rotation comes before it is written.
    write_bytes(logs() / "dravex-qwisp.log", platform::kLogFileLimit - 1);
    auto log = make();
    ASSERT_TRUE(log->open().ok());
    EXPECT_EQ(names_in(logs()), std::set<std::string>{"dravex-qwisp.log"});
    log->write_line("");  // exactly reaches the limit: no rotation
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp.log"), platform::kLogFileLimit);
    // Moves the clock between open() and the rotation: the rotated file is then named 14-05-10,
    // which shows that the name carries the time of the rotation and not of the opening.
    clock.advance(std::chrono::seconds(1));
    log->write_line("z");
    EXPECT_EQ(slurp(logs() / "dravex-qwisp.log"), "z\n");
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp_2026-03-01_14-05-10.log"),
              platform::kLogFileLimit);
}

TEST_F(AppLogFileTest, OversizedLineIsWrittenWholeAndTheNextLineRotates) {
    auto log = make();
    ASSERT_TRUE(log->open().ok());
    // With its line feed this line takes limit + 11 bytes, more than a file should hold. It is not
    // split; the file just ends up too large, and the next line moves it to a rotated name.
    const std::string big(platform::kLogFileLimit + 10, 'b');
    log->write_line(big);
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp.log"), big.size() + 1);
    log->write_line("after");
    EXPECT_EQ(slurp(logs() / "dravex-qwisp.log"), "after\n");
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp_2026-03-01_14-05-09.log"), big.size() + 1);
}

TEST_F(AppLogFileTest, PruningKeepsFourRotatedFilesByteOrderOfSuffix) {
    fs::create_directories(logs());
    for (const char* n :
         {"dravex-qwisp_.log", "dravex-qwisp_2026-01-01_00-00-00.log",
          "dravex-qwisp_2026-01-01_00-00-00x.log", "dravex-qwisp_2026-02-01_00-00-00.log",
          "dravex-qwisp_2026-02-02_00-00-00.log", "dravex-qwisp_2026-02-03_00-00-00.log",
          "dravex-qwisp_2025-01-01_00-00-00.log.bak", "other.log", "dravex-qwisp.txt"}) {
        // Only names made of the log's name, an underscore, a suffix and .log count as rotated
        // files. The .log.bak file, other.log and the .txt file do not, so they neither use up a
        // place nor get deleted in the two prunings below.
        write_bytes(logs() / n, 3);
    }
    auto log = make();
    ASSERT_TRUE(log->open().ok());
    // Six rotated files at start: the empty suffix and the shortest 2026-01-01 one go.
    EXPECT_EQ(names_in(logs()),
              (std::set<std::string>{
                  "dravex-qwisp.log", "dravex-qwisp_2026-01-01_00-00-00x.log",
                  "dravex-qwisp_2026-02-01_00-00-00.log", "dravex-qwisp_2026-02-02_00-00-00.log",
                  "dravex-qwisp_2026-02-03_00-00-00.log",
                  "dravex-qwisp_2025-01-01_00-00-00.log.bak", "other.log", "dravex-qwisp.txt"}));

    // Four at a rotation: the first goes, the current file becomes the fourth.
    log->write_line(std::string(platform::kLogFileLimit, 'a'));
    // The line before took limit + 1 bytes with its line feed, so this one rotates. The suffix
    // ending in x is now the lowest in byte order and goes, which leaves the three February files
    // and the new one from March.
    log->write_line("next");
    EXPECT_EQ(names_in(logs()),
              (std::set<std::string>{
                  "dravex-qwisp.log", "dravex-qwisp_2026-02-01_00-00-00.log",
                  "dravex-qwisp_2026-02-02_00-00-00.log", "dravex-qwisp_2026-02-03_00-00-00.log",
                  "dravex-qwisp_2026-03-01_14-05-09.log",
                  "dravex-qwisp_2025-01-01_00-00-00.log.bak", "other.log", "dravex-qwisp.txt"}));
}

TEST_F(AppLogFileTest, SecondRotationWithinOneSecondKeepsTheFirstAsBak) {
    auto log = make();
    ASSERT_TRUE(log->open().ok());
    const std::string big(platform::kLogFileLimit, 'a');
    log->write_line(big);
    log->write_line("second");  // rotates
    log->write_line(big);       // rotates again within the same second
    EXPECT_EQ(names_in(logs()),
              (std::set<std::string>{"dravex-qwisp.log", "dravex-qwisp_2026-03-01_14-05-09.log",
                                     "dravex-qwisp_2026-03-01_14-05-09.log.bak"}));
    // Three files, three writes: the first big line was rotated to the plain name and then moved
    // aside to .bak when the second rotation needed that name, "second" took its place, and the
    // last big line is in the current file.
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp_2026-03-01_14-05-09.log.bak"), big.size() + 1);
    EXPECT_EQ(slurp(logs() / "dravex-qwisp_2026-03-01_14-05-09.log"), "second\n");
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp.log"), big.size() + 1);
}

// However many rotations fall within one second, every line stays in some file.
TEST_F(AppLogFileTest, ManyRotationsWithinOneSecondKeepEveryLine) {
    AppLogFile log({logs(), "dravex-qwisp"}, 10, platform::kRotatedLogsKept, clock, &errors);
    ASSERT_TRUE(log.open().ok());
    std::multiset<std::string> written;
    for (int i = 1; i <= 8; ++i) {
        const std::string line = "line " + std::to_string(i) + "!";
        log.write_line(line);  // each line fills a file: every next one rotates
        written.insert(line);
    }
    EXPECT_TRUE(errors.str().empty()) << errors.str();
    // Reads back whatever files there are, .bak included, without fixing which line belongs in
    // which. Comparing multisets finds a lost line as well as one written twice.
    std::multiset<std::string> kept;
    for (const auto& name : names_in(logs())) {
        std::istringstream in(slurp(logs() / name));
        for (std::string line; std::getline(in, line);) {
            kept.insert(line);
        }
    }
    EXPECT_EQ(kept, written);
    EXPECT_TRUE(names_in(logs()).count("dravex-qwisp_2026-03-01_14-05-09.log.bak"));
}

TEST_F(AppLogFileTest, FailedRotationKeepsTextPendingAndReopensLater) {
    fs::create_directories(logs());
    // A rotated "file" that cannot be deleted: a folder with something in it.
    fs::create_directories(logs() / "dravex-qwisp_0.log" / "keep");
    // With the folder above this makes four rotated files, as many as are kept, so open() has
    // nothing to prune. The rotation below must remove one first, and _0.log is the lowest in
    // order.
    for (const char* n : {"dravex-qwisp_1.log", "dravex-qwisp_2.log", "dravex-qwisp_3.log"}) {
        write_bytes(logs() / n, 1);
    }
    auto log = make();
    ASSERT_TRUE(log->open().ok());
    const std::string big(platform::kLogFileLimit, 'a');
    log->write_line(big);
    log->write_line("lost for now");
    // The rotation could not remove the folder, so it was given up. The report names the failure
    // and repeats the line that could not be written.
    EXPECT_EQ(errors.str().rfind("Error performing logging.", 0), 0u) << errors.str();
    EXPECT_NE(errors.str().find("lost for now"), std::string::npos);
    // The current file keeps its name and its lines.
    EXPECT_EQ(fs::file_size(logs() / "dravex-qwisp.log"), big.size() + 1);

    log->write_line("still pending");
    // Clears the obstacle. The next write rotates the full file away and then writes the two held
    // lines before its own, in the order they came.
    fs::remove_all(logs() / "dravex-qwisp_0.log");
    errors.str("");
    log->write_line("recovered");
    EXPECT_TRUE(errors.str().empty()) << errors.str();
    EXPECT_EQ(slurp(logs() / "dravex-qwisp.log"), "lost for now\nstill pending\nrecovered\n");
}

// While the file cannot be written, the lines held for it are bounded (the oldest go) and the
// failure is reported once; the file later says how many lines it lost.
TEST_F(AppLogFileTest, BacklogIsCappedAndTheFailureReportedOnce) {
    // The log is not opened and its folder does not exist yet, so each write in the loop fails and
    // its line is held. The last argument caps the held text at 100 bytes.
    AppLogFile log(platform::LogFileTarget{logs(), "dravex-qwisp"}, platform::kLogFileLimit,
                   platform::kRotatedLogsKept, clock, &errors, 100);
    for (int i = 0; i < 1000; ++i) {
        log.write_line("held line " + std::to_string(1000 + i));  // 15 bytes with its line feed
    }
    size_t reports = 0;
    // Counts how often the message occurs. Each search starts one past the last hit; started at
    // the hit itself it would find the same one without end.
    for (size_t at = errors.str().find("Error performing logging."); at != std::string::npos;
         at = errors.str().find("Error performing logging.", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << errors.str();

    fs::create_directories(logs());
    log.write_line("back");
    // Six held lines of 15 bytes make 90 and fit into the 100, a seventh would make 105, so 1000 -
    // 6 = 994 were dropped. The notice about them comes first, in the format of an ordinary
    // warning, so a reader meets the gap where it belongs in time.
    EXPECT_EQ(slurp(logs() / "dravex-qwisp.log"),
              "[2026-03-01][14:05:09][app_lib][WARN] 994 earlier lines could not be written to "
              "this file and were dropped\nheld line 1994\nheld line 1995\nheld line 1996\n"
              "held line 1997\nheld line 1998\nheld line 1999\nback\n");
}

TEST(AppLogInstall, FileCannotBeSetUpWhenLogsIsAFile) {
    testsupport::TempDir tmp;
    // A plain file stands where the log's folder should be, so the folder cannot be made. The
    // installation must report that as a failed status.
    ASSERT_TRUE(platform::write_file(tmp.path() / "logs", "x").ok());
    auto st = platform::install_app_log({tmp.path() / "logs", "dravex-qwisp"});
    EXPECT_FALSE(st.ok());
}

#ifndef _WIN32  // links need a privilege on Windows, which has no named pipes among files
// A link or a pipe at the log's path is neither followed nor waited on: the log cannot be set up,
// and says why, at once.
TEST_F(AppLogFileTest, LinkOrPipeAtThePathIsNeverOpened) {
    const fs::path outside = tmp.path() / "outside.log";
    struct Case {
        const char* name;
        // Must return void, because ASSERT_EQ in the pipe's case can only be used in a function
        // without a result. A failure there leaves the lambda, not the test.
        std::function<void(const fs::path&)> make;
        const char* why;
    } cases[] = {
        {"symbolic link",
         [&](const fs::path& p) {
             write_bytes(outside, 0);
             fs::create_symlink(outside, p);
         },
         "it is a symbolic link"},
        {"link to nowhere", [&](const fs::path& p) { fs::create_symlink(tmp.path() / "none", p); },
         "it is a symbolic link"},
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is not a plain file"},
    };
    fs::create_directories(logs());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = logs() / "dravex-qwisp.log";
        c.make(path);
        auto log = make();
        auto st = log->open();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "cannot open " + path.string() + ": " + c.why);
        log->write_line("held");
        // Removes the link itself and not the file it points to, so outside.log is still there for
        // the check at the end. With the path free, the next write makes a plain file and puts the
        // held line first.
        fs::remove(path);
        log->write_line("written");
        EXPECT_EQ(slurp(path), "held\nwritten\n");
        fs::remove(path);
    }
    EXPECT_EQ(slurp(outside), "");
    // Opening a dangling link for writing with creation allowed would have made its target, so its
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}
#endif

TEST(AppLogInstall, InfoAndAboveReachStdoutAndFileDebugNeither) {
    testsupport::TempDir tmp;
    ASSERT_TRUE(platform::install_app_log({tmp.path() / "logs", "dravex-qwisp"}).ok());
    testing::internal::CaptureStdout();
    support::log(LogLevel::Debug, "app_lib", "hidden");
    support::log_warn("app_lib", "shown");
    const std::string out = testing::internal::GetCapturedStdout();
    // The sink belongs to the whole process; left in place, it would send the records of later
    // tests to this test's log.
    support::set_log_sink({});
    const std::string file = slurp(tmp.path() / "logs" / "dravex-qwisp.log");
    EXPECT_EQ(out, file);
    EXPECT_NE(file.find("][app_lib][WARN] shown\n"), std::string::npos);
    EXPECT_EQ(file.find("hidden"), std::string::npos);
}

// The steps before the log exists (the hand-off import, the legacy key move) have their warnings
// written once it does; what was said meanwhile at information level stays unsaid.
TEST(AppLogInstall, WarningsHeldUntilTheLogIsUpAreWrittenThenOnce) {
    testsupport::TempDir tmp;
    // The hold only matters while no sink is set, so the present one is taken out first and put
    // back at the end.
    auto previous = support::set_log_sink({});
    support::hold_records_until_sink();
    support::log_warn("app_lib::settings", "before the log");
    support::log_info("app_lib::settings", "not kept");
    ASSERT_TRUE(platform::install_app_log({tmp.path() / "logs", "dravex-qwisp"}).ok());
    testing::internal::CaptureStdout();
    support::log_warn("app_lib", "after");
    (void)testing::internal::GetCapturedStdout();
    support::set_log_sink({});
    support::log_warn("app_lib", "no longer held");
    support::set_log_sink(previous);
    const std::string file = slurp(tmp.path() / "logs" / "dravex-qwisp.log");
    const auto held = file.find("[app_lib::settings][WARN] before the log\n");
    ASSERT_NE(held, std::string::npos) << file;
    // The record from before the installation has to stand ahead of the first one logged after it,
    // so the file keeps the order in which things were said.
    EXPECT_LT(held, file.find("[app_lib][WARN] after\n")) << file;
    EXPECT_EQ(file.find("not kept"), std::string::npos) << file;
    EXPECT_EQ(file.find("no longer held"), std::string::npos) << file;
}

// The stored secrets never reach either output, in any form a remote service may echo them in,
// and no remote text can end a line or forge one.
TEST(AppLogInstall, SecretsAreMaskedAndControlCharactersEscapedOnBothOutputs) {
    testsupport::TempDir tmp;
    ASSERT_TRUE(platform::install_app_log({tmp.path() / "logs", "dravex-qwisp"}).ok());
    // The mask is shared by the whole process. Emptied here, it holds only the secrets added
    // below; emptied again at the end, it does not alter the text of later tests.
    support::secret_mask().forget_all();
    EXPECT_TRUE(support::secret_mask().add("t0k/en+9\"Zq"));
    EXPECT_TRUE(support::secret_mask().add("grok-k3y-old"));
    EXPECT_TRUE(support::secret_mask().add("grok-k3y-new"));  // the old one stays masked
    // Masking a single letter would strike it out of ordinary words throughout the log, so add()
    // refuses it and says so with false.
    EXPECT_FALSE(support::secret_mask().add("e")) << "too short to be masked";
    testing::internal::CaptureStdout();
    support::log_warn("app_lib::log_upload",
                      "ingest replied 401: {\"token\":\"t0k/en+9\\\"Zq\"} t0k\\/en+9\\\"Zq "
                      "url t0k%2Fen%2b9%22Zq escaped \\u0074\\u0030k\\u002fen\\u002B9\\\\\\\"Zq "
                      "keys grok-k3y-old grok-k3y-new GROK-K3Y-NEW Z3Jvay1rM3ktbmV3\r\n"
                      "[2026-01-01][00:00:00][app_lib][ERROR] forged\x1b[2J\xc2\x85\xe2\x80\xa8"
                      "end");
    const std::string out = testing::internal::GetCapturedStdout();
    support::set_log_sink({});
    support::secret_mask().forget_all();
    const std::string file = slurp(tmp.path() / "logs" / "dravex-qwisp.log");
    EXPECT_EQ(out, file);
    // The text holds a carriage return, a line feed, an escape character and the line separators
    // U+0085 and U+2028. All of them come out as visible escapes, so the one line feed in the file
    // is the record's own end and the forged record stays inside it.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(
        file.find("][app_lib::log_upload][WARN] ingest replied 401: {\"token\":\"[REDACTED]\"} "
                  "[REDACTED] url [REDACTED] escaped [REDACTED] keys [REDACTED] "
                  "[REDACTED] [REDACTED] [REDACTED]\\r\\n[2026-01-01][00:00:00][app_lib][ERROR] "
                  "forged\\u001b[2J\\u0085\\u2028end\n"),
        std::string::npos)
        << file;
}

// Each reading is a second later, so every rotation gets a name of its own.
class TickingClock : public support::Clock {
  public:
    support::SteadyTime steady_now() const override { return {}; }
    // The increment yields the old value, so the first reading is 14:05:09, the second 14:05:10
    // and so on.
    support::UtcTime utc_now() const override { return at(kMarch1 + ticks_++); }

  private:
    // Mutable because utc_now() is const, and atomic so that readings from several threads cannot
    // get the same second.
    mutable std::atomic<int64_t> ticks_{0};
};

TEST(AppLogFileConcurrency, LinesFromManyThreadsStayWholeAcrossRotations) {
    testsupport::TempDir tmp;
    TickingClock clock;
    // A small limit makes the threads rotate while they write.
    AppLogFile log({tmp.path(), "dravex-qwisp"}, 4096, 100, clock);
    ASSERT_TRUE(log.open().ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied, since the loop changes it while the threads run. The log is shared by
        // reference, which holds because the threads are joined before it goes out of scope.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                log.write_line("thread " + std::to_string(t) + " line " + std::to_string(i) +
                               std::string(40, 'x'));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    size_t lines = 0;
    const std::regex whole(R"(thread \d line \d+x{40})");
    // The lines are 56 to 58 bytes long and come to 45,960 in all, about a dozen files of 4096
    // bytes. That is far below the 100 rotated files kept, so pruning takes none and all 4 x 200 =
    // 800 lines can be asked for.
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        std::istringstream in(slurp(e.path()));
        // A line is counted only after it matched as a whole; text of two threads run together, or
        // a line cut by a rotation, fails the match.
        for (std::string line; std::getline(in, line); ++lines) {
            ASSERT_TRUE(std::regex_match(line, whole)) << line;
        }
    }
    EXPECT_EQ(lines, 800u);
}
