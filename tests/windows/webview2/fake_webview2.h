#pragma once
// A stand-in for the WebView2 runtime: the environment, controller and view that the page's view
// uses, recording what it is told and raising the runtime's events on the caller's thread. Where
// the view depends on it, it keeps the runtime's rules: calls from any thread but the one that
// made the view are refused, references are counted, a script added for new documents is there
// only once its completion has run, requests reach the view only through a filter that matches
// their address and kind, and a view whose browser process exited is closed.
#include <windows.h>

#include <chrono>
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

// COREWEBVIEW2_PROCESS_FAILED_KIND_*
constexpr int kBrowserProcessExited = 0;
constexpr int kRenderProcessExited = 1;
constexpr int kRenderProcessUnresponsive = 2;
constexpr int kGpuProcessExited = 6;

class Runtime {
  public:
    Runtime();  // on the thread that makes the view
    ~Runtime();

    // How the runtime answers: at the call that starts the environment, and later, in the
    // environment's, the controller's and the document script's completion.
    HRESULT create_result = S_OK;
    HRESULT environment_result = S_OK;
    HRESULT controller_result = S_OK;
    HRESULT script_result = S_OK;
    // Responses with content cannot be made (the runtime is short of memory).
    bool responses_with_content_fail = false;
    // The view's current document (what the runtime says it shows).
    std::string source = "http://qwisp.localhost/index.html";
    // The runtime's clock, which the view's rules read; the test moves it.
    std::chrono::steady_clock::time_point clock{};

    // The runtime the view is given; tell_user records the text in told.
    shell::win32::WebView2Runtime runtime();
    // Each step of the start, completed as the runtime does later on the main thread; false when
    // the view never asked for it.
    bool complete_environment();
    bool complete_controller();
    bool complete_scripts();
    // All three in order.
    bool finish_start();

    // What the view did.
    std::vector<std::string> told;
    std::vector<RECT> bounds;
    std::vector<std::string> navigated;
    int documents_without_script = 0;  // navigations begun before a script was in place
    std::vector<std::string> scripts;  // in place (their completion has run)
    std::vector<std::pair<std::string, int>> filters;  // address pattern, resource context
    std::vector<std::string> posted;                   // web messages, JSON
    std::optional<bool> script_enabled, zoom_control, external_drop, visible, dev_tools,
        browser_keys;
    int focused = 0;
    int reloads = 0;
    int refused_calls = 0;  // from another thread
    bool closed = false;    // the controller was closed, or the browser process is gone
    bool over_released = false;
    // References the view holds on the runtime's own objects.
    long references_held() const;

    // The runtime's events, raised as the runtime raises them. A request of the given resource
    // context (COREWEBVIEW2_WEB_RESOURCE_CONTEXT_*; -1: from the address's file type) reaches the
    // view only through a matching filter; none: no response (it would go to the network).
    std::optional<Response> request(const std::string& uri, int context = -1);
    void message(const std::string& source, const std::string& text);
    bool new_window(const std::string& uri);                 // true: handled (no window opened)
    bool navigation(const std::string& uri, bool in_frame);  // true: cancelled
    void process_failed(int kind);
    // The renderer stops answering for `span`, reported every `every` as the runtime does, the
    // clock moving on meanwhile.
    void unresponsive_for(std::chrono::seconds span,
                          std::chrono::seconds every = std::chrono::seconds(5));

    struct Impl;
    bool on_owner_thread();
    bool usable();  // on the owner thread and not closed

  private:
    DWORD owner_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_webview2
