// The stand-in runtime, written against the SDK's C form of its interfaces: every method the view
// does not use answers E_NOTIMPL, so each object needs only the methods the view calls.
#define CINTERFACE
#include <windows.h>

#include "WebView2.h"
// clang-format off
#include "webview2/fake_webview2.h"
// clang-format on

#include <cstring>

#include "support/utf16.h"

namespace fake_webview2 {
namespace {

// Stands in for methods of differing signatures: whatever arguments the caller passes are ignored.
// A view that starts calling another method sees E_NOTIMPL until its slot is assigned in the
// Runtime constructor or where the event arguments are built.
HRESULT STDMETHODCALLTYPE not_implemented() {
    return E_NOTIMPL;
}

// Every stand-in object: the interface's vtable first, then the interfaces it answers to. The
// runtime keeps one reference of its own; the view's come and go.
struct Object {
    // Must stay the first member. A COM interface pointer in C form points at a struct that begins
    // with its vtable pointer, and the casts between Object* and the interface types rely on that.
    const void* vtbl;
    std::vector<IID> iids;
    Runtime* rt;
    // The initial 1 is the runtime's own reference, which is why references_held subtracts one
    // from each object.
    LONG refs = 1;
};

// Interlocked, so the count stays right even when a reference is taken on a thread other than the
// owner; there is no thread check here.
ULONG STDMETHODCALLTYPE add_ref(Object* self) {
    return static_cast<ULONG>(InterlockedIncrement(&self->refs));
}
// Never frees anything: the objects belong to Impl, to its vectors or to a stack frame. The count
// also never drops below 1. After one add_ref it is 2, the matching release gives 1, and a further
// release leaves it at 1 and sets the flag.
ULONG STDMETHODCALLTYPE release(Object* self) {
    if (self->refs <= 1) {
        if (self->rt != nullptr) {
            self->rt->over_released = true;  // the view gave back a reference it never had
        }
        return 1;
    }
    return static_cast<ULONG>(InterlockedDecrement(&self->refs));
}

// One address answers for all the listed interfaces, because a later COM interface extends the
// vtable of the earlier one. On success the caller owns a new reference; on failure the out
// pointer is cleared.
HRESULT STDMETHODCALLTYPE query(Object* self, REFIID riid, void** out) {
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID& iid : self->iids) {
        known |= IsEqualIID(riid, iid) != FALSE;
    }
    *out = known ? self : nullptr;
    if (known) {
        add_ref(self);
    }
    return known ? S_OK : E_NOINTERFACE;
}

// Views the vtable struct as an array of pointers and fills it with not_implemented, then
// overwrites the three IUnknown slots. That order matters, since the fill covers those slots too.
// The result is a value, so each object can replace further slots in its own copy.
template <class Vtbl>
Vtbl stub_vtbl() {
    Vtbl v;
    void** slots = reinterpret_cast<void**>(&v);
    for (size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) {
        slots[i] = reinterpret_cast<void*>(&not_implemented);
    }
    v.QueryInterface = reinterpret_cast<decltype(v.QueryInterface)>(&query);
    v.AddRef = reinterpret_cast<decltype(v.AddRef)>(&add_ref);
    v.Release = reinterpret_cast<decltype(v.Release)>(&release);
    return v;
}

template <class T>
Runtime* rt_of(T* self) {
    return reinterpret_cast<Object*>(self)->rt;
}

// An object handed out: the receiver owns a reference.
template <class I, class T>
I* handed(T* obj) {
    add_ref(reinterpret_cast<Object*>(obj));
    return reinterpret_cast<I*>(obj);
}

// What the runtime refuses: a call from another thread, or on a view that is closed.
#define QWISP_FAKE_CHECK(self)                              \
    do {                                                    \
        if (!rt_of(self)->on_owner_thread()) {              \
            return RPC_E_WRONG_THREAD;                      \
        }                                                   \
        if (rt_of(self)->closed) {                          \
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); \
        }                                                   \
    } while (0)

