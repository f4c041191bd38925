// The page's view over WebView2: environment, controller and view, the page served from the
// executable under the shell's own origin, the page's calls as web messages, and the failures
// the user has to hear about.
//
// The page's scripts and ours share one script world here, so every call is judged by the
// address of the document that sent it, never by what it says.
#include "shell/win32/webview2/webview2_view.h"

#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "WebView2.h"
#include "shell/embedded_page.h"
#include "shell/guard.h"
#include "shell/win32/mailbox.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/utf16.h"

namespace shell::win32 {

// What the user reads when the view could not start with the runtime's error hr.
std::string start_failure_text(std::string_view product, const std::string& data_folder,
                               HRESULT hr);

namespace {

using Microsoft::WRL::ComPtr;

constexpr const char* kTarget = "app_lib::shell";

// Relays the page's calls and receives replies and events. It runs in the top document of our
// own origin only; foreign pages and frames never get it.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || location.origin !== 'http://qwisp.localhost' ||
      !window.chrome || !window.chrome.webview) return;
  const webview = window.chrome.webview;
  const answer = (detail) =>
    document.dispatchEvent(new CustomEvent('qwisp-reply', { detail }));
  document.addEventListener('qwisp-invoke', (event) => {
    if (typeof event.detail === 'string') webview.postMessage(event.detail);
  });
  webview.addEventListener('message', (event) => {
    const msg = event.data;
    if (msg === null || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') {
      document.dispatchEvent(new CustomEvent('qwisp-event', { detail: msg.event }));
    } else if (typeof msg.reply === 'string') {
      let reply;
      try { reply = JSON.parse(msg.reply); } catch (_) { return; }
      if (!Array.isArray(reply)) return answer(msg.reply);
      for (const one of reply) answer(JSON.stringify(one));
    }
  });
})();)JS";

// One COM callback around a function; WebView2 holds it for as long as it needs it.
template <typename I, typename M = decltype(&I::Invoke)>
class Callback;
// Matching on the type of I::Invoke yields the parameter list A..., so this one class can
// implement each WebView2 handler interface, whether it reports a completion or an event.
template <typename I, typename... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final : public I {
  public:
    Callback(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        // Only IUnknown and the handler's own interface are answered. The IID is passed in by the
        // caller because the template has no other way to know it.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so references may be taken and dropped on different threads.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            delete this;
        }
        return n;
    }
    // Nothing thrown here may reach the runtime.
    HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
        // Stays E_FAIL when fn_ throws before it returns a result, so the runtime sees a failed
        // call and not a false success.
        HRESULT hr = E_FAIL;
        (void)guarded("a WebView2 callback", [&] { hr = fn_(a...); });
        return hr;
    }

  private:
    IID iid_;
    // Starts at one: the reference of whoever called new, which callback() hands over to its
    // ComPtr.
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(A...)> fn_;
};

template <typename I, typename F>
ComPtr<I> callback(const IID& iid, F fn) {
    ComPtr<I> p;
    // Attach adopts the first reference without adding another. A plain assignment would raise the
    // count to two, and the object would never be deleted.
    p.Attach(new Callback<I>(iid, std::move(fn)));
    return p;
}

// A string the runtime allocated, freed with CoTaskMemFree.
std::string take(LPWSTR s) {
    // A null string becomes an empty one, and CoTaskMemFree accepts null, so callers may pass
    // whatever a getter left behind. The pointer must not be used after this call.
    std::string out = s != nullptr ? support::from_wide(s) : std::string();
    CoTaskMemFree(s);
    return out;
}

// Developer tools and the browser's own keys (reload, print, find, F12) are for debug builds.
#ifdef NDEBUG
constexpr BOOL kBrowserTools = FALSE;
#else
constexpr BOOL kBrowserTools = TRUE;
#endif

// The slash after the origin is what ends the host name. The origin followed by "/index.html"
// passes; followed by ".example/" or ":8080/" it is another origin and fails, although the prefix
// matches. The origin with nothing after it fails too, and the size check keeps the index in
// range.
bool is_local(std::string_view uri) {
    return uri.size() > kPageOrigin.size() && uri.substr(0, kPageOrigin.size()) == kPageOrigin &&
           uri[kPageOrigin.size()] == '/';
}

