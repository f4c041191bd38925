// A restart's new copy takes the loopback port only once the old copy has ended, however long the
// old one lingers after starting it.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/uuid.h"
#include "support/temp_dir.h"
#include "support/utf16.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper program has to lie in the same folder as this test program, whatever the current
// directory is.
fs::path beside_this_program(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, n)).parent_path() / name;
}

// The address is zeroed, so bind asks for port 0 and the system picks a free one, which
// getsockname then reads back in network byte order. Winsock must be started before the call.
unsigned short free_port() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    closesocket(s);
    return ntohs(addr.sin_port);
}

TEST(WindowsRestart, TheNewCopyBindsThePortOnlyAfterTheOldOneHasEnded) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    testsupport::TempDir tmp;
    // The fresh UUID keeps overlapping test runs from signalling each other's event.
    const std::wstring event =
        L"Local\\qwisp-restart-test-" + support::to_wide(platform::uuid_v4());
    std::wstring cmdline = L"\"" + beside_this_program(L"restart_pair.exe").wstring() + L"\" \"" +
                           tmp.path().wstring() + L"\" " + event + L" " +
                           std::to_wstring(free_port());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    // This handle belongs to the first copy alone. It ends with 0 after starting its replacement,
    // while 2, 3 and 4 stand for wrong arguments, a port it could not take and a replacement that
    // did not start.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(code, 0u) << "the first copy failed before its restart";

    const fs::path result = tmp.path() / "result";
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The test has no handle to the second copy, so it polls for its file. The helper writes
    // result.tmp and then renames it, so a result that exists is complete.
    while (!fs::exists(result) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    std::string text;
    std::getline(std::ifstream(result), text);
    EXPECT_EQ(text, "bound");
    WSACleanup();
}

}  // namespace