// The runtime's filter patterns: '*' stands for any run of characters.
bool matches(const char* pattern, const char* text) {
    // The pattern has to cover the whole text, so an exhausted pattern matches only exhausted
    // text.
    if (*pattern == '\0') {
        return *text == '\0';
    }
    if (*pattern == '*') {
        // Tries the star as an empty run first, then lets it swallow one character and tries
        // again. With "a*c" against "abc", the star first compares "c" with "bc" and fails, then
        // swallows "b" and compares "c" with "c". The check for the end of the text stops the
        // recursion from running past it.
        return matches(pattern + 1, text) || (*text != '\0' && matches(pattern, text + 1));
    }
    // Any character but the star matches only itself, '?' included. At the end of the text the
    // comparison fails before either pointer moves on.
    return *pattern == *text && matches(pattern + 1, text + 1);
}

// Guesses from the file extension what kind of resource a page would be asking for, for callers of
// request that give no context. The comparison is case sensitive.
int context_of(const std::string& uri) {
    // Query and fragment are cut off first, so "app.js?v=2" still counts as a script. With neither
    // present, find_first_of gives npos and substr keeps the whole string.
    const std::string path = uri.substr(0, uri.find_first_of("?#"));
    auto ends = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        // The length test comes first because path.size() - n would wrap around for a path shorter
        // than the extension.
        return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
    };
    if (ends(".js")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
    }
    if (ends(".css")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET;
    }
    if (ends(".png") || ends(".svg") || ends(".ico")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
    }
    // Anything else, including a path without an extension, is taken for a page.
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
}

// Allocated with CoTaskMemAlloc because COM callers free returned strings with CoTaskMemFree. The
// extra character holds the terminator.
LPWSTR co_string(const std::string& s) {
    const std::wstring w = support::to_wide(s);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    return out;
}

std::string utf8(LPCWSTR s) {
    return s != nullptr ? support::from_wide(s) : std::string();
}

}  // namespace

// The view's handlers, held as the runtime holds them.
template <class I>
struct Held {
    // Owns one reference while not null. There is no destructor, so whoever holds a Held must call
    // reset or release the pointer itself.
    I* h = nullptr;
    void set(I* p) {
        if (p != nullptr) {
            // The new reference is taken before the old one is dropped. Setting the same handler
            // again would otherwise release what may be its last reference and then store a dead
            // pointer.
            p->lpVtbl->AddRef(p);
        }
        reset();
        h = p;
    }
    void reset() {
        if (h != nullptr) {
            h->lpVtbl->Release(h);
            h = nullptr;
        }
    }
};

// Event arguments and the response: small objects that live for one event.
struct ResponseObject : Object {
    // The table lives inside the object and vtbl points at it, so an object must not be copied or
    // moved once vtbl is set.
    ICoreWebView2WebResourceResponseVtbl vt = stub_vtbl<ICoreWebView2WebResourceResponseVtbl>();
    // Borrowed from Impl::responses, which owns it.
    Response* response = nullptr;
};
struct RequestObject : Object {
    ICoreWebView2WebResourceRequestVtbl vt = stub_vtbl<ICoreWebView2WebResourceRequestVtbl>();
    std::string uri;
};
// Carries data both ways: the handler reads request and leaves its answer in response. Both
// pointers are borrowed.
struct RequestArgs : Object {
    ICoreWebView2WebResourceRequestedEventArgsVtbl vt =
        stub_vtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    RequestObject* request = nullptr;
    Response* response = nullptr;
};
// Serves main-frame and frame navigations alike; cancelled stays false unless the handler calls
// put_Cancel.
struct NavigationArgs : Object {
    ICoreWebView2NavigationStartingEventArgsVtbl vt =
        stub_vtbl<ICoreWebView2NavigationStartingEventArgsVtbl>();
    std::string uri;
    bool cancelled = false;
};
struct NewWindowArgs : Object {
    ICoreWebView2NewWindowRequestedEventArgsVtbl vt =
        stub_vtbl<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
    std::string uri;
    bool handled = false;
};
struct MessageArgs : Object {
    ICoreWebView2WebMessageReceivedEventArgsVtbl vt =
        stub_vtbl<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
    std::string source, text;
};
struct FailedArgs : Object {
    ICoreWebView2ProcessFailedEventArgsVtbl vt =
        stub_vtbl<ICoreWebView2ProcessFailedEventArgsVtbl>();
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};

