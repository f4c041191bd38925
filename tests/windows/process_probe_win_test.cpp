// The process checks through the system's own tools: a copy of this test program, named as the
// game's executable, stands in for the game.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process_probe.h"
#include "platform/program_launch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path own_executable() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n));
}

class FakeGame {
  public:
    explicit FakeGame(const fs::path& dir) {
        const fs::path exe = dir / "Dravex.trek.exe";
        fs::copy_file(own_executable(), exe);
        std::wstring cmdline = L"\"" + exe.native() + L"\" --idle-as-game";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        if (CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &si, &pi_)) {
            CloseHandle(pi_.hThread);
        }
    }
    ~FakeGame() {
        if (pi_.hProcess != nullptr) {
            TerminateProcess(pi_.hProcess, 1);
            WaitForSingleObject(pi_.hProcess, 5000);
            CloseHandle(pi_.hProcess);
        }
    }
    bool started() const { return pi_.hProcess != nullptr; }

  private:
    PROCESS_INFORMATION pi_{};
};

TEST(WindowsProcessProbe, TheProcessListShowsAGameNamedProcess) {
    auto& probe = platform::system_process_probe();
    auto list = probe.process_list();
    // The tool was started by its System32 path, its output drained and its end seen.
    ASSERT_TRUE(list);
    if (list->empty()) {
        GTEST_SKIP() << "this system's tasklist prints no process list (wine's is a stand-in)";
    }
    EXPECT_NE(list->find(own_executable().filename().string()), std::string::npos) << *list;
    EXPECT_EQ(list->find("Dravex.trek"), std::string::npos) << *list;

    testsupport::TempDir dir;
    FakeGame game(dir.path());
    ASSERT_TRUE(game.started());
    list = probe.process_list();
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("Dravex.trek.exe"), std::string::npos) << *list;
}

TEST(WindowsProcessProbe, StartTimeOfAGameNamedProcess) {
    testsupport::TempDir dir;
    FakeGame game(dir.path());
    ASSERT_TRUE(game.started());
    auto started = platform::system_process_probe().game_start_time();
    if (!started || started->empty()) {
        // Wine has no PowerShell: shown as skipped, never as a pass.
        GTEST_SKIP() << "this system's PowerShell gives no start time";
    }
    // Milliseconds since 1970, after 2020.
    EXPECT_GT(std::stoull(*started), 1'577'836'800'000ull) << *started;
}

// The updater's start of the verified installer: a copy of this program under the stand-in's name
// (see main.cpp), in a folder whose name is not ASCII, leaves a file once it ran, with no
// arguments.
TEST(WindowsProgramLaunch, StartsTheInstallerDetached) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / L"Aktualisierung \u00fc";
    fs::create_directory(folder);
    const fs::path installer = folder / "installer-stand-in.exe";
    fs::copy_file(own_executable(), installer);
    ASSERT_TRUE(platform::make_owner_executable(installer).ok());
    auto st = platform::launch_detached(installer);
    ASSERT_TRUE(st.ok()) << st.error();
    const fs::path marker = folder / "installer-ran";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
        auto text = platform::read_file(marker);
        if (text.ok() && !text->empty()) {
            seen = *text;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for the file
    }
    EXPECT_EQ(seen, "1");  // argc: the program's name alone

    auto missing = platform::launch_detached(folder / "absent.exe");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("could not start the installer"), std::string::npos);
}

}  // namespace
