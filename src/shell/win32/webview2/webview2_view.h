#pragma once
// The page's view over WebView2. The view reaches the runtime only through WebView2Runtime: the
// program fills it from the SDK's loader DLL (create_webview2), the tests with a stand-in.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/win32/web_view.h"

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace shell::win32 {

struct WebView2Runtime {
    // Starts making the environment; the runtime calls done later, on this thread, once.
    std::function<HRESULT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
        create_environment;
    // Shows text to the user and returns when they have read it (the program: a message box).
    std::function<void(HWND owner, const std::string& text)> tell_user;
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

}  // namespace shell::win32
