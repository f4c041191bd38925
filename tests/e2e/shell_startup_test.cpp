// The real program under Xvfb: window, application log, start-up order, exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "support/qwisp_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::QwispProcess;

namespace {

// Splits on '\n' and drops it, so a final newline adds no empty entry. Empty text gives an empty
// vector, and a caller has to check for that before using front().
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Bare file names, not paths, from this one folder without going into subfolders. The set's size
// is therefore the number of directory entries.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

// Today's date as a log line would spell it, such as 2025-01-31. It uses gmtime_r, so the time
// zone of the test process has no say in it.
std::string utc_date_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

TEST(ShellStartup, WindowLogAndCleanExit) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // A zone far from UTC: the log must not follow it.
    QwispProcess app({.data_dir = data, .env = {{"TZ", "Pacific/Kiritimati"}}});
    // The file log is read further down without a retry, so this wait makes sure start-up has got
    // as far as the server first.
    ASSERT_TRUE(app.wait_for_stdout("Loopback server listening on http://127.0.0.1:8765", 30s))
        << app.stdout_text() << app.stderr_text();
    const unsigned long window = app.find_window(10s);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(app.window_size(window), std::make_pair(720, 640));

    const std::string log = platform::read_file(data / "logs" / "dravex-qwisp.log").value();
    // Accepts a line such as "[2025-01-31][12:34:56][some::target][INFO] text". regex_match must
    // cover the whole line, and '.' stops at a carriage return, so stray line endings fail too.
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]]+\]\[(INFO|WARN|ERROR)\] .*)");
    const auto log_lines = lines_of(log);
    ASSERT_FALSE(log_lines.empty());
    for (const auto& l : log_lines) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    // substr(1, 10) skips the opening bracket: "[2025-01-31][..." gives "2025-01-31". Kiritimati
    // is at UTC+14, so from 10:00 UTC on its date is one day ahead and a log in local time would
    // fail here.
    EXPECT_EQ(log_lines.front().substr(1, 10), utc_date_now());
    // Standard output carries the same lines.
    EXPECT_NE(app.stdout_text().find(log_lines.front()), std::string::npos);

    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}

TEST(ShellStartup, HandOffIsImportedBeforeTheWindowWithoutALogLine) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // The program has not run yet, so the test makes the data folder itself and puts both hand-off
    // files in place before the start.
    fs::create_directories(data / "provision");
    ASSERT_TRUE(
        platform::write_file(data / "provision" / "device-token.pending", "tok-e2e-1\n").ok());
    ASSERT_TRUE(platform::write_file(data / "provision" / "device-name.pending", "Kid PC").ok());
    QwispProcess app({.data_dir = data});
    // Nothing is waited for between finding the window and the checks below. That is what shows
    // the import came first: files taken in later could still be lying there.
    ASSERT_NE(app.find_window(30s), 0u) << app.stderr_text();
    EXPECT_FALSE(fs::exists(data / "provision" / "device-token.pending"));
    EXPECT_FALSE(fs::exists(data / "provision" / "device-name.pending"));
    const std::string prefs = platform::read_file(data / "preferences.json").value_or("");
    // The quotes are part of the search, so the name must stand as a complete JSON string and not
    // as a piece of a longer one.
    EXPECT_NE(prefs.find("\"Kid PC\""), std::string::npos) << prefs;
    // The searches below expect to find nothing, which means little on a log that has barely
    // begun. Waiting for the server line lets start-up write its share first.
    ASSERT_TRUE(app.wait_for_stdout("listening", 20s));
    const std::string log = platform::read_file(data / "logs" / "dravex-qwisp.log").value();
    for (const char* word : {"provision", "import", "tok-e2e-1", "Kid PC"}) {
        EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
    }
    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0);
}

// The hand-off import runs before the log exists; what went wrong then is in the log all the same.
TEST(ShellStartup, WarningsFromBeforeTheLogAreWrittenToIt) {
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data / "provision");
    // An object that is opened and never closed does not parse as JSON, which brings about the
    // warning looked for below.
    ASSERT_TRUE(platform::write_file(data / "preferences.json", "{damaged").ok());
    ASSERT_TRUE(platform::write_file(data / "provision" / "voice-auto-send.pending", "").ok());
    QwispProcess app({.data_dir = data});
    ASSERT_TRUE(app.wait_for_stdout("listening", 30s)) << app.stdout_text() << app.stderr_text();
    const std::string log = platform::read_file(data / "logs" / "dravex-qwisp.log").value();
    // The match includes target and level, so a warning held back until the log opened must still
    // appear under the settings module and as WARN.
    EXPECT_NE(log.find("[app_lib::settings][WARN] preferences.json was damaged"), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(data / "provision" / "voice-auto-send.pending"));
    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0);
}

