#pragma once
// The page's view over WebView2. The view reaches the runtime only through WebView2Runtime: the
// program fills it from the SDK's loader DLL (create_webview2), the tests with a stand-in.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/win32/web_view.h"

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace shell::win32 {

inline constexpr std::chrono::milliseconds kViewStartLimit{30000};
// A page whose renderer keeps being reported unresponsive (the runtime reports it every few
// seconds) is reloaded once the stall has lasted this long; reports further apart than
// kStallGap belong to separate stalls.
inline constexpr std::chrono::seconds kStallReloadAfter{60};
inline constexpr std::chrono::seconds kStallGap{15};
// A render process that exits is replaced and the page reloaded, unless the last such reload was
// this recent: then the view is given up.
inline constexpr std::chrono::minutes kRenderRetryAfter{5};

struct WebView2Runtime {
    // Starts making the environment; the runtime calls done later, on this thread, once.
    std::function<HRESULT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
        create_environment;
    // Shows text to the user and returns when they have read it (the program: a message box).
    std::function<void(HWND owner, const std::string& text)> tell_user;
    // The view's data folder as the user should read it; named when the runtime cannot use it.
    std::string data_folder;
    // How long the environment and the controller may take before the start counts as failed.
    std::chrono::milliseconds start_limit = kViewStartLimit;
    // The clock of the rules on a page that stops responding; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The page's origin: the shell's own scheme in its plain HTTP form.
inline constexpr std::string_view kPageOrigin = "http://qwisp.localhost";

// Makes the view in window. A runtime that fails now has told the user and gives the error; one
// that fails later tells the user, logs the reason and ends the message loop with
// kViewFailedExit (start-up) or 0 (a view process that died).
support::Result<std::unique_ptr<WebView>> create_webview2_with(HWND window,
                                                               const AppContext& context,
                                                               PageCallSink& sink,
                                                               WebView2Runtime runtime);

// What the user reads when the view cannot work; product is the program's name.
std::string runtime_missing_text(std::string_view product);
// What the user reads when the view's data folder cannot be used.
std::string data_folder_text(std::string_view product, const std::string& folder,
                             const std::string& system_text);

}  // namespace shell::win32