// Gives the code and, if Windows knows one, its message: E_ACCESSDENIED becomes "error 0x80070005
// (Access is denied.)" on an English system. Without a message the code stands alone.
std::string hresult_text(HRESULT hr) {
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = std::string("error ") + code;
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the function writes the address of a buffer of its own into message,
    // hence the cast of a pointer to a pointer. IGNORE_INSERTS is needed because no arguments are
    // given for placeholders such as %1 in the system's text.
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&message), 0,
                       nullptr) != 0 &&
        message != nullptr) {
        std::string m = support::from_wide(message);
        // System messages end in a line break, which would otherwise stand before the closing
        // bracket.
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) {
            m.pop_back();
        }
        text += " (" + m + ")";
    }
    // The buffer came from LocalAlloc. When no message was found the pointer is still null, which
    // LocalFree accepts.
    LocalFree(message);
    return text;
}

std::string view_failed_text(std::string_view product) {
    return std::string(product) +
           " could not open its window, because the Microsoft Edge WebView2 Runtime that shows "
           "it did not start.\n\nPlease restart the computer and start " +
           std::string(product) +
           " again. If this message comes back, install the Microsoft Edge WebView2 Runtime "
           "again from Microsoft's website.";
}

// Failures of the runtime to use its data folder: a restart or another install cannot help.
bool is_folder_error(HRESULT hr) {
    // A code listed here leads to the text that names the folder, provided the folder is known;
    // start_failure_text makes that choice.
    switch (hr) {
        case E_ACCESSDENIED:
        case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
        case HRESULT_FROM_WIN32(ERROR_INVALID_NAME):
        case HRESULT_FROM_WIN32(ERROR_DIRECTORY):
        case HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE):
        case HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT):
        case HRESULT_FROM_WIN32(ERROR_DISK_FULL):
        case HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS):
        case HRESULT_FROM_WIN32(ERROR_FILE_EXISTS):
            return true;
        default:
            return false;
    }
}

std::string view_stopped_text(std::string_view product) {
    return std::string(product) +
           "'s window stopped working, because the Microsoft Edge WebView2 Runtime that shows it "
           "closed unexpectedly.\n\n" +
           std::string(product) + " will close now. Please start it again.";
}

// Everything the runtime's callbacks reach; it outlives the view object while they hold it.
struct State : std::enable_shared_from_this<State> {
    // The window is the host's: it is the parent of the controller and the owner of message boxes,
    // and nothing here destroys it.
    HWND window = nullptr;
    // Borrowed, like sink: create_webview2_with stores the addresses of its arguments, so both
    // must outlive the view and the callbacks that use them.
    const AppContext* ctx = nullptr;
    PageCallSink* sink = nullptr;
    WebView2Runtime runtime;
    // Shared because the reply functions given to the sink keep it too. They can be called after
    // this State is gone, and the closed mailbox then drops what they post.
    std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
    // Set once by close() and never cleared. The start's callbacks check it first, since the
    // runtime may still answer after the view object has been destroyed.
    bool closed = false;
    // Set by the first failure and never cleared, so one failure gives one message to the user
    // even if others follow from it.
    bool failed = false;
    // Zero while no limit is running. Otherwise it is the id that Windows chose and the key in
    // timers().
    UINT_PTR start_timer = 0;
    // The last size the host gave. It can arrive before there is a controller, and on_controller
    // then applies it.
    std::optional<RECT> bounds;
    // The page that stopped responding: when its stall began and when it was last reported.
    std::optional<std::chrono::steady_clock::time_point> stall_began, stall_seen;
    // Empty until a render process has exited for the first time, so the first exit is answered
    // with a reload.
    std::optional<std::chrono::steady_clock::time_point> render_reloaded;
    // Kept after the start because respond() makes each response object through it.
    ComPtr<ICoreWebView2Environment> env;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;

    std::string product() const {
        return ctx->product_name.empty() ? "Dravex.qwisp" : ctx->product_name;
    }

    std::chrono::steady_clock::time_point now() const {
        return runtime.now ? runtime.now() : std::chrono::steady_clock::now();
    }

