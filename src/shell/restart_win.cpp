#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/restart.h"
#include "support/app_log.h"

namespace shell {

namespace {

std::wstring own_executable() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return {};
        }
        if (n < buf.size()) {
            return std::wstring(buf.data(), n);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

void restart_process() {
    const std::wstring exe = own_executable();
    if (exe.empty()) {
        support::log_error("app_lib::shell",
                           "restart failed: Windows error code " + std::to_string(GetLastError()));
        return;
    }
    // The same command line, environment and folder; no handle of ours (the listening socket,
    // the log file) passes to the new instance.
    std::wstring cmdline = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
        support::log_error("app_lib::shell",
                           "restart failed: Windows error code " + std::to_string(GetLastError()));
        return;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::fflush(stdout);
    std::fflush(stderr);
    // Gone at once, as if the image had been replaced: no destructor runs after the exit hook.
    std::_Exit(0);
}

}  // namespace shell
