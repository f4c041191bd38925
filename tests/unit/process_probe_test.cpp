#include "platform/process_probe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "game_ready/game_ready.h"
#include "platform/fs.h"
#include "platform/process_probe_linux.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

pid_t spawn_copy(const std::filesystem::path& exe, const char* seconds) {
    std::string path = exe.string();
    std::string arg = seconds;
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A child process started from program with the argument vector argv, reading lines from the
// test through its standard input. Kept alive only for the checks, since other test processes may
// look at the process list meanwhile.
class Child {
  public:
    Child(const std::string& program, std::vector<std::string> argv) {
        int go[2];
        if (pipe(go) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(go[0]);
        input_ = go[1];
    }
    ~Child() {
        end();
        close(input_);
    }
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void next() { EXPECT_EQ(write(input_, "\n", 1), 1); }
    pid_t pid() const { return pid_; }

    // Waits until the process shows this task name and first argument: a program that starts or
    // execs is briefly seen with the names it had before. The bound is generous for loaded
    // machines.
    bool named(const std::string& task_name, const std::string& argv0) const {
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (int i = 0; i < 6000; ++i) {
            const std::string cmdline = platform::read_file(proc + "/cmdline").value_or("");
            if (platform::read_file(proc + "/comm").value_or("") == task_name + "\n" &&
                cmdline.substr(0, cmdline.find('\0')) == argv0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Readiness asks once a second: a game that starts is seen within about five seconds.
constexpr int kFiveLists = 5;

// The number of the first of at most `calls` process lists that names the game, 0 when none did.
int lists_until_seen(platform::ProcessProbe& probe, int calls) {
    for (int call = 1; call <= calls; ++call) {
        auto list = probe.process_list();
        if (list && list->find("Dravex.trek.exe\n") != std::string::npos) {
            return call;
        }
    }
    return 0;
}

// A game, and how it comes to carry the game's name: its task name, then its first argument.
struct GameCase {
    const char* how;
    std::string program;
    std::vector<std::string> argv;
    std::string task_name;
    std::string argv0;
    // A launcher first, seen by the probe under its own names, that becomes the game by exec when
    // it reads a line.
    bool launched = false;
};

TEST(ProcessProbe, SeesAGameNamedProcessAndItsStartTime) {
    // Every test in other processes would see these fake games too, so ctest runs it alone.
    if (std::getenv("QWISP_GAME_PROCESS_TEST_ALONE") == nullptr) {
        GTEST_SKIP() << "runs alone as ProcessProbe.GameProcessAlone";
    }
    testsupport::ScopedEnv no_running{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", std::nullopt};
    testsupport::ScopedEnv no_start{"DRAVEX_QWISP_TEST_PROCESS_START_MS", std::nullopt};
    testsupport::TempDir dir;
    // Stand-in games: copies of sleep and of the shell under the game's executable name.
    const std::string game = (dir.path() / "Dravex.trek.exe").string();
    const std::string launch = (dir.path() / "Launch-the-Dravex.trek.exe").string();
    std::filesystem::create_directory(dir.path() / "sh");
    const std::string game_shell = (dir.path() / "sh" / "Dravex.trek.exe").string();
    std::filesystem::copy_file("/bin/sleep", game);
    std::filesystem::copy_file("/bin/sleep", launch);
    std::filesystem::copy_file("/bin/sh", game_shell);
    const std::string windows_path = "Z:\\games\\Dravex.trek.exe";
    const std::string rename = "printf renamed > /proc/$$/comm; read line";

    const std::vector<GameCase> cases = {
        {"task name", game, {game, "300"}, "Dravex.trek.exe", game},
        // The task name is cut to "Launch-the-Drav": only the first argument names the game.
        {"first argument", launch, {launch, "300"}, "Launch-the-Drav", launch},
        {"renamed main thread", "/bin/sh", {windows_path, "-c", rename}, "renamed", windows_path},
        {"launcher's exec",
         "/bin/sh",
         {"qwisp-launcher", "-c", "read line; exec \"$0\" 300", game},
         "Dravex.trek.exe",
         game,
         true},
        {"launcher's exec, then a renamed main thread",
         "/bin/sh",
         {"qwisp-launcher", "-c", "read line; exec \"$0\" -c '" + rename + "'", game_shell},
         "renamed",
         game_shell,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Running before the probe's first look: seen at once.
        {
            Child running(c.program, c.argv);
            if (c.launched) {
                running.next();
            }
            ASSERT_TRUE(running.named(c.task_name, c.argv0));
            EXPECT_EQ(lists_until_seen(*platform::make_system_process_probe(), 1), 1);
        }

        // Started after the probe's first look, perhaps caught inside exec by a list made at
        // once: seen within the bound once its names are in place.
        auto probe = platform::make_system_process_probe();
        auto list = probe->process_list();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->find("Dravex.trek"), std::string::npos) << *list;
        const int64_t before = now_ms();
        Child started(c.program, c.argv);
        const int64_t after = now_ms();
        ASSERT_GT(started.pid(), 0);
        if (c.launched) {
            ASSERT_TRUE(started.named("sh", "qwisp-launcher"));
            ASSERT_TRUE(probe->process_list());
            started.next();
        }
        ASSERT_TRUE(probe->process_list());
        ASSERT_TRUE(started.named(c.task_name, c.argv0));
        if (lists_until_seen(*probe, kFiveLists) == 0) {
            ADD_FAILURE() << "not seen within " << kFiveLists << " lists";
            continue;
        }
        // Found, it stays found, whatever becomes of its task name.
        EXPECT_EQ(lists_until_seen(*probe, 1), 1);

        support::FakeClock clock;
        game_ready::ProcessChecks checks(clock, *probe);
        EXPECT_TRUE(checks.game_process_running());
        if (c.argv0 != launch) {
            // Only a process whose name begins with the game's has a start time; a launched
            // game's is its launcher's. Clock ticks and the boot-time reckoning allow some slack.
            const auto started_ms = checks.game_start_time_ms();
            EXPECT_GE(static_cast<int64_t>(started_ms.value_or(0)), before - 1000);
            EXPECT_LE(static_cast<int64_t>(started_ms.value_or(0)), after + 1000);
        }

        started.end();
        clock.advance(std::chrono::seconds(2));
        EXPECT_FALSE(checks.game_process_running());
        list = probe->process_list();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->find("Dravex.trek"), std::string::npos) << *list;
    }
}

// Processes end and are reaped between the probe's open and read of their entries; each such
// process is skipped, and the scan never fails or throws.
TEST(ProcessProbe, ScansWhileProcessesEndInBursts) {
    testsupport::TempDir dir;
    // Every new process is read whole (stat, then command line), so each one gives the probe two
    // reads that can race with its end.
    const auto exe = dir.path() / "qwisp-short-lived-process";
    std::filesystem::copy_file("/bin/sleep", exe);

    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int burst = 0; burst < 80 && !done; ++burst) {
            std::vector<pid_t> pids;
            for (int i = 0; i < 16; ++i) {
                pids.push_back(spawn_copy(exe, i % 2 == 0 ? "0" : "30"));
            }
            for (pid_t pid : pids) {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        }
        done = true;
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            t.join();
        }
    } join{done, churn};
    auto& probe = platform::system_process_probe();
    int scans = 0;
    while (!done) {
        EXPECT_TRUE(probe.process_list().has_value());
        EXPECT_TRUE(probe.game_start_time().has_value());
        ++scans;
    }
    EXPECT_GT(scans, 0);
}

// A folder laid out as /proc is, with processes the test writes.
class FakeProc {
  public:
    // flags 0x00200000 marks a kernel thread.
    void put(long pid, const std::string& task_name, uint64_t start_ticks,
             const std::string& cmdline, unsigned long flags = 0) {
        const auto dir = root.path() / std::to_string(pid);
        std::filesystem::create_directories(dir);
        std::string stat = std::to_string(pid) + " (" + task_name + ") S 1 1 1 0 -1 " +
                           std::to_string(flags) + " 0 0 0 0 0 0 0 0 20 0 1 0 " +
                           std::to_string(start_ticks) + " 1000 100\n";
        ASSERT_TRUE(platform::write_file(dir / "stat", stat).ok());
        ASSERT_TRUE(platform::write_file(dir / "comm", task_name + "\n").ok());
        ASSERT_TRUE(platform::write_file(dir / "cmdline", cmdline).ok());
    }
    void end(long pid) { std::filesystem::remove_all(root.path() / std::to_string(pid)); }

    testsupport::TempDir root;
};

// A game that starts under an id the probe knew, with the same task name as the process that
// had it, as processes run under a compatibility layer often share one: seen within the bound
// whatever id it takes, the ids of kernel threads included.
TEST(ProcessProbe, SeesAGameThatTakesTheIdOfAProcessKnownUnderTheSameName) {
    const std::string wine_argv0 = std::string("C:\\windows\\system32\\services.exe") + '\0';
    const std::string game_argv0 = std::string("Z:\\games\\Dravex.trek.exe") + '\0';
    for (long reused = 100; reused < 100 + kFiveLists; ++reused) {
        for (bool kernel : {false, true}) {
            SCOPED_TRACE("id " + std::to_string(reused) + (kernel ? ", a kernel thread's" : ""));
            FakeProc proc;
            for (long pid = 100; pid < 100 + kFiveLists; ++pid) {
                proc.put(pid, "wine64-preloade", 5000 + pid, wine_argv0,
                         kernel && pid == reused ? 0x00200000 : 0);
            }
            auto probe = platform::make_process_probe_at(proc.root.path());
            ASSERT_EQ(lists_until_seen(*probe, 2), 0);

            proc.end(reused);
            proc.put(reused, "wine64-preloade", 9000, game_argv0);
            EXPECT_NE(lists_until_seen(*probe, kFiveLists), 0);
            EXPECT_EQ(lists_until_seen(*probe, 1), 1);
        }
    }
}

}  // namespace
