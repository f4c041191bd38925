/*
 * Builds the one-window application and runs it on the Win32 message loop. build_host() turns the
 * plug-in list into services and opens the main thread's mailbox, then run() posts the window's
 * creation as a task and pumps messages. Once the view reports its start, or at once when there is
 * no view, start_app() runs the setup step and announces Ready. Events for the page travel through
 * the mailbox and reach the view by a weak pointer, so late ones are dropped. Closing, exiting and
 * restarting normally end in WM_DESTROY, which posts the quit message; the exit hook and any
 * restart follow the loop.
 */
#include <windows.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/program_launch.h"
#include "shell/acl.h"
#include "shell/guard.h"
#include "shell/page_calls.h"
#include "shell/restart.h"
#include "shell/updater.h"
#include "shell/win32/host.h"
#include "shell/win32/mailbox.h"
#include "shell/win_hotkey.h"
#include "shell/window_host.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/utf16.h"

namespace shell {

// The window's icon is the executable's own icon resource, not a decoded image.
std::optional<Rgba> load_icon_rgba(std::string_view, int, int) {
    return std::nullopt;
}

namespace win32 {
namespace {

constexpr const char* kTarget = "app_lib::shell";
constexpr const wchar_t* kWindowClass = L"DravexQwispWindow";
constexpr WORD kIconResource = 32512;  // windows/app.rc

// Work for the main thread: its mailbox lives as long as the application.
using TaskQueue = Mailbox;

// The fallback when no global-shortcut plug-in was listed: registering fails with an error and the
// callback is discarded.
class UnregisteredHotkeys : public HotkeyService {
  public:
    support::Status register_key(std::string_view, std::function<void(KeyState)>) override {
        return support::err("the global-shortcut plug-in is not registered");
    }
};

// What posted work reaches after the application object may be gone.
struct Shared {
    // Emptied when the window is destroyed, which may be well before Shared itself goes, so users
    // test this pointer as well as the lock.
    std::unique_ptr<WebView> view;
    std::unique_ptr<HotkeyService> hotkeys;
};

// Keeps the mailbox object alive but refers to the view and hot keys weakly, so a handle held by
// background work does not prolong their life.
class HostHandle : public AppHandle {
  public:
    HostHandle(std::shared_ptr<TaskQueue> tasks, std::weak_ptr<Shared> shared)
        : tasks_(std::move(tasks)), shared_(std::move(shared)) {}

    // The payload is inserted as it stands and must already be valid JSON. Event "tick" with an
    // empty payload becomes {"event":"tick","payload":null}.
    void emit(std::string_view event, std::string payload_json) override {
        std::string detail = "{\"event\":" + support::json::quote(event) +
                             ",\"payload\":" + (payload_json.empty() ? "null" : payload_json) + "}";
        // The view is looked up when the task runs, not when it is posted, because the window may
        // close in between. The lock keeps Shared alive during the delivery.
        tasks_->post([weak = shared_, detail = std::move(detail)] {
            if (auto s = weak.lock(); s && s->view) {
                s->view->deliver_event(detail);
            }
        });
    }

    void run_on_main_thread(std::function<void()> fn) override { tasks_->post(std::move(fn)); }

    // Resources are expected beside the executable.
    support::Result<std::filesystem::path> resource_dir() const override {
        const auto exe = platform::own_executable();
        if (exe.empty()) {
            return support::err("unknown path");
        }
        return exe.parent_path();
    }

    // The local lock ends on return, so the reference is good only while the host lives. The
    // fallback is static so that its reference stays valid.
    HotkeyService& hotkeys() override {
        static UnregisteredHotkeys none;
        auto s = shared_.lock();
        return s && s->hotkeys ? *s->hotkeys : none;
    }

  private:
    std::shared_ptr<TaskQueue> tasks_;
    std::weak_ptr<Shared> shared_;
};

bool register_classes() {
    // The static result makes registration happen once per process, as registering the same class
    // name twice fails. A failure is remembered too.
    static const bool done = [] {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window{};
        window.cbSize = sizeof window;
        window.lpfnWndProc = &DefWindowProcW;  // replaced per window, see the host
        window.hInstance = instance;
        window.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // A class brush given as a system colour has to be the colour's index plus one.
        window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
        window.lpszClassName = kWindowClass;
        return RegisterClassExW(&window) != 0;
    }();
    return done;
}

// Plays three parts: the application for its caller, the receiver of the view's reports and calls,
// and the window that page calls query. It belongs to the main thread, since Windows lets only the
// creating thread destroy a window.
class Host : public App, public PageCallSink, public WindowHost {
  public:
    // The later initialisers use the members ctx_, tasks_ and shared_, because the parameters have
    // been moved from by then. This relies on the order in which the members are declared. The
    // posting functions hold their own share of the mailbox rather than the host.
    Host(AppContext ctx, HostParts parts, std::shared_ptr<TaskQueue> tasks,
         std::shared_ptr<Updater> updater, bool want_hotkeys)
        : ctx_(std::move(ctx)),
          parts_(std::move(parts)),
          tasks_(std::move(tasks)),
          updater_(std::move(updater)),
          shared_(std::make_shared<Shared>()),
          handle_(tasks_, shared_),
          calls_(
              ctx_, handle_, parts_.handler, updater_,
              [tasks = tasks_](std::function<void()> fn) { tasks->post(std::move(fn)); }, *this) {
        if (want_hotkeys) {
            shared_->hotkeys = make_windows_hotkey_service(
                [tasks = tasks_](std::function<void()> fn) { tasks->post(std::move(fn)); });
        }
    }

