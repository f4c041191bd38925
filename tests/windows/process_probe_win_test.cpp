// The process checks through the system's own tools: a copy of this test program, named as the
// game's executable, stands in for the game.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process_probe.h"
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

TEST(WindowsProcessProbe, StartTimeQueryEndsWithDigitsOrNothing) {
    // Wine's PowerShell is a stand-in that prints nothing: the query still ends.
    auto started = platform::system_process_probe().game_start_time();
    if (started && !started->empty()) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*started)[0]))) << *started;
    }
}

}  // namespace