// Holds the four long-lived objects next to their vtables. The objects point into this struct, so
// it has to stay at one address, which the unique_ptr in Runtime gives it.
struct Runtime::Impl {
    Object env{}, controller{}, view{}, settings{};
    ICoreWebView2EnvironmentVtbl env_vt = stub_vtbl<ICoreWebView2EnvironmentVtbl>();
    ICoreWebView2Controller4Vtbl controller_vt = stub_vtbl<ICoreWebView2Controller4Vtbl>();
    ICoreWebView2Vtbl view_vt = stub_vtbl<ICoreWebView2Vtbl>();
    ICoreWebView2Settings3Vtbl settings_vt = stub_vtbl<ICoreWebView2Settings3Vtbl>();

    // A script the view has asked for that is not yet in force. complete_scripts moves its text to
    // Runtime::scripts.
    struct PendingScript {
        std::string script;
        Held<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done;
    };
    std::vector<std::unique_ptr<PendingScript>> pending_scripts;
    // Stored by pointer so that a growing vector does not move the objects: each vtbl points into
    // its own object, and the view may hold the address.
    std::vector<std::unique_ptr<ResponseObject>> response_objects;

    Held<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> env_done;
    Held<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_done;
    Held<ICoreWebView2WebResourceRequestedEventHandler> on_request;
    Held<ICoreWebView2NavigationStartingEventHandler> on_navigation, on_frame_navigation;
    Held<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
    Held<ICoreWebView2WebMessageReceivedEventHandler> on_message;
    Held<ICoreWebView2ProcessFailedEventHandler> on_failed;
    std::vector<std::unique_ptr<Response>> responses;

    // Held does not release on its own, so each handler still held is let go here. A new Held
    // member needs its own line, or its handler leaks.
    ~Impl() {
        for (auto& p : pending_scripts) {
            p->done.reset();
        }
        env_done.reset();
        controller_done.reset();
        on_request.reset();
        on_navigation.reset();
        on_frame_navigation.reset();
        on_new_window.reset();
        on_message.reset();
        on_failed.reset();
    }
};

// Goes back through Object first so that the static_cast can find the derived object properly.
// Right only when self really is a T, which holds for lambdas placed in that type's own vtable.
template <class T>
T* as(void* self) {
    return static_cast<T*>(reinterpret_cast<Object*>(self));
}

