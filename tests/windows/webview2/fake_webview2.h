#pragma once
// A stand-in for the WebView2 runtime: the environment, controller and view that the page's view
// uses, recording what it is told and raising the runtime's events on the caller's thread.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/win32/webview2/webview2_view.h"

namespace fake_webview2 {

struct Response {
    int status = 0;
    std::string reason;
    std::string headers;  // "Name: value" lines joined by CR LF, as the view gave them
    std::string body;
};

class Runtime {
  public:
    Runtime();
    ~Runtime();

    // How the runtime answers: at the call that starts the environment, and later, in the
    // environment's and the controller's completion.
    HRESULT create_result = S_OK;
    HRESULT environment_result = S_OK;
    HRESULT controller_result = S_OK;
    // The view's current document (what the runtime says it shows).
    std::string source = "http://qwisp.localhost/index.html";

    // The runtime the view is given; tell_user records the text in told.
    shell::win32::WebView2Runtime runtime();
    // Completes the environment, and then the controller that the view asks for, as the runtime
    // does later on the main thread. False when the view never asked for one of them.
    bool finish_start();

    // What the view did.
    std::vector<std::string> told;
    std::vector<RECT> bounds;
    std::vector<std::string> navigated;
    std::vector<std::string> scripts;
    std::vector<std::string> filters;
    std::vector<std::string> posted;  // web messages, JSON
    std::optional<bool> script_enabled, zoom_control, external_drop, visible;
    bool closed = false;

    // The runtime's events, raised as the runtime raises them.
    std::optional<Response> request(const std::string& uri);  // none: the view set no response
    void message(const std::string& source, const std::string& text);
    bool new_window(const std::string& uri);                 // true: handled (no window opened)
    bool navigation(const std::string& uri, bool in_frame);  // true: cancelled
    void process_failed(int kind);                           // a COREWEBVIEW2_PROCESS_FAILED_KIND

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_webview2
