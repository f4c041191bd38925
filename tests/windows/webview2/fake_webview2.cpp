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

HRESULT STDMETHODCALLTYPE not_implemented() {
    return E_NOTIMPL;
}

// Every stand-in object: the interface's vtable first, then the interfaces it answers to.
struct Object {
    const void* vtbl;
    std::vector<IID> iids;
    Runtime* rt;
};

HRESULT STDMETHODCALLTYPE query(Object* self, REFIID riid, void** out) {
    for (const IID& iid : self->iids) {
        if (IsEqualIID(riid, iid)) {
            *out = self;
            return S_OK;
        }
    }
    *out = nullptr;
    return IsEqualIID(riid, IID_IUnknown) ? (*out = self, S_OK) : E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE ref(Object*) {
    return 1;  // the runtime owns them all
}

template <class Vtbl>
Vtbl stub_vtbl() {
    Vtbl v;
    void** slots = reinterpret_cast<void**>(&v);
    for (size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) {
        slots[i] = reinterpret_cast<void*>(&not_implemented);
    }
    v.QueryInterface = reinterpret_cast<decltype(v.QueryInterface)>(&query);
    v.AddRef = reinterpret_cast<decltype(v.AddRef)>(&ref);
    v.Release = reinterpret_cast<decltype(v.Release)>(&ref);
    return v;
}

template <class T>
Runtime* rt_of(T* self) {
    return reinterpret_cast<Object*>(self)->rt;
}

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
    I* h = nullptr;
    void set(I* p) {
        if (p != nullptr) {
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

struct Runtime::Impl {
    Object env{}, controller{}, view{}, settings{};
    ICoreWebView2EnvironmentVtbl env_vt = stub_vtbl<ICoreWebView2EnvironmentVtbl>();
    ICoreWebView2Controller4Vtbl controller_vt = stub_vtbl<ICoreWebView2Controller4Vtbl>();
    ICoreWebView2Vtbl view_vt = stub_vtbl<ICoreWebView2Vtbl>();
    ICoreWebView2SettingsVtbl settings_vt = stub_vtbl<ICoreWebView2SettingsVtbl>();

    Held<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> env_done;
    Held<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_done;
    Held<ICoreWebView2WebResourceRequestedEventHandler> on_request;
    Held<ICoreWebView2NavigationStartingEventHandler> on_navigation, on_frame_navigation;
    Held<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
    Held<ICoreWebView2WebMessageReceivedEventHandler> on_message;
    Held<ICoreWebView2ProcessFailedEventHandler> on_failed;
    std::vector<std::unique_ptr<Response>> responses;

    ~Impl() {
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

// Event arguments and the response: small objects that live for one event.
struct ResponseObject : Object {
    ICoreWebView2WebResourceResponseVtbl vt = stub_vtbl<ICoreWebView2WebResourceResponseVtbl>();
    Response* response = nullptr;
};
struct RequestObject : Object {
    ICoreWebView2WebResourceRequestVtbl vt = stub_vtbl<ICoreWebView2WebResourceRequestVtbl>();
    std::string uri;
};
struct RequestArgs : Object {
    ICoreWebView2WebResourceRequestedEventArgsVtbl vt =
        stub_vtbl<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    RequestObject* request = nullptr;
    Response* response = nullptr;
};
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

template <class T>
T* as(void* self) {
    return static_cast<T*>(reinterpret_cast<Object*>(self));
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.env = {&m.env_vt, {IID_ICoreWebView2Environment}, this};
    m.controller = {&m.controller_vt,
                    {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                     IID_ICoreWebView2Controller3, IID_ICoreWebView2Controller4},
                    this};
    m.view = {&m.view_vt, {IID_ICoreWebView2}, this};
    m.settings = {&m.settings_vt, {IID_ICoreWebView2Settings}, this};

    m.env_vt.CreateCoreWebView2Controller =
        [](ICoreWebView2Environment* self, HWND,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
        rt_of(self)->impl_->controller_done.set(done);
        return S_OK;
    };
    m.env_vt.CreateWebResourceResponse = [](ICoreWebView2Environment* self, IStream* content,
                                            int status, LPCWSTR reason, LPCWSTR headers,
                                            ICoreWebView2WebResourceResponse** out) -> HRESULT {
        auto r = std::make_unique<Response>();
        r->status = status;
        r->reason = utf8(reason);
        r->headers = utf8(headers);
        char buf[4096];
        ULONG n = 0;
        while (content != nullptr &&
               SUCCEEDED(content->lpVtbl->Read(content, buf, sizeof buf, &n)) && n > 0) {
            r->body.append(buf, n);
        }
        auto* obj = new ResponseObject;
        obj->vtbl = &obj->vt;
        obj->iids = {IID_ICoreWebView2WebResourceResponse};
        obj->rt = rt_of(self);
        obj->response = r.get();
        rt_of(self)->impl_->responses.push_back(std::move(r));
        // Kept as long as the runtime: the view may hold it.
        static std::vector<std::unique_ptr<ResponseObject>> kept;
        kept.emplace_back(obj);
        *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(obj);
        return S_OK;
    };

    m.controller_vt.get_CoreWebView2 = [](ICoreWebView2Controller4* self,
                                          ICoreWebView2** out) -> HRESULT {
        *out = reinterpret_cast<ICoreWebView2*>(&rt_of(self)->impl_->view);
        return S_OK;
    };
    m.controller_vt.put_Bounds = [](ICoreWebView2Controller4* self, RECT r) -> HRESULT {
        rt_of(self)->bounds.push_back(r);
        return S_OK;
    };
    m.controller_vt.put_IsVisible = [](ICoreWebView2Controller4* self, BOOL v) -> HRESULT {
        rt_of(self)->visible = v != FALSE;
        return S_OK;
    };
    m.controller_vt.put_AllowExternalDrop = [](ICoreWebView2Controller4* self, BOOL v) -> HRESULT {
        rt_of(self)->external_drop = v != FALSE;
        return S_OK;
    };
    m.controller_vt.Close = [](ICoreWebView2Controller4* self) -> HRESULT {
        rt_of(self)->closed = true;
        return S_OK;
    };

    m.view_vt.get_Settings = [](ICoreWebView2* self, ICoreWebView2Settings** out) -> HRESULT {
        *out = reinterpret_cast<ICoreWebView2Settings*>(&rt_of(self)->impl_->settings);
        return S_OK;
    };
    m.settings_vt.put_IsScriptEnabled = [](ICoreWebView2Settings* self, BOOL v) -> HRESULT {
        rt_of(self)->script_enabled = v != FALSE;
        return S_OK;
    };
    m.settings_vt.put_IsZoomControlEnabled = [](ICoreWebView2Settings* self, BOOL v) -> HRESULT {
        rt_of(self)->zoom_control = v != FALSE;
        return S_OK;
    };
    m.view_vt.AddWebResourceRequestedFilter = [](ICoreWebView2* self, LPCWSTR uri,
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
        rt_of(self)->filters.push_back(utf8(uri));
        return S_OK;
    };
    m.view_vt.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2* self, LPCWSTR js,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) -> HRESULT {
        rt_of(self)->scripts.push_back(utf8(js));
        return S_OK;
    };
    m.view_vt.Navigate = [](ICoreWebView2* self, LPCWSTR uri) -> HRESULT {
        rt_of(self)->navigated.push_back(utf8(uri));
        return S_OK;
    };
    m.view_vt.PostWebMessageAsJson = [](ICoreWebView2* self, LPCWSTR json) -> HRESULT {
        rt_of(self)->posted.push_back(utf8(json));
        return S_OK;
    };
    m.view_vt.get_Source = [](ICoreWebView2* self, LPWSTR* out) -> HRESULT {
        *out = co_string(rt_of(self)->source);
        return S_OK;
    };
    m.view_vt.add_WebResourceRequested = [](ICoreWebView2* self,
                                            ICoreWebView2WebResourceRequestedEventHandler* h,
                                            EventRegistrationToken*) -> HRESULT {
        rt_of(self)->impl_->on_request.set(h);
        return S_OK;
    };
    m.view_vt.add_NavigationStarting = [](ICoreWebView2* self,
                                          ICoreWebView2NavigationStartingEventHandler* h,
                                          EventRegistrationToken*) -> HRESULT {
        rt_of(self)->impl_->on_navigation.set(h);
        return S_OK;
    };
    m.view_vt.add_FrameNavigationStarting = [](ICoreWebView2* self,
                                               ICoreWebView2NavigationStartingEventHandler* h,
                                               EventRegistrationToken*) -> HRESULT {
        rt_of(self)->impl_->on_frame_navigation.set(h);
        return S_OK;
    };
    m.view_vt.add_NewWindowRequested = [](ICoreWebView2* self,
                                          ICoreWebView2NewWindowRequestedEventHandler* h,
                                          EventRegistrationToken*) -> HRESULT {
        rt_of(self)->impl_->on_new_window.set(h);
        return S_OK;
    };
    m.view_vt.add_WebMessageReceived = [](ICoreWebView2* self,
                                          ICoreWebView2WebMessageReceivedEventHandler* h,
                                          EventRegistrationToken*) -> HRESULT {
        rt_of(self)->impl_->on_message.set(h);
        return S_OK;
    };
    m.view_vt.add_ProcessFailed = [](ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* h,
                                     EventRegistrationToken*) -> HRESULT {
        rt_of(self)->impl_->on_failed.set(h);
        return S_OK;
    };
}

Runtime::~Runtime() = default;

shell::win32::WebView2Runtime Runtime::runtime() {
    shell::win32::WebView2Runtime r;
    r.create_environment =
        [this](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            if (SUCCEEDED(create_result)) {
                impl_->env_done.set(done);
            }
            return create_result;
        };
    r.tell_user = [this](HWND, const std::string& text) { told.push_back(text); };
    return r;
}

bool Runtime::finish_start() {
    Impl& m = *impl_;
    if (m.env_done.h == nullptr) {
        return false;
    }
    auto* env = reinterpret_cast<ICoreWebView2Environment*>(&m.env);
    m.env_done.h->lpVtbl->Invoke(m.env_done.h, environment_result,
                                 SUCCEEDED(environment_result) ? env : nullptr);
    m.env_done.reset();
    if (FAILED(environment_result)) {
        return true;
    }
    if (m.controller_done.h == nullptr) {
        return false;
    }
    auto* controller = reinterpret_cast<ICoreWebView2Controller*>(&m.controller);
    m.controller_done.h->lpVtbl->Invoke(m.controller_done.h, controller_result,
                                        SUCCEEDED(controller_result) ? controller : nullptr);
    m.controller_done.reset();
    return true;
}

std::optional<Response> Runtime::request(const std::string& uri) {
    if (impl_->on_request.h == nullptr) {
        return std::nullopt;
    }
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
        *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(as<RequestArgs>(self)->request);
        return S_OK;
    };
    args.vt.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                              ICoreWebView2WebResourceResponse* r) -> HRESULT {
        as<RequestArgs>(self)->response = r != nullptr ? as<ResponseObject>(r)->response : nullptr;
        return S_OK;
    };
    auto* h = impl_->on_request.h;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(&args));
    if (args.response == nullptr) {
        return std::nullopt;
    }
    return *args.response;
}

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
    if (impl_->on_failed.h == nullptr) {
        return;
    }
    FailedArgs args;
    args.vtbl = &args.vt;
    args.iids = {IID_ICoreWebView2ProcessFailedEventArgs};
    args.rt = this;
    args.kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind);
    args.vt.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* self,
                                       COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
        *out = as<FailedArgs>(self)->kind;
        return S_OK;
    };
    auto* h = impl_->on_failed.h;
    h->lpVtbl->Invoke(h, reinterpret_cast<ICoreWebView2*>(&impl_->view),
                      reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(&args));
}

}  // namespace fake_webview2