    // Timers of the main thread carry no context of their own.
    static std::map<UINT_PTR, std::weak_ptr<State>>& timers() {
        // Maps a timer's id to the State that armed it. The entries are weak, so a running timer
        // does not keep a closed view alive. There is no lock: the map belongs to the main thread.
        static std::map<UINT_PTR, std::weak_ptr<State>> t;
        return t;
    }

    // The limit covers the whole chain from the environment through the controller to the bridge
    // script, and ends when the page has begun to load. With no window given, Windows picks the id
    // and the callback runs from the thread's message loop.
    void arm_start_limit() {
        start_timer = SetTimer(
            nullptr, 0, static_cast<UINT>(runtime.start_limit.count()),
            [](HWND, UINT, UINT_PTR id, DWORD) {
                // Windows timers repeat until they are killed, and this one must fire once. It is
                // killed before start_failed() runs.
                KillTimer(nullptr, id);
                // An id that is not in the map gets an empty entry here, which locks to null and
                // is erased on the next line.
                auto s = timers()[id].lock();
                timers().erase(id);
                // The id must still be the current one; a limit that has been disarmed in the
                // meantime has nothing to report.
                if (s && s->start_timer == id) {
                    s->start_timer = 0;
                    // S_OK stands for "no error code": start_failed() then adds no error text to
                    // the log, and the user reads the general text about a runtime that did not
                    // start.
                    s->start_failed("the WebView2 runtime did not answer within " +
                                        std::to_string(s->runtime.start_limit.count()) + " ms",
                                    S_OK);
                }
            });
        // Zero means that no timer was made, so there is nothing to look up later.
        if (start_timer != 0) {
            timers()[start_timer] = weak_from_this();
        }
    }

    // May be called at any point and more than once: the id is cleared, so a second call does
    // nothing. A started page, a failure and close() all end the limit here.
    void disarm_start_limit() {
        if (start_timer != 0) {
            KillTimer(nullptr, start_timer);
            timers().erase(start_timer);
            start_timer = 0;
        }
    }

    // The user hears it after the current callback has returned; then the loop ends.
    void fail(std::string reason, std::string user_text, int exit_code) {
        // The first failure decides the message and the exit code. After close() there is no one
        // left to tell.
        if (failed || closed) {
            return;
        }
        // Set now and not in the posted task, so callbacks that come before the task runs already
        // see a view that has been given up.
        failed = true;
        disarm_start_limit();
        support::log_error(kTarget, reason);
        // The task holds the State strongly, so the runtime's functions and the window handle are
        // still there when it runs. If close() comes first, the mailbox drops the task, and
        // neither the message nor the quit happens.
        mail->post([self = shared_from_this(), user_text = std::move(user_text), exit_code] {
            // The quit must follow the message: a WM_QUIT already posted would close a message box
            // as soon as it opened.
            self->runtime.tell_user(self->window, user_text);
            PostQuitMessage(exit_code);
        });
    }

    // Ends as a view that could not start: the host has run nothing of the setup yet.
    void start_failed(const std::string& what, HRESULT hr) {
        // Joins the parts for the log, for example "the page's view could not start: the WebView2
        // controller could not be made: error 0x80070005 (...)". The user gets a text chosen by
        // the same code, without the log's detail.
        fail("the page's view could not start: " + what +
                 (hr == S_OK ? std::string() : ": " + hresult_text(hr)),
             start_failure_text(product(), runtime.data_folder, hr), kViewFailedExit);
    }

