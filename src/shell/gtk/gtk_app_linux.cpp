// The GTK 3 + WebKitGTK 4.1 back end of the window shell.
//
// The page reaches us only through a script message handler registered in an isolated script
// world. Its one user script runs in the top frame of our own origin and relays DOM events whose
// detail is JSON text; the page's own world, other frames and foreign pages never see the handler.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fs.h"
#include "platform/program_launch.h"
#include "shell/acl.h"
#include "shell/embedded_page.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/glib_log.h"
#include "shell/guard.h"
#include "shell/page_calls.h"
#include "shell/restart.h"
#include "shell/shell.h"
#include "shell/updater.h"
#include "shell/window_host.h"
#include "shell/x11_hotkey.h"
#include "support/app_log.h"
#include "support/json_reader.h"

namespace shell {
namespace {

constexpr const char* kScheme = "qwisp";
constexpr const char* kOriginPrefix = "qwisp://localhost/";
constexpr const char* kTarget = "app_lib::shell";

bool is_local_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).rfind(kOriginPrefix, 0) == 0;
}

// Queues fn on the default main context, from any thread. The function travels through GLib's C
// interface in a heap box, which the destroy callback frees whether or not the task ever ran. All
// tasks share one priority, so they run in the order they were posted; emit relies on that to keep
// events in order.
void post_to_main(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (void)guarded("a task on the main thread", *static_cast<std::function<void()>*>(p));
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Sends the reply text of one page message, once, from any thread, on the main thread.
std::function<void(std::string)> message_sender(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    // The page message's handler returns before the answer is ready, so the reply and its script
    // context are kept alive here and released in the posted task. The sender must therefore be
    // called exactly once: without a call both references stay held, and a second call would use
    // what the first has released.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    return [reply, ctx](std::string msg) {
        post_to_main([reply, ctx, msg = std::move(msg)] {
            JSCValue* v = jsc_value_new_string(ctx, msg.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    };
}

// Gives hotkeys() something to refer to when no service exists, so a caller gets an error from
// register_key instead of having to test for null.
class UnavailableHotkeys : public HotkeyService {
  public:
    support::Status register_key(std::string_view, std::function<void(KeyState)>) override {
        return support::err("global hot keys are not available without an X11 display");
    }
};

struct Shared;

// Holds the application's state only weakly: once that state is gone, emit drops its event and
// hotkeys() falls back to the unavailable service.
class GtkHandle : public AppHandle {
  public:
    explicit GtkHandle(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void emit(std::string_view event, std::string payload_json) override;
    void run_on_main_thread(std::function<void()> fn) override { post_to_main(std::move(fn)); }
    support::Result<std::filesystem::path> resource_dir() const override;
    HotkeyService& hotkeys() override;

  private:
    std::weak_ptr<Shared> shared_;
};

// What outlives the application object in posted callbacks is reached through a weak pointer.
struct Shared {
    // Both pointers are borrowed, with GTK owning the widgets. They are null before create_window
    // and again after on_destroy, which is how other code tells that there is no window.
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    std::unique_ptr<HotkeyService> hotkeys;
};

void GtkHandle::emit(std::string_view event, std::string payload_json) {
    // The text is quoted twice. Event "tick" with payload {"n":1} first becomes the JSON text
    // {"event":"tick","payload":{"n":1}}, which is then quoted whole as a script string literal,
    // because only strings cross between script worlds. The payload is inserted as it stands, so
    // it must already be valid JSON; an empty one becomes null.
    std::string detail = "{\"event\":" + support::json::quote(event) +
                         ",\"payload\":" + (payload_json.empty() ? "null" : payload_json) + "}";
    std::string script = "document.dispatchEvent(new CustomEvent('qwisp-event', { detail: " +
                         support::json::quote(detail) + " }));";
    post_to_main([weak = shared_, script = std::move(script)] {
        auto s = weak.lock();
        // Checked at delivery and not when emit is called, since the window may have closed or the
        // address changed in between. Such an event is dropped silently.
        if (!s || s->view == nullptr || !is_local_uri(webkit_web_view_get_uri(s->view))) {
            return;
        }
        webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, kBridgeWorld, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

support::Result<std::filesystem::path> GtkHandle::resource_dir() const {
    const auto exe = platform::own_executable();
    if (exe.empty() || !exe.has_parent_path()) {
        return support::err("unknown path");
    }
    return exe.parent_path();
}

HotkeyService& GtkHandle::hotkeys() {
    static UnavailableHotkeys none;
    auto s = shared_.lock();
    // The reference points into Shared but does not keep it alive; it is good only while the
    // application object exists.
    return s && s->hotkeys ? *s->hotkeys : none;
}

// The application and its single window in one object. The constructor makes no window; run
// creates it inside the main loop, page messages go through on_message to calls_, and calls_ comes
// back through the WindowHost methods. Closing the window, by the user or by request_exit, ends
// the loop and lets run finish.
class GtkApp : public App, public WindowHost {
  public:
    GtkApp(AppContext ctx, SetupHook setup, CommandHandler handler,
           std::shared_ptr<Updater> updater, bool want_hotkeys)
        : ctx_(std::move(ctx)),
          setup_(std::move(setup)),
          handler_(std::move(handler)),
          updater_(std::move(updater)),
          shared_(std::make_shared<Shared>()),
          handle_(shared_),
          calls_(ctx_, handle_, handler_, updater_, post_to_main, *this) {
        // Without this step the service pointer stays null and the handle answers with
        // UnavailableHotkeys.
        if (want_hotkeys) {
            shared_->hotkeys = make_x11_hotkey_service(post_to_main);
        }
    }
    ~GtkApp() override {
        // Destroying the window runs on_destroy, which still needs the members, so it happens here
        // in the body. The web context and content manager are released afterwards, when the view
        // that uses them has been told to go.
        if (shared_->window != nullptr) {
            gtk_widget_destroy(shared_->window);
        }
        if (web_context_ != nullptr) {
            g_object_unref(web_context_);
        }
        if (content_ != nullptr) {
            g_object_unref(content_);
        }
    }

    AppHandle& handle() override { return handle_; }

    int run(RunEventHandler on_event) override {
        loop_ = g_main_loop_new(nullptr, FALSE);
        // Start-up is posted so that it runs inside the loop. A quit requested by the setup step
        // before g_main_loop_run had begun would be lost.
        post_to_main([this, on_event] {
            create_window();
            if (setup_) {
                (void)guarded("the setup step", [&] {
                    // A setup that fails is only logged: the window stays open and Ready is still
                    // sent.
                    if (auto st = setup_(*this); !st.ok()) {
                        support::log_error(kTarget, "setup failed: " + st.error());
                    }
                });
            }
            if (on_event) {
                on_event(handle_, RunEvent::Ready);
            }
        });
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        // on_destroy and request_exit take a non-null loop_ as a running loop, and the destructor
        // may still trigger on_destroy after this point.
        loop_ = nullptr;
        // No posted task's barrier surrounds this call, so it needs its own; a failing exit hook
        // then cannot prevent the restart below. The hook comes first because a successful restart
        // never returns.
        if (on_event) {
            (void)guarded("the exit hook", [&] { on_event(handle_, RunEvent::Exit); });
        }
        if (restart_requested_) {
            restart_process();  // does not return when it works
        }
        return 0;
    }

    void request_exit() override {
        // With a window, quitting goes through its destruction, so on_destroy clears the pointers
        // and stops the loop just as when the user closes it. The loop is stopped directly only
        // when there is no window.
        if (shared_->window != nullptr) {
            gtk_widget_destroy(shared_->window);
        } else if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
    }

  private:
    // Works from the inside out: scheme, bridge and load policy are all in place before the first
    // address is loaded, so the first document already meets them. Only the first configured
    // window is created; build has refused an empty list.
    void create_window() {
        const WindowConfig& wc = ctx_.windows.front();
        // An ephemeral context keeps its web data in memory and writes none of it to disk.
        web_context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkApp::on_scheme_request,
                                               this, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
        // WebKit gives a custom scheme no special standing: the first call makes its pages count
        // as a secure origin, the second lets requests to it follow the CORS rules.
        webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

        content_ = webkit_user_content_manager_new();
        const char* allow[] = {"qwisp://localhost/*", nullptr};
        // Injected at document start, so the bridge is listening before the page's own scripts
        // run.
        WebKitUserScript* script = webkit_user_script_new_for_world(
            kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        // The signal is connected before the handler is registered, so no message can arrive
        // unheard. The detail after "::" must equal kBridgeHandler.
        g_signal_connect(content_, "script-message-with-reply-received::qwisp",
                         G_CALLBACK(&GtkApp::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, kBridgeHandler, kBridgeWorld);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, wc.javascript);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // One small page with a few short animations: compositing it through GL costs the web
        // process over 100 MB and buys nothing visible.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The context and content manager can be given to a view only at construction, hence
        // g_object_new with all the properties at once.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", content_, "settings",
                                                  settings, nullptr));
        g_object_unref(settings);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
        gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
        if (ctx_.window_icon) {
            set_icon(GTK_WINDOW(window), *ctx_.window_icon);
        }
        // The container takes over the view's floating reference, so the view is not released here
        // and dies with the window.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
        // Stored before the load starts, because emit and on_message read the address from the
        // view.
        shared_->window = window;
        shared_->view = view;

        const std::string start = std::string(kOriginPrefix) + wc.page;
        webkit_web_view_load_uri(view, start.c_str());
        if (wc.visible) {
            gtk_widget_show_all(window);
        }
    }

    static void set_icon(GtkWindow* window, const Rgba& icon) {
        // g_bytes_new copies the pixels. They must be tightly packed RGBA, width * height * 4
        // bytes, as load_icon_rgba produces: a 32 by 32 icon takes 4096 bytes in rows of 128.
        auto* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
        gtk_window_set_icon(window, pb);
        g_object_unref(pb);
        g_bytes_unref(bytes);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // Cleared before the loop stops, so tasks that run later see that the window is gone.
        self->shared_->window = nullptr;
        self->shared_->view = nullptr;
        if (self->loop_ != nullptr) {
            g_main_loop_quit(self->loop_);
        }
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        // guarded yields an error only when serve threw. The request must still be finished then,
        // or the load would wait for an answer.
        if (guarded("serving the page", [&] { static_cast<GtkApp*>(data)->serve(request); })) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
        }
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        std::string path = raw_path != nullptr ? raw_path : "";
        if (path.empty() || path == "/") {
            path = "/index.html";
        }
        const EmbeddedFile* file = is_local_uri(uri) && ctx_.page ? ctx_.page->find(path) : nullptr;
        if (file == nullptr) {
            GError* e =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // Files are unpacked anew at each request; nothing is cached.
        auto bytes = decompress(*file);
        if (!bytes) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().c_str());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const std::string content = std::move(bytes).value();
        // This copies the content, since WebKit may read the stream after serve has returned and
        // the local string is gone.
        GBytes* gb = g_bytes_new(content.data(), content.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
        webkit_uri_scheme_response_set_content_type(response, mime_for(path));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (ctx_.csp) {
            soup_message_headers_append(headers, "Content-Security-Policy", ctx_.csp->c_str());
        }
        // These headers replace the response's own, content type included.
        soup_message_headers_append(headers, "Content-Type", mime_for(path));
        // With sniffing off, the type from mime_for is binding: a script with an ending unknown
        // there would go out as application/octet-stream and not run. A new kind of page file
        // needs its entry in mime_for.
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(gb);
    }

    // Everything outside our own origin is refused: links, redirects, frames, new windows and
    // files dropped onto the window.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // If deciding throws, the load is refused. TRUE tells WebKit that the decision was taken
        // here, so its default handling does not follow.
        if (guarded("a load decision", [&] { decide(decision, type); })) {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // A navigation is judged by the address asked for, a response by the address that answered.
    // Other decision types leave uri null, which is_local_uri rejects, so they are refused.
    static void decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        const char* uri = nullptr;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(
                WEBKIT_RESPONSE_POLICY_DECISION(decision)));
        }
        // The type is tested as well as the address, so a new window is refused wherever it leads.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_local_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            support::log_warn(kTarget,
                              std::string("refused to load ") + (uri ? uri : "a new window"));
            webkit_policy_decision_ignore(decision);
        }
    }

    // The message is the bridge script's JSON text; the shared path answers every call in it.
    // What fails before the message reaches it is answered here, and the bridge answers each
    // call of the message with that error.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        auto error = guarded("a page message", [&] {
            // A message that is not a string leaves this empty and still goes to calls_ for an
            // answer.
            std::string text;
            if (jsc_value_is_string(value)) {
                gchar* raw = jsc_value_to_string(value);
                text = raw;
                g_free(raw);
            }
            // The user script only runs on our origin; the view's address is checked again here.
            const char* uri =
                self->shared_->view ? webkit_web_view_get_uri(self->shared_->view) : nullptr;
            // The window and webview labels keep their default "main". Without a view the address
            // is null, so the caller counts as remote and loses the free pass that check gives the
            // local page.
            Caller caller;
            caller.local_origin = is_local_uri(uri);
            caller.origin_url = uri ? uri : "";
            // The context is only borrowed from the value; message_sender takes its own reference,
            // so the answer may come long after this function returns.
            self->calls_.on_message(text, caller,
                                    message_sender(reply, jsc_value_get_context(value)));
        });
        if (error) {
            webkit_script_message_reply_return_error_message(reply, error->c_str());
        }
        // TRUE tells WebKit that the reply is dealt with here, even if it is sent later.
        return TRUE;
    }

    // The window operations; the page's calls answer them through WindowHost.
    bool has_window() const override { return shared_->window != nullptr; }
    // The queries from here down to restart use the window without testing it, so has_window must
    // be true before they are called.
    GtkWindow* window() const { return GTK_WINDOW(shared_->window); }
    GdkWindowState window_state() const {
        GdkWindow* gw = gtk_widget_get_window(shared_->window);
        // A window not yet realized has no GdkWindow; it then counts as neither maximized,
        // minimized, fullscreen nor on top.
        return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    }
    std::string title() const override {
        const char* title = gtk_window_get_title(window());
        return title ? title : "";
    }
    ScaleFactor scale_factor() const override {
        return gtk_widget_get_scale_factor(shared_->window);
    }
    // The frame is the window manager's: both sizes are the window's own.
    WindowSize inner_size() const override {
        int width = 0, height = 0;
        gtk_window_get_size(window(), &width, &height);
        // GTK reports logical pixels, while callers get device pixels: 800 by 600 at scale 2
        // becomes 1600 by 1200.
        const int scale = gtk_widget_get_scale_factor(shared_->window);
        return {width * scale, height * scale};
    }
    WindowSize outer_size() const override { return inner_size(); }
    bool is_maximized() const override { return window_state() & GDK_WINDOW_STATE_MAXIMIZED; }
    bool is_minimized() const override { return window_state() & GDK_WINDOW_STATE_ICONIFIED; }
    bool is_fullscreen() const override { return window_state() & GDK_WINDOW_STATE_FULLSCREEN; }
    bool is_always_on_top() const override { return window_state() & GDK_WINDOW_STATE_ABOVE; }
    bool is_focused() const override { return gtk_window_is_active(window()); }
    bool is_visible() const override { return gtk_widget_get_visible(shared_->window); }
    bool is_resizable() const override { return gtk_window_get_resizable(window()); }
    bool is_decorated() const override { return gtk_window_get_decorated(window()); }
    bool is_enabled() const override { return gtk_widget_get_sensitive(shared_->window); }
    void restart() override {
        // Set before the exit is requested; run looks at it only after the loop has ended and the
        // exit hook has run.
        restart_requested_ = true;
        request_exit();
    }

    AppContext ctx_;
    SetupHook setup_;
    CommandHandler handler_;
    std::shared_ptr<Updater> updater_;
    // Posted tasks hold this weakly, so events still queued when the application object goes are
    // dropped.
    std::shared_ptr<Shared> shared_;
    GtkHandle handle_;
    // These two references are owned: create_window takes them and the destructor gives them back.
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool restart_requested_ = false;
    PageCalls calls_;  // last: it holds ctx_ and handle_
};

}  // namespace