// The thread that constructs the runtime becomes the owner thread; calls from other threads are
// refused.
Runtime::Runtime() : owner_(GetCurrentThreadId()), impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    // Assigning the whole Object also leaves refs at its default of 1.
    m.env = {&m.env_vt, {IID_ICoreWebView2Environment}, this};
    m.controller = {&m.controller_vt,
                    {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                     IID_ICoreWebView2Controller3, IID_ICoreWebView2Controller4},
                    this};
    // Only the base interface is listed, so asking the view for a later version gives
    // E_NOINTERFACE.
    m.view = {&m.view_vt, {IID_ICoreWebView2}, this};
    m.settings = {
        &m.settings_vt,
        {IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3},
        this};

    // The lambdas in these slots must be captureless to convert to plain function pointers, so
    // they reach the runtime through rt_of(self).
    m.env_vt.CreateCoreWebView2Controller =
        [](ICoreWebView2Environment* self, HWND,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
        // The macro returns from the lambda itself, before any state changes. The thread is tested
        // ahead of closed, so a call from the wrong thread is counted even on a closed view.
        QWISP_FAKE_CHECK(self);
        // Only stores the handler. Nothing completes until the test calls complete_controller,
        // which lets it decide what happens in between.
        rt_of(self)->impl_->controller_done.set(done);
        return S_OK;
    };
    m.env_vt.CreateWebResourceResponse = [](ICoreWebView2Environment* self, IStream* content,
                                            int status, LPCWSTR reason, LPCWSTR headers,
                                            ICoreWebView2WebResourceResponse** out) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        // Only responses with a body fail; one made without content still succeeds, so a view can
        // fall back to an empty answer.
        if (content != nullptr && rt_of(self)->responses_with_content_fail) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        auto r = std::make_unique<Response>();
        r->status = status;
        r->reason = utf8(reason);
        r->headers = utf8(headers);
        char buf[4096];
        ULONG n = 0;
        // Reads from the stream's current position until a read fails or yields nothing. A body of
        // 10000 bytes arrives as 4096, 4096 and 1808, and the next read gives 0. The stream is
        // drained here, so it is not needed after the call.
        while (content != nullptr &&
               SUCCEEDED(content->lpVtbl->Read(content, buf, sizeof buf, &n)) && n > 0) {
            r->body.append(buf, n);
        }
        auto obj = std::make_unique<ResponseObject>();
        obj->vtbl = &obj->vt;
        obj->iids = {IID_ICoreWebView2WebResourceResponse};
        obj->rt = rt_of(self);
        // Taken before r is moved into the vector. Moving the unique_ptr leaves the Response
        // itself where it is, so the pointer stays good.
        obj->response = r.get();
        rt_of(self)->impl_->responses.push_back(std::move(r));
        // Kept as long as the runtime: the view may hold it.
        *out = handed<ICoreWebView2WebResourceResponse>(obj.get());
        // Has to follow the handing out, because obj is null once moved.
        rt_of(self)->impl_->response_objects.push_back(std::move(obj));
        return S_OK;
    };

    m.controller_vt.get_CoreWebView2 = [](ICoreWebView2Controller4* self,
                                          ICoreWebView2** out) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        *out = handed<ICoreWebView2>(&rt_of(self)->impl_->view);
        return S_OK;
    };
    m.controller_vt.put_Bounds = [](ICoreWebView2Controller4* self, RECT r) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        // Appended rather than overwritten, so a test can look at the whole sequence of sizes.
        rt_of(self)->bounds.push_back(r);
        return S_OK;
    };
    m.controller_vt.put_IsVisible = [](ICoreWebView2Controller4* self, BOOL v) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->visible = v != FALSE;
        return S_OK;
    };
    m.controller_vt.put_AllowExternalDrop = [](ICoreWebView2Controller4* self, BOOL v) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->external_drop = v != FALSE;
        return S_OK;
    };
    m.controller_vt.MoveFocus = [](ICoreWebView2Controller4* self,
                                   COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        ++rt_of(self)->focused;
        return S_OK;
    };
    m.controller_vt.Close = [](ICoreWebView2Controller4* self) -> HRESULT {
        // Checks only the thread, not closed, so closing twice succeeds both times.
        if (!rt_of(self)->on_owner_thread()) {
            return RPC_E_WRONG_THREAD;
        }
        rt_of(self)->closed = true;
        return S_OK;
    };

    m.view_vt.get_Settings = [](ICoreWebView2* self, ICoreWebView2Settings** out) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        *out = handed<ICoreWebView2Settings>(&rt_of(self)->impl_->settings);
        return S_OK;
    };
    m.settings_vt.put_IsScriptEnabled = [](ICoreWebView2Settings3* self, BOOL v) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->script_enabled = v != FALSE;
        return S_OK;
    };
    m.settings_vt.put_IsZoomControlEnabled = [](ICoreWebView2Settings3* self, BOOL v) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->zoom_control = v != FALSE;
        return S_OK;
    };
    m.settings_vt.put_AreDevToolsEnabled = [](ICoreWebView2Settings3* self, BOOL v) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->dev_tools = v != FALSE;
        return S_OK;
    };
    m.settings_vt.put_AreBrowserAcceleratorKeysEnabled = [](ICoreWebView2Settings3* self,
                                                            BOOL v) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->browser_keys = v != FALSE;
        return S_OK;
    };
    m.view_vt.AddWebResourceRequestedFilter = [](ICoreWebView2* self, LPCWSTR uri,
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT c) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->filters.emplace_back(utf8(uri), static_cast<int>(c));
        return S_OK;
    };
    // In place once its completion has run, which the runtime does later on this thread.
    m.view_vt.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2* self, LPCWSTR js,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        auto p = std::make_unique<Impl::PendingScript>();
        // Kept apart from scripts until complete_scripts runs, so a view that navigates too early
        // can be noticed.
        p->script = utf8(js);
        p->done.set(done);
        rt_of(self)->impl_->pending_scripts.push_back(std::move(p));
        return S_OK;
    };
    m.view_vt.Navigate = [](ICoreWebView2* self, LPCWSTR uri) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        Runtime* rt = rt_of(self);
        rt->navigated.push_back(utf8(uri));
        // Counts navigations started while no script is in place. Only complete_scripts fills
        // scripts, so navigating before the first completion adds 1.
        rt->documents_without_script += rt->scripts.empty() ? 1 : 0;
        return S_OK;
    };
    m.view_vt.Reload = [](ICoreWebView2* self) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        ++rt_of(self)->reloads;
        return S_OK;
    };
    m.view_vt.PostWebMessageAsJson = [](ICoreWebView2* self, LPCWSTR json) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->posted.push_back(utf8(json));
        return S_OK;
    };
    m.view_vt.get_Source = [](ICoreWebView2* self, LPWSTR* out) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        *out = co_string(rt_of(self)->source);
        return S_OK;
    };
    m.view_vt.add_WebResourceRequested = [](ICoreWebView2* self,
                                            ICoreWebView2WebResourceRequestedEventHandler* h,
                                            EventRegistrationToken*) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        // One handler per event: a second registration replaces the first. The token is not
        // written and the remove slots still answer E_NOTIMPL, so the handler stays until it is
        // replaced or the runtime goes away. The other events work the same way.
        rt_of(self)->impl_->on_request.set(h);
        return S_OK;
    };
    m.view_vt.add_NavigationStarting = [](ICoreWebView2* self,
                                          ICoreWebView2NavigationStartingEventHandler* h,
                                          EventRegistrationToken*) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->impl_->on_navigation.set(h);
        return S_OK;
    };
    m.view_vt.add_FrameNavigationStarting = [](ICoreWebView2* self,
                                               ICoreWebView2NavigationStartingEventHandler* h,
                                               EventRegistrationToken*) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->impl_->on_frame_navigation.set(h);
        return S_OK;
    };
    m.view_vt.add_NewWindowRequested = [](ICoreWebView2* self,
                                          ICoreWebView2NewWindowRequestedEventHandler* h,
                                          EventRegistrationToken*) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->impl_->on_new_window.set(h);
        return S_OK;
    };
    m.view_vt.add_WebMessageReceived = [](ICoreWebView2* self,
                                          ICoreWebView2WebMessageReceivedEventHandler* h,
                                          EventRegistrationToken*) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->impl_->on_message.set(h);
        return S_OK;
    };
    m.view_vt.add_ProcessFailed = [](ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* h,
                                     EventRegistrationToken*) -> HRESULT {
        QWISP_FAKE_CHECK(self);
        rt_of(self)->impl_->on_failed.set(h);
        return S_OK;
    };
}

