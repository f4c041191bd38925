#include <windows.h>

#include <string>
#include <vector>

#include "platform/program_launch.h"

namespace platform {

std::filesystem::path own_executable() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return {};
        }
        if (n < buf.size()) {
            return std::filesystem::path(std::wstring(buf.data(), n));
        }
        buf.resize(buf.size() * 2);
    }
}

support::Status make_owner_executable(const std::filesystem::path&) {
    return {};
}

support::Status launch_detached(const std::filesystem::path& program) {
    // The path is quoted as the program's first argument; it never holds a quote itself.
    std::wstring cmdline = L"\"" + program.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // No handle of ours is inherited; the installer shows its own window.
    if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
        return support::err("could not start the installer: Windows error " +
                            std::to_string(GetLastError()));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace platform