std::optional<Rgba> load_icon_rgba(std::string_view png, int width, int height) {
    if (png.empty()) {
        return std::nullopt;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // The size must be set before any data is written, because the loader scales while decoding.
    gdk_pixbuf_loader_set_size(loader, width, height);
    // The image counts as complete only after a successful close, so cut-off data gives no icon.
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                            png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<Rgba> out;
    if (pb != nullptr) {
        // Yields a new pixbuf with four bytes per pixel whether or not the source had alpha; FALSE
        // means that no colour is turned transparent. The source pixbuf belongs to the loader,
        // which is why the loader is released last.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
        Rgba icon;
        icon.width = gdk_pixbuf_get_width(rgba);
        icon.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        // Rows in a pixbuf may be padded to the stride. Copying width * 4 bytes from each drops
        // the padding, and set_icon counts on that.
        for (int y = 0; y < icon.height; ++y) {
            icon.pixels.insert(icon.pixels.end(), px + y * stride,
                               px + y * stride + icon.width * 4);
        }
        g_object_unref(rgba);
        out = std::move(icon);
    }
    g_object_unref(loader);
    return out;
}

// Goes through the plug-ins in order, then opens the display and checks the window list; the first
// failure ends the build. Success moves the setup hook and command handler into the application,
// so one builder yields one working application.
support::Result<std::unique_ptr<App>> Builder::build(AppContext context) {
    std::shared_ptr<Updater> updater;
    bool hotkeys = false;
    bool display_ready = false;
    auto ensure_display = [&]() -> support::Status {
        if (display_ready) {
            return {};
        }
        // The global hot key needs X11, so the Wayland back end is never used.
        gdk_set_allowed_backends("x11");
        // The back-end choice above takes effect only if made before the display is opened. The
        // checking form of the call reports a missing display as an error instead of ending the
        // process.
        if (!gtk_init_check(nullptr, nullptr)) {
            return support::err("cannot open the display (is DISPLAY set?)");
        }
        display_ready = true;
        return {};
    };
    for (const Plugin& p : plugins_) {
        switch (p.kind) {
            case PluginKind::Log: {
                const LogSettings s = p.log.value_or(LogSettings{});
                auto file = std::make_shared<platform::AppLogFile>(s.target, s.limit, s.keep);
                if (auto st = file->open(); !st.ok()) {
                    return support::err("the logging facility could not start: " + st.error());
                }
                platform::install_app_log_sink(std::move(file));
                // Follows the sink, so that messages from opening the display below already reach
                // the log file.
                route_glib_log();
                break;
            }
            case PluginKind::Updater:
                updater = std::make_shared<Updater>(
                    updater_settings(context.updater, context.package.version_text));
                break;
            case PluginKind::GlobalShortcut:
                // Only noted here; the GtkApp constructor makes the service, after the display has
                // been opened.
                hotkeys = true;
                break;
            default:
                break;
        }
    }
    QWISP_TRY(ensure_display());
    // create_window takes the first entry unchecked, so an empty list has to stop here.
    if (context.windows.empty()) {
        return support::err("the configuration has no window");
    }
    return std::unique_ptr<App>(std::make_unique<GtkApp>(
        std::move(context), std::move(setup_), std::move(handler_), std::move(updater), hotkeys));
}

}  // namespace shell