// Defined here because destroying the unique_ptr needs the full definition of Impl.
Runtime::~Runtime() = default;

// Not a pure test: each refusal adds to refused_calls. Code that only wants to know should ask
// usable, which counts nothing.
bool Runtime::on_owner_thread() {
    if (GetCurrentThreadId() == owner_) {
        return true;
    }
    ++refused_calls;
    return false;
}

bool Runtime::usable() {
    return GetCurrentThreadId() == owner_ && !closed;
}

// Sums what the view holds on the four long-lived objects, and is zero once it has given
// everything back. Counts of 2, 3, 1 and 1 give 1 + 2 + 0 + 0 = 3. Responses and event arguments
// are not included.
long Runtime::references_held() const {
    const Impl& m = *impl_;
    return (m.env.refs - 1) + (m.controller.refs - 1) + (m.view.refs - 1) + (m.settings.refs - 1);
}

// The returned functions capture this, so the Runtime must outlive whoever uses them. They read
// create_result and clock at the time of the call, so a test can change both later.
shell::win32::WebView2Runtime Runtime::runtime() {
    shell::win32::WebView2Runtime r;
    r.create_environment =
        [this](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            // When creation fails at once the handler is not kept, and complete_environment then
            // has nothing to run.
            if (SUCCEEDED(create_result)) {
                impl_->env_done.set(done);
            }
            return create_result;
        };
    r.tell_user = [this](HWND, const std::string& text) { told.push_back(text); };
    r.now = [this] { return clock; };
    return r;
}

bool Runtime::complete_environment() {
    Impl& m = *impl_;
    if (m.env_done.h == nullptr) {
        return false;
    }
    auto* env = reinterpret_cast<ICoreWebView2Environment*>(&m.env);
    auto* done = m.env_done.h;
    // Cleared before Invoke because the handler may ask for another environment while it runs.
    // That request is then stored in an empty slot and survives, and the reference held here is
    // released once the handler returns.
    m.env_done.h = nullptr;  // the runtime lets go of it once it has run
    // The environment is only lent for the call; a handler that wants to keep it must take its own
    // reference.
    done->lpVtbl->Invoke(done, environment_result, SUCCEEDED(environment_result) ? env : nullptr);
    done->lpVtbl->Release(done);
    return true;
}