// OpenMP reads its wait policy only as the program loads: the program sets it for itself, so that
// the speech threads do not spin on busy cores, and a policy the user set is left as it is.
TEST(ShellStartup, SpeechThreadsWaitPassivelyUnlessToldOtherwise) {
    for (const auto& [given, expected] :
         std::vector<std::pair<std::string, std::string>>{{"", "passive"}, {"active", "active"}}) {
        SCOPED_TRACE("given \"" + given + "\"");
        testsupport::TempDir tmp;
        QwispProcess app({.data_dir = tmp.path() / "data", .env = {{"OMP_WAIT_POLICY", given}}});
        ASSERT_TRUE(app.wait_for_stdout("listening", 30s)) << app.stderr_text();
        // The environment the running program image started with.
        const std::string vars_text =
            platform::read_file("/proc/" + std::to_string(app.pid()) + "/environ").value_or("");
        // Stays in place when the variable is absent altogether, so a failure message tells that
        // case from a variable set to nothing.
        std::string policy = "(none)";
        std::istringstream vars(vars_text);
        // Linux separates the entries of this file with NUL bytes and shows the environment as it
        // was at exec. A setenv made later inside the program would not appear, so "passive" here
        // means the image was started with it.
        for (std::string var; std::getline(vars, var, '\0');) {
            if (var.rfind("OMP_WAIT_POLICY=", 0) == 0) {
                // "OMP_WAIT_POLICY=" is 16 characters long, so the rest of the entry is the value.
                // The rfind at position 0 is a prefix test.
                policy = var.substr(16);
            }
        }
        EXPECT_EQ(policy, expected);
        ASSERT_TRUE(app.close_window());
        EXPECT_EQ(app.wait_exit(20s), 0);
    }
}

TEST(ShellStartup, RotationAndPruningAtStart) {
    testsupport::TempDir tmp;
    const fs::path logs = tmp.path() / "data" / "logs";
    fs::create_directories(logs);
    // 2'097'152 bytes are 2 * 1024 * 1024. The stream is a temporary, closed at the end of the
    // statement, so the bytes are in the file before the program starts.
    std::ofstream(logs / "dravex-qwisp.log", std::ios::binary) << std::string(2'097'152, 'x');
    for (const char* n :
         {"dravex-qwisp_.log", "dravex-qwisp_2020-01-01_00-00-00.log",
          "dravex-qwisp_2020-01-02_00-00-00.log", "dravex-qwisp_2020-01-03_00-00-00.log",
          "dravex-qwisp_2020-01-04_00-00-00.log", "dravex-qwisp_2020-01-05_00-00-00.log"}) {
        std::ofstream(logs / n) << "old\n";
    }
    QwispProcess app({.data_dir = tmp.path() / "data"});
    ASSERT_TRUE(app.wait_for_stdout("listening", 30s)) << app.stderr_text();
    // Six old files and the newly rotated one make seven; three are pruned, four stay, and the
    // fresh active log brings the count to five.
    std::set<std::string> names = names_in(logs);
    // The full file became the newest rotated one; the three oldest went to keep four.
    EXPECT_EQ(names.size(), 5u);
    // The undated name goes with the oldest: by name '.' sorts before '2', which puts it ahead of
    // the dated files.
    for (const char* gone : {"dravex-qwisp_.log", "dravex-qwisp_2020-01-01_00-00-00.log",
                             "dravex-qwisp_2020-01-02_00-00-00.log"}) {
        EXPECT_EQ(names.count(gone), 0u) << gone;
    }
    std::string rotated;
    for (const auto& n : names) {
        // Picks the file rotated in this run: dated 20xx but not 2020, the year of the planted
        // ones. The active log has '.' where the prefix has '_', so it does not match.
        if (n.rfind("dravex-qwisp_20", 0) == 0 && n.rfind("dravex-qwisp_2020", 0) != 0) {
            rotated = n;
        }
    }
    ASSERT_FALSE(rotated.empty());
    EXPECT_TRUE(std::regex_match(
        rotated, std::regex(R"(dravex-qwisp_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));
    // The unchanged size shows that the full log was kept whole under its new name, neither cut
    // nor added to.
    EXPECT_EQ(fs::file_size(logs / rotated), 2'097'152u);
    EXPECT_LT(fs::file_size(logs / "dravex-qwisp.log"), 2'097'152u);
    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST(ShellStartup, FailedStartEndsWith101OnStandardErrorAndNoWindow) {
    struct Case {
        const char* what;
        // Puts a plain file where the program needs its log folder, so that the folder cannot be
        // made.
        bool logs_is_a_file;
        bool with_display;
    } cases[] = {
        {"a file named logs", true, true},
        {"no display", false, false},
    };
    for (const auto& c : cases) {
        testsupport::TempDir tmp;
        const fs::path data = tmp.path() / "data";
        fs::create_directories(data);
        if (c.logs_is_a_file) {
            ASSERT_TRUE(platform::write_file(data / "logs", "not a folder").ok());
        }
        QwispProcess app({.data_dir = data, .with_display = c.with_display});
        // No window is closed here: the program has to end by itself. Waiting for the exit first
        // also means standard error is complete when it is searched below.
        EXPECT_EQ(app.wait_exit(30s), 101) << c.what;
        EXPECT_NE(app.stderr_text().find("error while building the application"), std::string::npos)
            << c.what << ": " << app.stderr_text();
        EXPECT_EQ(app.stdout_text().find("listening"), std::string::npos) << c.what;
    }
}
