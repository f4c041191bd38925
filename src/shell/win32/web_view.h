#pragma once
// The seam between the Win32 window host and the page's web view. The WebView2 back end
// (shell/win32/webview2/), built where the WebView2 SDK is (cmake/windows/deps.cmake), implements
// it; the host itself runs, and is tested, with no view at all.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/context.h"
#include "support/result.h"

namespace shell::win32 {

// Where the view hands the page's calls, on the main thread.
class PageCallSink {
  public:
    virtual ~PageCallSink() = default;
    // call_json: {"id":…,"cmd":"…","args":{…}} as the page sent it. from_local_page: the top
    // document is the embedded page (the permission check needs it). send takes the reply text
    // ({"id":…,"ok":…,"value"|"error":…}), once, from any thread.
    virtual void on_page_call(std::string call_json, bool from_local_page,
                              std::function<void(std::string reply_json)> send) = 0;
    // The view stands: it exists and has begun to load the page. What needs a working window
    // (the setup step) waits for this; a view that fails first never says it.
    virtual void on_view_started() = 0;
};

// The view inside the host's window; every call comes on the main thread.
class WebView {
  public:
    virtual ~WebView() = default;
    // Fills the window's client area, at creation and whenever the window is resized.
    virtual void set_bounds(const RECT& client) = 0;
    // Hands one event, {"event":"…","payload":…}, to the page while it shows the embedded page.
    virtual void deliver_event(const std::string& detail_json) = 0;
    // Gives the page the keyboard (the window was activated or shown).
    virtual void focus() = 0;
};

// The exit code of a program whose view cannot start: the start-up failure's.
inline constexpr int kViewFailedExit = 101;

// Makes the view in the window, serving context.page and sending the page's calls to sink. A
// factory that fails has told the user why; the host then ends with kViewFailedExit.
using WebViewFactory = std::function<support::Result<std::unique_ptr<WebView>>(
    HWND window, const AppContext& context, PageCallSink& sink)>;

// The program's view over WebView2; defined by the back end that the SDK option builds.
support::Result<std::unique_ptr<WebView>> create_webview2(HWND window, const AppContext& context,
                                                          PageCallSink& sink);

}  // namespace shell::win32