    // First answer in the chain of the start; it asks for the controller, whose answer comes to
    // on_controller. Failures are reported through start_failed(), so the runtime itself is told
    // S_OK.
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* made) {
        if (closed || failed) {
            return S_OK;  // too late: the start has been given up
        }
        if (FAILED(result) || made == nullptr) {
            // A success code with no object counts as a failure as well. It is given E_POINTER,
            // because its own code would say that all went well.
            start_failed("the WebView2 environment could not be made",
                         FAILED(result) ? result : E_POINTER);
            return S_OK;
        }
        env = made;
        // This callback holds the State strongly, unlike the one for the environment: a controller
        // that arrives after the view was closed must still reach on_controller, which closes it.
        const HRESULT hr = env->CreateCoreWebView2Controller(
            window, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                        [self = shared_from_this()](HRESULT r, ICoreWebView2Controller* c) {
                            return self->on_controller(r, c);
                        })
                        .Get());
        if (FAILED(hr)) {
            start_failed("the WebView2 controller could not be made", hr);
        }
        return S_OK;
    }

    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* made) {
        if (closed || failed) {
            if (made != nullptr) {
                // No one stores a controller that comes too late, so it is closed here; otherwise
                // the browser view it stands for could stay in the window.
                made->Close();
            }
            return S_OK;
        }
        if (FAILED(result) || made == nullptr) {
            start_failed("the WebView2 controller could not be made",
                         FAILED(result) ? result : E_POINTER);
            return S_OK;
        }
        // Stored before the steps that can still fail, so that close() finds the controller and
        // shuts it down after a failed start too.
        controller = made;
        if (const HRESULT hr = controller->get_CoreWebView2(&view); FAILED(hr) || !view) {
            start_failed("the WebView2 view could not be had", FAILED(hr) ? hr : E_POINTER);
            return S_OK;
        }
        // Success means only that the bridge script's installation has been asked for. Loading the
        // page waits for on_bridge_installed.
        if (const HRESULT hr = configure(); FAILED(hr)) {
            start_failed("the WebView2 view could not be set up", hr);
            return S_OK;
        }
        // Without this, a view whose window was sized before the controller came would have no
        // area until the next resize.
        if (bounds) {
            controller->put_Bounds(*bounds);
        }
        controller->put_IsVisible(TRUE);
        return S_OK;
    }

    // The bridge is in place only once the runtime says so; a page loaded before would have none.
    HRESULT on_bridge_installed(HRESULT result) {
        if (closed || failed) {
            return S_OK;
        }
        if (FAILED(result)) {
            start_failed("the page's bridge could not be installed", result);
            return S_OK;
        }
        // A configured page of "index.html" gives the origin plus "/index.html", which decide()
        // lets through and serve() answers. There is a first window because create_webview2_with
        // refuses an empty list.
        const std::string start = std::string(kPageOrigin) + "/" + ctx->windows.front().page;
        if (const HRESULT hr = view->Navigate(support::to_wide(start).c_str()); FAILED(hr)) {
            start_failed("the page could not be opened", hr);
            return S_OK;
        }
        // The limit ends before the sink is told, so whatever the sink starts, however long it
        // takes, cannot be counted as a failed start.
        disarm_start_limit();
        sink->on_view_started();
        return S_OK;
    }

    // Sets everything that must hold before the first page loads: settings, request filter and
    // event handlers, with the bridge script last. The first step that fails ends it, and
    // on_controller reports its code.
    HRESULT configure() {
        const WindowConfig& wc = ctx->windows.front();
        ComPtr<ICoreWebView2Settings> settings;
        HRESULT hr = view->get_Settings(&settings);
        if (FAILED(hr) || !settings) {
            return FAILED(hr) ? hr : E_POINTER;
        }
        // User agent and the rest keep the runtime's defaults; private browsing and browser
        // extensions are off there too (a plain controller, no environment options).
        if (FAILED(hr = settings->put_IsScriptEnabled(wc.javascript ? TRUE : FALSE)) ||
            FAILED(hr = settings->put_IsZoomControlEnabled(wc.zoom_hotkeys ? TRUE : FALSE)) ||
            FAILED(hr = settings->put_AreDevToolsEnabled(kBrowserTools))) {
            return hr;
        }
        // The switch for browser keys is on a later settings interface, which an older runtime
        // does not have. There a release build logs a warning and goes on instead of failing the
        // start.
        if (ComPtr<ICoreWebView2Settings3> s3;
            SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, &s3))) {
            if (FAILED(hr = s3->put_AreBrowserAcceleratorKeysEnabled(kBrowserTools))) {
                return hr;
            }
        } else if (!kBrowserTools) {
            support::log_warn(kTarget, "this WebView2 runtime cannot turn its browser keys off");
        }
        // The shell handles files dropped onto the window; the view must not open them.
        if (ComPtr<ICoreWebView2Controller4> c4;
            wc.drag_drop_handling &&
            SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller4, &c4))) {
            // The result is not checked: a view that keeps its own drop handling is no reason to
            // stop the start, and decide() still refuses a dropped file's address.
            c4->put_AllowExternalDrop(FALSE);
        }

        // The view holds these handlers and the State holds the view. Strong pointers in them
        // would close a circle, and none of the objects would be freed.
        std::weak_ptr<State> weak = weak_from_this();
        // Each registration overwrites the token. No handler is removed one by one; they go when
        // the view is closed.
        EventRegistrationToken token;
        const std::wstring filter = support::to_wide(std::string(kPageOrigin) + "/*");
        // The event is raised only for addresses that match a filter, so without this call serve()
        // would not be asked for the page's files.
        if (FAILED(hr = view->AddWebResourceRequestedFilter(
                       filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)) ||
            FAILED(hr = view->add_WebResourceRequested(
                       callback<ICoreWebView2WebResourceRequestedEventHandler>(
                           IID_ICoreWebView2WebResourceRequestedEventHandler,
                           [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
                               if (auto s = weak.lock()) {
                                   s->serve(a);
                               }
                               return S_OK;
                           })
                           .Get(),
                       &token))) {
            return hr;
        }
        // One rule for the top document and for frames: both events use the same handler
        // interface, so the function is registered twice below.
        auto navigation = [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            if (auto s = weak.lock()) {
                s->decide(a);
            }
            return S_OK;
        };
        if (FAILED(hr = view->add_NavigationStarting(
                       callback<ICoreWebView2NavigationStartingEventHandler>(
                           IID_ICoreWebView2NavigationStartingEventHandler, navigation)
                           .Get(),
                       &token)) ||
            FAILED(hr = view->add_FrameNavigationStarting(
                       callback<ICoreWebView2NavigationStartingEventHandler>(
                           IID_ICoreWebView2NavigationStartingEventHandler, navigation)
                           .Get(),
                       &token)) ||
            FAILED(hr = view->add_NewWindowRequested(
                       callback<ICoreWebView2NewWindowRequestedEventHandler>(
                           IID_ICoreWebView2NewWindowRequestedEventHandler,
                           [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
                               LPWSTR uri = nullptr;
                               a->get_Uri(&uri);
                               support::log_warn(kTarget,
                                                 "refused to open a new window for " + take(uri));
                               // Handled, with no window supplied, means that nothing opens. Left
                               // unset, the runtime would open a browser window of its own.
                               return a->put_Handled(TRUE);
                           })
                           .Get(),
                       &token)) ||
            FAILED(hr = view->add_WebMessageReceived(
                       callback<ICoreWebView2WebMessageReceivedEventHandler>(
                           IID_ICoreWebView2WebMessageReceivedEventHandler,
                           [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
                               if (auto s = weak.lock()) {
                                   s->on_message(a);
                               }
                               return S_OK;
                           })
                           .Get(),
                       &token)) ||
            FAILED(hr = view->add_ProcessFailed(
                       callback<ICoreWebView2ProcessFailedEventHandler>(
                           IID_ICoreWebView2ProcessFailedEventHandler,
                           [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                               if (auto s = weak.lock()) {
                                   s->on_process_failed(a);
                               }
                               return S_OK;
                           })
                           .Get(),
                       &token))) {
            return hr;
        }
        // Asked for last, so the handlers are in place before any page can load. The returned code
        // says only whether the request was taken; whether the script was installed comes to
        // on_bridge_installed.
        return view->AddScriptToExecuteOnDocumentCreated(
            support::to_wide(kBridgeScript).c_str(),
            callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [weak](HRESULT r, LPCWSTR) {
                    // A view destroyed in the meantime leaves nothing to navigate, so the answer
                    // is ignored.
                    auto s = weak.lock();
                    return s ? s->on_bridge_installed(r) : S_OK;
                })
                .Get());
    }

    // Every request that reaches here is for our origin and gets our answer: one left unanswered
    // would go on to the network, where any local program could answer inside our origin.
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        LPWSTR raw = nullptr;
        // The checks run from left to right, so the request is not used unless it was obtained. A
        // request that cannot be read still gets an answer, a 500.
        if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(&raw))) {
            CoTaskMemFree(raw);
            return respond(args, 500, "Internal Server Error", {}, "");
        }
        const std::string uri = take(raw);
        if (!is_local(uri)) {
            return respond(args, 404, "Not Found", {}, "");
        }
        // Cuts the address down to the key of the embedded file: the origin plus "/app.js?v=2#top"
        // becomes "/app.js?v=2#top", then "/app.js". With neither mark in it, find_first_of gives
        // npos and the path stays whole.
        std::string path = uri.substr(kPageOrigin.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (path == "/") {
            path = "/index.html";
        }
        // A context without an embedded page is treated like a file that is not there: each
        // request gets a 404.
        const EmbeddedFile* file = ctx->page ? ctx->page->find(path) : nullptr;
        if (file == nullptr) {
            return respond(args, 404, "Not Found", {}, "");
        }
        auto bytes = decompress(*file);
        if (!bytes) {
            support::log_error(kTarget,
                               "the page's file " + path + " could not be read: " + bytes.error());
            return respond(args, 500, "Internal Server Error", {}, "");
        }
        // Header lines are parted by CR LF, with none after the last. The policy is sent only if
        // one is configured, and it goes with every file that is found, not just with documents.
        std::string headers;
        if (ctx->csp) {
            headers += "Content-Security-Policy: " + *ctx->csp + "\r\n";
        }
        headers += std::string("Content-Type: ") + mime_for(path) + "\r\n";
        // The browser may no longer guess a type from the content, so a script is run only if
        // mime_for gives it a script type.
        headers += "X-Content-Type-Options: nosniff";
        respond(args, 200, "OK", headers, *bytes);
    }

    void respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, const char* reason,
                 const std::string& headers, const std::string& body) {
        ComPtr<IStream> stream;
        // The stream gets its own copy of the bytes, so body may be freed once this function
        // returns. The new stream comes with one reference, which Attach takes over.
        stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                        static_cast<UINT>(body.size())));
        ComPtr<ICoreWebView2WebResourceResponse> response;
        // A stream that could not be made skips the first attempt and goes straight to the plain
        // 500, which needs no stream.
        if (!stream || FAILED(env->CreateWebResourceResponse(
                           stream.Get(), status, support::to_wide(reason).c_str(),
                           support::to_wide(headers).c_str(), &response))) {
            support::log_error(kTarget, "no response could be made for the page's file");
            response.Reset();
            // The plainest answer there is, so that the request never leaves the program.
            if (FAILED(env->CreateWebResourceResponse(nullptr, 500, L"Internal Server Error", L"",
                                                      &response)) ||
                !response) {
                return;
            }
        }
        if (FAILED(args->put_Response(response.Get()))) {
            support::log_error(kTarget, "the page's file could not be handed to the view");
        }
    }

    // Everything outside our own origin is refused: links, redirects, frames and files dropped
    // onto the window.
    void decide(ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        // An address that cannot be read becomes an empty string, which is not local, so the
        // navigation is cancelled.
        const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take(raw) : std::string();
        if (!is_local(uri)) {
            support::log_warn(kTarget, "refused to load " + uri);
            args->put_Cancel(TRUE);
        }
    }

    void on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR raw = nullptr;
        // The runtime names the sender's address, so the page cannot choose it. If it cannot be
        // had, the call is still passed on, but as one that is not from the local page.
        const std::string source = SUCCEEDED(args->get_Source(&raw)) ? take(raw) : std::string();
        // take() has freed the first string. Without the reset, a failing call below could leave
        // the old address in raw, and it would be freed twice.
        raw = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&raw))) {
            CoTaskMemFree(raw);
            return;  // not the bridge's: it only sends text
        }
        std::string call = take(raw);
        std::weak_ptr<State> weak = weak_from_this();
        sink->on_page_call(std::move(call), is_local(source),
                           [weak, mail = mail](std::string reply) {
                               // The reply may come on any thread, so it goes through the mailbox.
                               // The State is locked only inside the task, on the main thread; the
                               // sending thread never holds it and so cannot be the one that
                               // destroys it.
                               mail->post([weak, reply = std::move(reply)] {
                                   if (auto s = weak.lock()) {
                                       s->post("reply", reply);
                                   }
                               });
                           });
    }

    void post(std::string_view kind, const std::string& text) {
        if (!view || closed) {
            return;
        }
        // The text travels as a JSON string, not as an object: kind "reply" with
        // {"id":1,"ok":true} becomes {"reply":"{\"id\":1,\"ok\":true}"}. The bridge script looks
        // for a string under "event" or "reply", so those names must match on both sides.
        const std::string json =
            "{" + support::json::quote(kind) + ":" + support::json::quote(text) + "}";
        view->PostWebMessageAsJson(support::to_wide(json).c_str());
    }

    // Asks the view for its address each time, since the document can change between two events.
    // No view or no address counts as not local.
    bool shows_local_page() const {
        LPWSTR raw = nullptr;
        return view && SUCCEEDED(view->get_Source(&raw)) && is_local(take(raw));
    }

    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
        // Preset in case the getter fails: the unknown kind falls to the default branch, which
        // logs and leaves the view running.
        COREWEBVIEW2_PROCESS_FAILED_KIND kind =
            COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        args->get_ProcessFailedKind(&kind);
        const std::string what =
            "the WebView2 process failed (kind " + std::to_string(static_cast<int>(kind)) + ")";
        switch (kind) {
            case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
                // The view is closed for good; the window would stay blank.
                fail(what + ": the page's view stopped", view_stopped_text(product()), 0);
                break;
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: {
                // The runtime has made a new render process, showing an error page.
                const auto t = now();
                // With a reload at minute 0, an exit at minute 3 gives the view up, while one at
                // minute 5 or later loads the page again and starts a new five minutes. This keeps
                // a page that crashes on loading from being reloaded for ever.
                if (render_reloaded && t - *render_reloaded < kRenderRetryAfter) {
                    fail(what + " again soon after a reload: the page's view stopped",
                         view_stopped_text(product()), 0);
                    break;
                }
                render_reloaded = t;
                support::log_warn(kTarget, what + ": the page is loaded again");
                reload(what);
                break;
            }
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
                on_unresponsive();
                break;
            default:
                // The runtime starts helper processes again by itself.
                support::log_warn(kTarget, what);
                break;
        }
    }

    // A busy machine (the game loading its world) is normal: a page that does not answer is
    // waited for, and only a long stall without a break is ended by loading the page again.
    void on_unresponsive() {
        const auto t = now();
        // Reports at 0, 10 and 30 s are two stalls, because the gap of 20 s is over the limit of
        // 15; the second begins at 30. Reports every 10 s from 0 are one stall, and the report at
        // 60 s reloads the page. A gap of exactly 15 s still continues the stall.
        if (!stall_seen || t - *stall_seen > kStallGap) {
            stall_began = t;
            support::log_warn(kTarget, "the page is not responding; waiting for it");
        }
        // Set on each report together with a known beginning, so stall_began has a value whenever
        // stall_seen has one.
        stall_seen = t;
        if (t - *stall_began >= kStallReloadAfter) {
            support::log_warn(
                kTarget, "the page has not responded for " +
                             std::to_string(
                                 std::chrono::duration_cast<std::chrono::seconds>(t - *stall_began)
                                     .count()) +
                             " s; it is loaded again");
            // The reloaded page starts afresh. If the old beginning stayed, a further report
            // within the gap would reload it again at once.
            stall_began.reset();
            stall_seen.reset();
            reload("the page did not respond");
        }
    }

    void reload(const std::string& what) {
        if (!view || closed || failed) {
            return;
        }
        // A reload that is refused leaves nothing more to try, so it ends the program in the same
        // way as a dead view process.
        if (const HRESULT hr = view->Reload(); FAILED(hr)) {
            fail(what + ", and the page could not be loaded again: " + hresult_text(hr),
                 view_stopped_text(product()), 0);
        }
    }

    void focus() {
        // The host can ask for this before the controller exists; the request is then dropped, not
        // kept for later.
        if (controller && !closed && !failed) {
            controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
    }

    void close() {
        disarm_start_limit();
        // Set before the controller is closed, so that a callback arriving during the steps below
        // finds the view closed and does nothing.
        closed = true;
        if (controller) {
            // Closing is explicit because dropping our references would not be enough if someone
            // else still held one.
            controller->Close();
        }
        view.Reset();
        controller.Reset();
        env.Reset();
        // Frees the tasks that have not run, replies and a waiting failure message included. Such
        // a failure task holds this State, which survives the call because the view object still
        // holds it too.
        mail->close();
    }
};