// Has something to run only after the view has called CreateCoreWebView2Controller, normally from
// within its environment handler. The order of clearing, invoking and releasing is the same as in
// complete_environment.
bool Runtime::complete_controller() {
    Impl& m = *impl_;
    if (m.controller_done.h == nullptr) {
        return false;
    }
    auto* controller = reinterpret_cast<ICoreWebView2Controller*>(&m.controller);
    auto* done = m.controller_done.h;
    m.controller_done.h = nullptr;
    done->lpVtbl->Invoke(done, controller_result,
                         SUCCEEDED(controller_result) ? controller : nullptr);
    done->lpVtbl->Release(done);
    return true;
}

bool Runtime::complete_scripts() {
    // The list is taken out first, so a script added by one of the handlers below waits for the
    // next call instead of changing the vector being walked.
    auto pending = std::move(impl_->pending_scripts);
    impl_->pending_scripts.clear();
    for (auto& p : pending) {
        if (SUCCEEDED(script_result)) {
            // Recorded before its handler runs, so a handler that navigates straight away already
            // finds the script in place.
            scripts.push_back(p->script);
        }
        auto* done = p->done.h;
        if (done != nullptr) {
            // Each script gets the same id, "1"; on failure there is none.
            done->lpVtbl->Invoke(done, script_result, SUCCEEDED(script_result) ? L"1" : nullptr);
        }
        p->done.reset();
    }
    return !pending.empty();
}

// Runs the three completions in the order the view's start needs them. False means a step was not
// waiting; true means the start reached its end, whether it succeeded or was told of a failed
// environment or controller.
bool Runtime::finish_start() {
    if (!complete_environment()) {
        return false;
    }
    if (FAILED(environment_result)) {
        return true;
    }
    if (!complete_controller()) {
        return false;
    }
    if (FAILED(controller_result)) {
        return true;
    }
    // Gives false if the view registered no script by this point. A failing script_result still
    // counts as finished.
    return complete_scripts();
}

// Plays a page asking for a resource. The result is empty when no handler is set, the view is
// closed, no filter covers the request, or the handler gives no response. A negative context means
// work it out from the uri.
std::optional<Response> Runtime::request(const std::string& uri, int context) {
    if (impl_->on_request.h == nullptr || closed) {
        return std::nullopt;
    }
    if (context < 0) {
        context = context_of(uri);
    }
    bool filtered = false;
    for (const auto& [pattern, c] : filters) {
        // One filter has to fit in both context and pattern; a context match from one and a
        // pattern match from another do not add up.
        filtered |= (c == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || c == context) &&
                    matches(pattern.c_str(), uri.c_str());
    }
    if (!filtered) {
        return std::nullopt;
    }
    // This and args live on the stack, which works because release never frees. They are gone when
    // request returns, so the handler must not keep them.
    RequestObject request;
    request.vtbl = &request.vt;
    request.iids = {IID_ICoreWebView2WebResourceRequest};
    request.rt = this;
    request.uri = uri;
    request.vt.get_Uri = [](ICoreWebView2WebResourceRequest* self, LPWSTR* out) -> HRESULT {
        *out = co_string(as<RequestObject>(self)->uri);
        return S_OK;
    };
    RequestArgs args;
    args.vtbl = &args.vt;
    args.iids = {IID_ICoreWebView2WebResourceRequestedEventArgs};
    args.rt = this;
    args.request = &request;
    args.vt.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                             ICoreWebView2WebResourceRequest** out) -> HRESULT {
        *out = handed<ICoreWebView2WebResourceRequest>(as<RequestArgs>(self)->request);
        return S_OK;
    };
    args.vt.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                              ICoreWebView2WebResourceResponse* r) -> HRESULT {
        // Keeps the plain Response and takes no reference on the object, since Impl keeps both as
        // long as the runtime. Passing null withdraws an earlier answer.
        as<RequestArgs>(self)->response = r != nullptr ? as<ResponseObject>(r)->response : nullptr;
        return S_OK;
    };
    auto* h = impl_->on_request.h;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(&args));
    // The answer has to be in place when Invoke returns; GetDeferral is left at E_NOTIMPL, so
    // there is no answering later.
    if (args.response == nullptr) {
        return std::nullopt;
    }
    return *args.response;
}

