// The process list and the game's start time from the Windows tools, each started by its full
// System32 path with a fixed argument vector and no window. A child that runs past its time limit
// is killed and counts as not started, so a hung tool never freezes the window's thread.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_probe.h"

namespace platform {

namespace {

constexpr DWORD kTasklistLimitMs = 5000;
constexpr DWORD kPowerShellLimitMs = 15000;

struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};

std::wstring system_dir() {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(buf, n);
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quote_arg(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i, ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out += arg[i];
    }
    out += L'"';
    return out;
}

// Runs the program with its standard output captured, reading while it runs so a full pipe
// never stalls it.
std::optional<std::string> run_captured(const std::wstring& program,
                                        const std::vector<std::wstring>& args, DWORD limit_ms) {
    if (program.empty()) {
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    Handle read_end, write_end;
    if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0) ||
        !SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0)) {
        return std::nullopt;
    }
    Handle null_dev;  // standard input and the error output: only the output is read
    null_dev.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (null_dev.h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }

    std::wstring cmdline = quote_arg(program);
    for (const auto& a : args) {
        cmdline += L" " + quote_arg(a);
    }
    // Only these two handles pass to the child, not every inheritable handle of ours.
    HANDLE inherit[] = {write_end.h, null_dev.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
        return std::nullopt;
    }
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof(inherit), nullptr, nullptr)) {
        return std::nullopt;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_dev.h;
    si.StartupInfo.hStdOutput = write_end.h;
    si.StartupInfo.hStdError = null_dev.h;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
        return std::nullopt;
    }
    Handle process{pi.hProcess}, thread{pi.hThread};
    CloseHandle(write_end.h);  // so the read sees the end once the child exits
    write_end.h = nullptr;

    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    for (;;) {
        DWORD available = 0;
        const bool pipe_open =
            PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &available, nullptr) != 0;
        if (pipe_open && available > 0) {
            DWORD got = 0;
            if (ReadFile(read_end.h, buf, sizeof(buf), &got, nullptr) && got > 0) {
                out.append(buf, got);
                continue;
            }
        }
        if (WaitForSingleObject(process.h, 20) == WAIT_OBJECT_0) {
            // Whatever it wrote just before exiting is still in the pipe.
            if (pipe_open && PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &available, nullptr) &&
                available > 0) {
                continue;
            }
            return out;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, 1000);
            return std::nullopt;
        }
    }
}

class WindowsProbe : public ProcessProbe {
  public:
    std::optional<std::string> process_list() override {
        std::wstring dir = system_dir();
        if (dir.empty()) {
            return std::nullopt;
        }
        return run_captured(dir + L"\\tasklist.exe", {L"/NH", L"/FI", L"STATUS eq RUNNING"},
                            kTasklistLimitMs);
    }

    std::optional<std::string> game_start_time() override {
        std::wstring dir = system_dir();
        if (dir.empty()) {
            return std::nullopt;
        }
        return run_captured(
            dir + L"\\WindowsPowerShell\\v1.0\\powershell.exe",
            {L"-NoProfile", L"-Command",
             L"[math]::Floor((Get-Process -ErrorAction SilentlyContinue | Where-Object { "
             L"$_.ProcessName -like 'Dravex.trek*' } | Select-Object -First 1 -ExpandProperty "
             L"StartTime).ToUniversalTime().Subtract([datetime]'1970-01-01').TotalMilliseconds)"},
            kPowerShellLimitMs);
    }
};

}  // namespace

ProcessProbe& system_process_probe() {
    static WindowsProbe probe;
    return probe;
}

std::unique_ptr<ProcessProbe> make_system_process_probe() {
    return std::make_unique<WindowsProbe>();
}

}  // namespace platform