// The host's handle on the State. Destroying it closes the view at once, even if a callback of the
// runtime keeps the State itself in memory a little longer.
class WebView2View : public WebView {
  public:
    explicit WebView2View(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~WebView2View() override { state_->close(); }

    void set_bounds(const RECT& client) override {
        // Kept even when there is a controller, so the stored size is the latest one whenever
        // on_controller reads it.
        state_->bounds = client;
        if (state_->controller) {
            state_->controller->put_Bounds(client);
        }
    }

    void deliver_event(const std::string& detail_json) override {
        // An event for a page that is not ours, or not there yet, is dropped and not queued.
        if (state_->shows_local_page()) {
            state_->post("event", detail_json);
        }
    }

    void focus() override { state_->focus(); }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::string data_folder_text(std::string_view product, const std::string& folder,
                             const std::string& system_text) {
    const std::string p(product);
    return p +
           " could not open its window, because the folder where its window keeps its data "
           "cannot be used:\n\n" +
           folder + "\n" + system_text +
           "\n\nMake sure that this folder can be written to and that the disk has free space, "
           "then start " +
           p + " again.";
}

std::string start_failure_text(std::string_view product, const std::string& data_folder,
                               HRESULT hr) {
    // This code, 0x80070002, is how the loader says that no runtime is installed, so it is tested
    // before the folder errors and the general text.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return runtime_missing_text(product);
    }
    // The folder's text has to name a folder. If none was set, even an access error gets the
    // general text.
    if (is_folder_error(hr) && !data_folder.empty()) {
        return data_folder_text(product, data_folder, hresult_text(hr));
    }
    return view_failed_text(product);
}

std::string runtime_missing_text(std::string_view product) {
    const std::string p(product);
    return p +
           " needs the Microsoft Edge WebView2 Runtime to show its window, and this computer "
           "does not have it yet.\n\nWindows 11 comes with it. On Windows 10, download the "
           "Microsoft Edge WebView2 Runtime for free from Microsoft's website, install it, "
           "then start " +
           p + " again.";
}

support::Result<std::unique_ptr<WebView>> create_webview2_with(HWND window,
                                                               const AppContext& context,
                                                               PageCallSink& sink,
                                                               WebView2Runtime runtime) {
    // Checked here once because on_bridge_installed and configure take the first window without
    // asking.
    if (context.windows.empty()) {
        return support::err("the configuration has no window");
    }
    auto state = std::make_shared<State>();
    state->window = window;
    state->ctx = &context;
    state->sink = &sink;
    state->runtime = std::move(runtime);
    // The mailbox has to be open before the runtime is started: fail() and the page's replies
    // depend on it.
    if (!state->mail->open()) {
        return support::err("the view's message window could not be created: Windows error code " +
                            std::to_string(GetLastError()));
    }
    // Made before the environment is asked for, so that the early return below destroys it, which
    // closes the State and its mailbox.
    auto view = std::make_unique<WebView2View>(state);
    const HRESULT hr = state->runtime.create_environment(
        callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [weak = std::weak_ptr<State>(state)](HRESULT r, ICoreWebView2Environment* env) {
                // The pending request does not keep the State alive: if the view goes first, the
                // answer is ignored.
                auto s = weak.lock();
                return s ? s->on_environment(r, env) : S_OK;
            })
            .Get());
    if (FAILED(hr)) {
        // Set directly, without fail(): no callback of the runtime is running, so the user can be
        // told right here, and the caller gets the error instead of a posted quit. The mark comes
        // first because a message box lets other messages run while it is open.
        state->failed = true;
        state->runtime.tell_user(
            window, start_failure_text(state->product(), state->runtime.data_folder, hr));
        return support::err("the WebView2 environment could not be made: " + hresult_text(hr));
    }
    state->arm_start_limit();
    return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace shell::win32