// Delivers text as if a page at from had posted it. That address reaches the handler through the
// event arguments and is separate from Runtime::source, which the view's own get_Source returns.
void Runtime::message(const std::string& from, const std::string& text) {
    if (impl_->on_message.h == nullptr) {
        return;
    }
    MessageArgs args;
    args.vtbl = &args.vt;
    args.iids = {IID_ICoreWebView2WebMessageReceivedEventArgs};
    args.rt = this;
    args.source = from;
    args.text = text;
    args.vt.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* self,
                            LPWSTR* out) -> HRESULT {
        *out = co_string(as<MessageArgs>(self)->source);
        return S_OK;
    };
    args.vt.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* self,
                                          LPWSTR* out) -> HRESULT {
        *out = co_string(as<MessageArgs>(self)->text);
        return S_OK;
    };
    auto* h = impl_->on_message.h;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(&args));
}

// Tells whether the handler marked the request as handled; false also when no handler is
// registered.
bool Runtime::new_window(const std::string& uri) {
    if (impl_->on_new_window.h == nullptr) {
        return false;
    }
    NewWindowArgs args;
    args.vtbl = &args.vt;
    args.iids = {IID_ICoreWebView2NewWindowRequestedEventArgs};
    args.rt = this;
    args.uri = uri;
    args.vt.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* out) -> HRESULT {
        *out = co_string(as<NewWindowArgs>(self)->uri);
        return S_OK;
    };
    args.vt.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL v) -> HRESULT {
        as<NewWindowArgs>(self)->handled = v != FALSE;
        return S_OK;
    };
    auto* h = impl_->on_new_window.h;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(&args));
    return args.handled;
}

// Returns true when the handler cancelled the navigation. The uri is not added to navigated, which
// records only the view's own Navigate calls.
bool Runtime::navigation(const std::string& uri, bool in_frame) {
    auto* h = in_frame ? impl_->on_frame_navigation.h : impl_->on_navigation.h;
    if (h == nullptr) {
        return false;
    }
    NavigationArgs args;
    args.vtbl = &args.vt;
    args.iids = {IID_ICoreWebView2NavigationStartingEventArgs};
    args.rt = this;
    args.uri = uri;
    args.vt.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* out) -> HRESULT {
        *out = co_string(as<NavigationArgs>(self)->uri);
        return S_OK;
    };
    args.vt.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL v) -> HRESULT {
        as<NavigationArgs>(self)->cancelled = v != FALSE;
        return S_OK;
    };
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(&args));
    return args.cancelled;
}

void Runtime::process_failed(int kind) {
    if (impl_->on_failed.h == nullptr || closed) {
        return;
    }
    // Set before the handler runs, so calls it makes on the view already fail with
    // ERROR_INVALID_STATE, as later ones do. Other kinds leave the view usable.
    if (kind == kBrowserProcessExited) {
        closed = true;  // the view is closed for good; its calls fail from now on
    }
    FailedArgs args;
    args.vtbl = &args.vt;
    args.iids = {IID_ICoreWebView2ProcessFailedEventArgs};
    args.rt = this;
    args.kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
    // Leaves out the closed check, so the handler can still read the kind after a browser exit has
    // closed the view.
    args.vt.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* self,
                                       COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
        *out = as<FailedArgs>(self)->kind;
        return S_OK;
    };
    auto* h = impl_->on_failed.h;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(&args));
}

// Reports a hung page at once and then at each interval up to span, moving the clock along. A span
// of 12 with every at 5 reports at 0, 5 and 10 and advances the clock by 10. The interval must be
// positive, or the loop would not end.
void Runtime::unresponsive_for(std::chrono::seconds span, std::chrono::seconds every) {
    for (std::chrono::seconds t{0};; t += every) {
        process_failed(kRenderProcessUnresponsive);
        // Tested before the clock moves, so the clock stops at the time of the last report and not
        // one interval beyond it.
        if (t + every > span) {
            break;
        }
        clock += every;
    }
}

}  // namespace fake_webview2
