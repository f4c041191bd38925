#include "platform/process_probe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>

#include <chrono>
#include <filesystem>

#include "game_ready.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

// A stand-in game: a copy of sleep named as the game's executable. Kept alive only for the
// checks, since other test processes may look at the process list meanwhile.
class FakeGameProcess {
  public:
    explicit FakeGameProcess(const std::filesystem::path& dir) {
        auto exe = dir / "Dravex.trek.exe";
        std::filesystem::copy_file("/bin/sleep", exe);
        std::string path = exe.string();
        char seconds[] = "30";
        char* argv[] = {path.data(), seconds, nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~FakeGameProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

TEST(ProcessProbe, SeesAGameNamedProcessAndItsStartTime) {
    // Every test in other processes would see this fake game too, so ctest runs it alone.
    if (std::getenv("QWISP_GAME_PROCESS_TEST_ALONE") == nullptr) {
        GTEST_SKIP() << "runs alone as ProcessProbe.GameProcessAlone";
    }
    testsupport::ScopedEnv no_running{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", std::nullopt};
    testsupport::ScopedEnv no_start{"DRAVEX_QWISP_TEST_PROCESS_START_MS", std::nullopt};
    testsupport::TempDir dir;
    auto& probe = platform::system_process_probe();
    auto list = probe.process_list();
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("unit_tests\n"), std::string::npos);

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    FakeGameProcess game(dir.path());
    ASSERT_GT(game.pid(), 0);
    list = probe.process_list();
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("Dravex.trek.exe\n"), std::string::npos);

    support::FakeClock clock;
    game_ready::ProcessChecks checks(clock, probe);
    EXPECT_TRUE(checks.game_process_running());
    auto started = checks.game_start_time_ms();
    ASSERT_TRUE(started);
    // Clock ticks and the boot-time reckoning allow some slack.
    EXPECT_NEAR(static_cast<double>(*started), static_cast<double>(before), 2000.0);
}

}  // namespace
