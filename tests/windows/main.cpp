// The Windows unit tests' entry point. With --idle-as-game it only waits, so that the process-list
// tests can start a copy of this program under the game's name. A copy named as a stand-in
// installer only leaves a file beside itself, so that the updater's start can be seen.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path exe(std::wstring(self, n));
    if (exe.filename() == L"installer-stand-in.exe") {
        std::FILE* f = _wfopen((exe.parent_path() / L"installer-ran").c_str(), L"wb");
        if (f != nullptr) {
            std::fprintf(f, "%d", argc);
            std::fclose(f);
        }
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--idle-as-game") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    // Plain line feeds, as the test list is parsed on the build machine.
    _setmode(_fileno(stdout), _O_BINARY);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
