// The two copies of a restart, for the restart test: run as
//   restart_pair <folder> <event name> <port>
// The first copy (no "first" file in the folder yet) listens on the port, starts its replacement
// the way the program's restart does and keeps the port until the new copy has tried to take it
// (or a few seconds have passed: a new copy that waits never tries while this one lives). The new
// copy waits for the old one the way the program's start-up does, tries to listen on the port,
// writes "bound" or "in use" to <folder>/result and signals the event.
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/restart.h"
#include "shell/restart_win.h"
#include "support/utf16.h"

namespace {

SOCKET listen_exclusive(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::wstring event_name = argv[2];
    const auto port = static_cast<unsigned short>(std::wcstoul(argv[3], nullptr, 10));
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    HANDLE tried = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());

    if (!std::filesystem::exists(folder / "first")) {
        std::ofstream(folder / "first") << GetCurrentProcessId();
        if (listen_exclusive(port) == INVALID_SOCKET) {
            return 3;
        }
        if (!shell::start_replacement().ok()) {
            return 4;
        }
        WaitForSingleObject(tried, 3000);
        std::fflush(stdout);
        std::_Exit(0);
    }

    shell::await_previous_instance();
    const bool bound = listen_exclusive(port) != INVALID_SOCKET;
    std::ofstream(folder / "result.tmp") << (bound ? "bound" : "in use");
    std::filesystem::rename(folder / "result.tmp", folder / "result");
    SetEvent(tried);
    return 0;
}
