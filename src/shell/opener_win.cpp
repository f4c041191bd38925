/*
 * Opens URLs and folders with the Windows shell's "open" verb, through one helper that takes
 * UTF-16 for the call and UTF-8 for the error text.
 */
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "shell/opener.h"
#include "support/utf16.h"

namespace shell {

namespace {

support::Status shell_open(const std::wstring& target, const std::string& shown) {
    // ShellExecuteW may hand the request to COM components.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto code = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Success includes S_FALSE, for a thread already set up, and each success needs its own
    // CoUninitialize. A failure such as RPC_E_CHANGED_MODE must not be balanced.
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    // ShellExecuteW signals success with a value above 32.
    if (code <= 32) {
        if (code == SE_ERR_NOASSOC) {
            return support::err("no application can open " + shown);
        }
        return support::err("cannot open " + shown + ": Windows error code " +
                            std::to_string(code == 0 ? GetLastError() : code));
    }
    return {};
}

}  // namespace

support::Status open_url(const std::string& url) {
    return shell_open(support::to_wide(url), url);
}

support::Status open_path(const std::filesystem::path& path) {
    return shell_open(path.native(), support::path_to_utf8(path));
}

}  // namespace shell
