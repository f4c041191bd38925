#include <windows.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/program_launch.h"
#include "shell/restart.h"
#include "shell/restart_win.h"
#include "support/app_log.h"
#include "support/utf16.h"

namespace shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";
// Carries the value of the inherited handle to the old process into the new one.
constexpr const wchar_t* kHandoverVariable = L"DRAVEX_QWISP_RESTARTED_FROM";
// The old copy ends moments after it started the new one; this only bounds a wait gone wrong.
constexpr DWORD kHandoverWaitMs = 30'000;

std::string windows_error(DWORD code) {
    return "Windows error code " + std::to_string(code);
}

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
        std::free(list);
    }
};

}  // namespace

support::Status start_replacement() {
    const std::wstring exe = platform::own_executable().wstring();
    if (exe.empty()) {
        return support::err(windows_error(GetLastError()));
    }
    // A handle to this process that the new copy inherits, and nothing else: the listening
    // socket and the log file stay ours and close when this process ends.
    HANDLE raw_self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &raw_self,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        return support::err(windows_error(GetLastError()));
    }
    UniqueHandle self(raw_self);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes(
        static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size)));
    if (!attributes || !InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size)) {
        // The list was never initialised, so it must not be deleted.
        std::free(attributes.release());
        return support::err(windows_error(GetLastError()));
    }
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   &raw_self, sizeof raw_self, nullptr, nullptr)) {
        return support::err(windows_error(GetLastError()));
    }

    // The same command line, environment and folder, plus the handle's value.
    const std::wstring value = std::to_wstring(reinterpret_cast<uintptr_t>(raw_self));
    SetEnvironmentVariableW(kHandoverVariable, value.c_str());
    std::wstring cmdline = GetCommandLineW();
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = attributes.get();
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD error = GetLastError();
    SetEnvironmentVariableW(kHandoverVariable, nullptr);
    if (!started) {
        return support::err(windows_error(error));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

void restart_process() {
    if (auto st = start_replacement(); !st.ok()) {
        support::log_error(kTarget, "restart failed: " + st.error());
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Gone at once, as if the image had been replaced: no destructor runs after the exit hook.
    std::_Exit(0);
}

void await_previous_instance() {
    wchar_t text[32];
    const DWORD n = GetEnvironmentVariableW(kHandoverVariable, text, 32);
    if (n == 0) {
        return;
    }
    // Not passed on to the programs this one starts, nor to its own restart.
    SetEnvironmentVariableW(kHandoverVariable, nullptr);
    const std::string digits = support::from_wide(std::wstring_view(text, n < 32 ? n : 0));
    uintptr_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    HANDLE old = reinterpret_cast<HANDLE>(value);
    // Only a handle to another process is waited on, whatever the variable holds.
    const DWORD old_id = ec == std::errc() && end == digits.data() + digits.size() && value != 0
                             ? GetProcessId(old)
                             : 0;
    if (old_id == 0 || old_id == GetCurrentProcessId()) {
        support::log_warn(kTarget, "restart hand-over ignored: no previous instance to wait for");
        return;
    }
    if (WaitForSingleObject(old, kHandoverWaitMs) != WAIT_OBJECT_0) {
        support::log_warn(kTarget, "the previous instance (process " + std::to_string(old_id) +
                                       ") has not ended; starting anyway");
    }
    CloseHandle(old);
}

}  // namespace shell