    ~Host() override {
        // The window still exists here if the loop ended without WM_DESTROY, for example after the
        // view failed to start. With the pointer cleared, window_proc() no longer touches this
        // object, so window_ is reset by hand.
        if (window_ != nullptr) {
            // The loop has ended already: no quit message for a later one.
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            DestroyWindow(window_);
            window_ = nullptr;
        }
        shared_->view.reset();
        // Handles and posted work may still share the mailbox, so it is closed explicitly instead
        // of waiting for its last owner.
        tasks_->close();
    }

    AppHandle& handle() override { return handle_; }

    // Returns the exit code: the quit message's value, or 1 if reading messages fails.
    int run(RunEventHandler on_event) override {
        on_event_ = on_event;
        // Posted so that the window and its view are created with the loop already running.
        // Capturing this is sound because the loop runs inside this call.
        tasks_->post([this] {
            if (auto st = create_window(); !st.ok()) {
                // A view failure already carries a full sentence; other failures get a prefix. The
                // exit code separates the two cases as well.
                support::log_error(kTarget, view_failed_ ? st.error()
                                                         : "the window could not be created: " +
                                                               st.error());
                PostQuitMessage(view_failed_ ? kViewFailedExit : 1);
                return;
            }
            if (!parts_.web_view) {
                start_app();  // no view to wait for
            }
        });
        MSG msg;
        int code = 0;
        for (;;) {
            // GetMessageW gives 0 for the quit message and -1 for an error, so testing for zero
            // alone would keep looping on errors. The null window takes in messages for every
            // window of this thread.
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got <= 0) {
                code = got == 0 ? static_cast<int>(msg.wParam) : 1;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Runs before the restart below, so its work is done when the new process starts.
        if (on_event_) {
            (void)guarded("the exit hook", [&] { on_event_(handle_, RunEvent::Exit); });
        }
        if (restart_requested_) {
            restart_process();  // does not return when it works
        }
        return code;
    }

    // DestroyWindow delivers WM_DESTROY before it returns, and that handler posts the quit
    // message. Without a window nothing else would end the loop, so the message is posted
    // directly.
    void request_exit() override {
        if (window_ != nullptr) {
            DestroyWindow(window_);
        } else {
            PostQuitMessage(0);
        }
    }

    void on_page_call(std::string call_json, bool from_local_page,
                      std::function<void(std::string)> send) override {
        Caller caller;
        // The view's finding about the page's origin is passed on unchanged for the call handling
        // to use.
        caller.local_origin = from_local_page;
        calls_.on_message(call_json, caller, std::move(send));
    }

    // Posted: the view may say so from inside its own start, before the window is shown.
    void on_view_started() override {
        tasks_->post([this] { start_app(); });
    }

  private:
    // The setup step touches the game's files and starts the background work: only for a window
    // whose view stands, so that a view that fails first ends the program with nothing done.
    void start_app() {
        // A view may report its start more than once; setup runs for the first report only. The
        // flag is set before setup, so a report handled during setup returns here as well.
        if (app_started_) {
            return;
        }
        app_started_ = true;
        if (ctx_.windows.front().focus && window_ != nullptr && IsWindowVisible(window_)) {
            focus_view();  // the view could not take it while it was starting
        }
        if (parts_.setup) {
            (void)guarded("the setup step", [&] {
                // A failed setup is logged and the application carries on; Ready is still
                // announced.
                if (auto st = parts_.setup(*this); !st.ok()) {
                    support::log_error(kTarget, "setup failed: " + st.error());
                }
            });
        }
        if (on_event_) {
            on_event_(handle_, RunEvent::Ready);
        }
    }

    // The view is made before the window is shown, so a failing view leaves no empty window on
    // screen. In that case window_ stays set and the destructor removes it.
    support::Status create_window() {
        // front() needs at least one window, which build_host() has made sure of.
        const WindowConfig& wc = ctx_.windows.front();
        DWORD style = WS_OVERLAPPEDWINDOW;
        if (!wc.resizable) {
            style &= ~static_cast<DWORD>(WS_THICKFRAME);
        }
        // A window of fixed size loses its maximize box even if the configuration allows
        // maximizing.
        if (!wc.resizable || !wc.maximizable) {
            style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
        }
        if (!wc.minimizable) {
            style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
        }
        // A tool window stays off the taskbar, while the app-window style puts a visible top-level
        // window on it.
        const DWORD ex_style = (wc.always_on_top ? WS_EX_TOPMOST : 0) |
                               (wc.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW);
        // The configured size is the client area in logical pixels, at the scale of the display
        // the window opens on (known once it exists).
        auto frame_at = [&](UINT dpi) {
            // Scales from 96 dpi: a width of 800 at 144 dpi gives 800 * 144 / 96 = 1200 pixels.
            // The adjustment then moves the edges outward for border and title bar, so left and
            // top can turn negative and callers take differences.
            RECT frame{0, 0, MulDiv(wc.width, static_cast<int>(dpi), 96),
                       MulDiv(wc.height, static_cast<int>(dpi), 96)};
            AdjustWindowRectExForDpi(&frame, style, FALSE, ex_style, dpi);
            return frame;
        };
        // The system's scale is a first guess; the size is corrected below if the window opened on
        // a display with another one.
        RECT frame = frame_at(GetDpiForSystem());
        const std::wstring title = support::to_wide(wc.title);
        window_ = CreateWindowExW(ex_style, kWindowClass, title.c_str(), style, CW_USEDEFAULT,
                                  CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window_ == nullptr) {
            return support::err("Windows error code " + std::to_string(GetLastError()));
        }
        if (const UINT dpi = GetDpiForWindow(window_); dpi != 0 && dpi != GetDpiForSystem()) {
            frame = frame_at(dpi);
            SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        // The pointer is stored before the procedure is replaced, so the first message to reach
        // window_proc() finds its host. Messages sent during creation went to the default
        // procedure.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Host::window_proc));
        if (parts_.web_view) {
            auto view = parts_.web_view(window_, ctx_, *this);
            if (!view) {
                // The user has been told; a window without its page is of no use to them.
                view_failed_ = true;
                return support::err("the page's view could not start: " + view.error());
            }
            shared_->view = std::move(*view);
            // Size messages that arrived before the view was stored could not reach it, so it is
            // fitted once by hand.
            fit_view();
        }
        if (wc.visible) {
            ShowWindow(window_, wc.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
            if (wc.focus) {
                SetForegroundWindow(window_);
                focus_view();
            }
        }
        return {};
    }

    // Does nothing without a view, as size messages can arrive while it is still being created or
    // when there is none.
    void fit_view() {
        RECT client{};
        if (shared_->view && window_ != nullptr && GetClientRect(window_, &client)) {
            shared_->view->set_bounds(client);
        }
    }

    // The page, not the empty host window, takes the keys.
    void focus_view() {
        if (shared_->view) {
            shared_->view->focus();
        }
    }

    // Without a stored host pointer, before setup is complete or after destruction, each message
    // gets the default handling.
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr) {
            switch (message) {
                case WM_SIZE:
                    self->fit_view();
                    return 0;
                case WM_ACTIVATE: {
                    // The default handling gives the keyboard focus to the host window, so it has
                    // to run before the focus is passed to the view.
                    const LRESULT r = DefWindowProcW(hwnd, message, wparam, lparam);
                    if (LOWORD(wparam) != WA_INACTIVE) {
                        self->focus_view();
                    }
                    return r;
                }
                case WM_SETFOCUS:
                    self->focus_view();
                    return 0;
                case WM_DPICHANGED: {
                    // Moved to a display of another scale: the size the system suggests keeps
                    // the window's logical size.
                    const RECT* r = reinterpret_cast<const RECT*>(lparam);
                    // The resize brings a WM_SIZE, which fits the view to the new client area.
                    SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left,
                                 r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
                    return 0;
                }
                case WM_DESTROY:
                    // The view goes with its window; the loop ends.
                    self->shared_->view.reset();
                    // With window_ null, a later request_exit() posts the quit message instead of
                    // destroying a dead handle, and has_window() answers false. Clearing the user
                    // data keeps the remaining messages away from the host.
                    self->window_ = nullptr;
                    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                    PostQuitMessage(0);
                    return 0;
                default:
                    break;
            }
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    // The window operations; the page's calls answer them through WindowHost.
    bool has_window() const override { return window_ != nullptr; }
    // This and the queries below hand window_ to Windows unchecked, so their answers mean
    // something only while has_window() is true.
    LONG_PTR style() const { return GetWindowLongPtrW(window_, GWL_STYLE); }
    std::string title() const override {
        // The extra character holds the terminating null, which the returned count leaves out: the
        // title "Log" takes a buffer of 4 and is cut back to 3.
        std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window_)) + 1, L'\0');
        text.resize(static_cast<size_t>(
            GetWindowTextW(window_, text.data(), static_cast<int>(text.size()))));
        return support::from_wide(text);
    }
    ScaleFactor scale_factor() const override {
        // 96 dpi is scale 1, so 144 dpi gives 1.5.
        return static_cast<double>(GetDpiForWindow(window_)) / 96.0;
    }
    WindowSize inner_size() const override {
        RECT rc{};
        GetClientRect(window_, &rc);
        return {rc.right - rc.left, rc.bottom - rc.top};
    }
    // The window rectangle is in screen coordinates and includes the frame, unlike the client area
    // in inner_size().
    WindowSize outer_size() const override {
        RECT rc{};
        GetWindowRect(window_, &rc);
        return {rc.right - rc.left, rc.bottom - rc.top};
    }
    bool is_maximized() const override { return IsZoomed(window_); }
    bool is_minimized() const override { return IsIconic(window_); }
    bool is_fullscreen() const override { return false; }  // this host never goes full screen
    bool is_always_on_top() const override {
        return (GetWindowLongPtrW(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    }
    bool is_focused() const override { return GetForegroundWindow() == window_; }
    bool is_visible() const override { return IsWindowVisible(window_); }
    // Reads the same style bit that create_window() removes for a window of fixed size.
    bool is_resizable() const override { return (style() & WS_THICKFRAME) != 0; }
    bool is_decorated() const override { return (style() & WS_CAPTION) != 0; }
    bool is_enabled() const override { return IsWindowEnabled(window_); }
    void restart() override {
        // Only notes the wish: run() starts the new process after the loop and the exit hook, and
        // returns normally if that fails.
        restart_requested_ = true;
        request_exit();
    }

    AppContext ctx_;
    HostParts parts_;
    std::shared_ptr<TaskQueue> tasks_;
    std::shared_ptr<Updater> updater_;
    // The host is the lasting owner; handles and posted events hold weak pointers, so they find
    // nothing once it is gone.
    std::shared_ptr<Shared> shared_;
    HostHandle handle_;
    // Null until create_window() succeeds in making the window, and again after WM_DESTROY.
    HWND window_ = nullptr;
    bool restart_requested_ = false;
    bool view_failed_ = false;
    bool app_started_ = false;
    RunEventHandler on_event_;
    PageCalls calls_;  // last: it holds ctx_ and handle_
};

}  // namespace

// Each failure is returned before a Host exists. The updater stays null when its plug-in is not
// listed.
support::Result<std::unique_ptr<App>> build_host(AppContext context, HostParts parts) {
    std::shared_ptr<Updater> updater;
    bool hotkeys = false;
    for (const Plugin& p : parts.plugins) {
        if (p.kind == PluginKind::Log) {
            const LogSettings s = p.log.value_or(LogSettings{});
            auto file = std::make_shared<platform::AppLogFile>(s.target, s.limit, s.keep);
            // A log file that cannot be opened stops the start. The sink is installed only after
            // it opens.
            if (auto st = file->open(); !st.ok()) {
                return support::err("the logging facility could not start: " + st.error());
            }
            platform::install_app_log_sink(std::move(file));
        } else if (p.kind == PluginKind::Updater) {
            updater = std::make_shared<Updater>(
                updater_settings(context.updater, context.package.version_text));
        } else if (p.kind == PluginKind::GlobalShortcut) {
            hotkeys = true;
        }
    }
    // The host takes the first window's settings without checking, so an empty list has to be
    // refused here.
    if (context.windows.empty()) {
        return support::err("the configuration has no window");
    }
    if (!register_classes()) {
        return support::err("the window class could not be registered: Windows error code " +
                            std::to_string(GetLastError()));
    }
    auto tasks = std::make_shared<TaskQueue>();
    // Windows delivers a window's messages to the thread that created it, so opening the mailbox
    // here ties posted work to the calling thread.
    if (!tasks->open()) {
        return support::err(
            "the main thread's message window could not be created: Windows "
            "error code " +
            std::to_string(GetLastError()));
    }
    return std::unique_ptr<App>(std::make_unique<Host>(
        std::move(context), std::move(parts), std::move(tasks), std::move(updater), hotkeys));
}

}  // namespace win32
}  // namespace shell
