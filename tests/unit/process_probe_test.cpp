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

#include "game_ready.h"
#include "support/fs.h"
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

// A stand-in game: a copy of sleep named as the game's executable. Kept alive only for the
// checks, since other test processes may look at the process list meanwhile.
class FakeGameProcess {
  public:
    FakeGameProcess(const std::filesystem::path& dir, const std::string& name) {
        auto exe = dir / name;
        std::filesystem::copy_file("/bin/sleep", exe);
        pid_ = spawn_copy(exe, "30");
    }
    ~FakeGameProcess() { end(); }
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A shell run as argv0 with a script that waits for lines on its standard input.
class ShellProcess {
  public:
    ShellProcess(std::string argv0, std::string script) {
        int go[2];
        if (pipe(go) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
        std::string c = "-c";
        char* argv[] = {argv0.data(), c.data(), script.data(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(go[0]);
        input_ = go[1];
    }
    ~ShellProcess() {
        close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void next() { EXPECT_EQ(write(input_, "\n", 1), 1); }
    // Waits until the process's task name is name.
    bool named(const std::string& name) {
        const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
        for (int i = 0; i < 500; ++i) {
            if (support::read_file(comm).value_or("") == name + "\n") {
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

TEST(ProcessProbe, SeesAGameNamedProcessAndItsStartTime) {
    // Every test in other processes would see this fake game too, so ctest runs it alone.
    if (std::getenv("QWISP_GAME_PROCESS_TEST_ALONE") == nullptr) {
        GTEST_SKIP() << "runs alone as ProcessProbe.GameProcessAlone";
    }
    testsupport::ScopedEnv no_running{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", std::nullopt};
    testsupport::ScopedEnv no_start{"DRAVEX_QWISP_TEST_PROCESS_START_MS", std::nullopt};
    testsupport::TempDir dir;
    auto probe = platform::make_system_process_probe();
    auto list = probe->process_list();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find("Dravex.trek"), std::string::npos) << *list;

    // The first name is the task name whole; the second's task name is cut to "Launch-the-Drav",
    // so only its first argument names the game.
    for (const std::string name : {"Dravex.trek.exe", "Launch-the-Dravex.trek.exe"}) {
        const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        FakeGameProcess game(dir.path(), name);
        ASSERT_GT(game.pid(), 0);
        // The second answer comes from re-checking the game found by the first.
        for (int i = 0; i < 2; ++i) {
            list = probe->process_list();
            ASSERT_TRUE(list);
            EXPECT_NE(list->find(name + "\n"), std::string::npos) << *list;
        }

        support::FakeClock clock;
        game_ready::ProcessChecks checks(clock, *probe);
        EXPECT_TRUE(checks.game_process_running()) << name;
        if (name.rfind("Dravex.trek", 0) == 0) {
            auto started = checks.game_start_time_ms();
            ASSERT_TRUE(started);
            // Clock ticks and the boot-time reckoning allow some slack.
            EXPECT_NEAR(static_cast<double>(*started), static_cast<double>(before), 2000.0);
        }

        game.end();
        clock.advance(std::chrono::seconds(2));
        EXPECT_FALSE(checks.game_process_running()) << name;
        list = probe->process_list();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->find("Dravex.trek"), std::string::npos) << *list;
    }

    // A process the probe has already seen under another name becomes the game by exec, as a
    // launcher does: it is found within five scans.
    const std::string game = (dir.path() / "Dravex.trek.exe").string();
    {
        ShellProcess launcher(game, "read line; exec \"$0\" 30");
        ASSERT_TRUE(launcher.named("sh"));
        ASSERT_TRUE(probe->process_list());
        launcher.next();
        ASSERT_TRUE(launcher.named("Dravex.trek.exe"));
        bool found = false;
        for (int scan = 0; scan < 5 && !found; ++scan) {
            list = probe->process_list();
            found = list && list->find("Dravex.trek.exe\n") != std::string::npos;
        }
        EXPECT_TRUE(found);
    }

    // A game that renamed its main thread before the probe first looked is known by its command
    // line.
    ShellProcess renamed("C:\\Games\\Dravex.trek.exe",
                         "printf GameThread > /proc/$$/comm; read line");
    ASSERT_TRUE(renamed.named("GameThread"));
    list = platform::make_system_process_probe()->process_list();
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("Dravex.trek.exe\n"), std::string::npos) << *list;
}

// Processes end and are reaped between the probe's open and read of their entries; each such
// process is skipped, and the scan never fails or throws.
TEST(ProcessProbe, ScansWhileProcessesEndInBursts) {
    testsupport::TempDir dir;
    // A long name: its task name is cut, so the probe reads its stat and command line too.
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

}  // namespace
