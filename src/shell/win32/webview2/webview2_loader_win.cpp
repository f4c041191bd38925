// The program's view: the WebView2 runtime reached through the SDK's loader, WebView2Loader.dll,
// which ships beside the executable. It is loaded when the window opens rather than linked: the
// SDK's static loader is built for another compiler's run-time library and does not link here,
// and a DLL the program merely imports would, when missing, stop it before it could say what is
// wrong.
#include <windows.h>

#include <filesystem>
#include <vector>

#include "WebView2.h"
#include "platform/fs.h"
#include "platform/program_launch.h"
#include "shell/win32/webview2/webview2_view.h"
#include "support/app_log.h"
#include "support/utf16.h"

namespace shell::win32 {
namespace {

using CreateEnvironment = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

void message_box(HWND owner, const std::string& title, const std::string& text) {
    MessageBoxW(owner, support::to_wide(text).c_str(), support::to_wide(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

support::Result<std::unique_ptr<WebView>> create_webview2(HWND window, const AppContext& context,
                                                          PageCallSink& sink) {
    const std::string product =
        context.product_name.empty() ? "Dravex.qwisp" : context.product_name;
    // The view's callbacks arrive on this thread, which must be a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        message_box(window, product,
                    product + " could not open its window (error " +
                        std::to_string(static_cast<long>(com)) + ").");
        return support::err("COM could not be started on the main thread");
    }
    const std::filesystem::path dll =
        platform::own_executable().parent_path() / L"WebView2Loader.dll";
    HMODULE loader = LoadLibraryW(dll.c_str());
    auto create = loader != nullptr
                      ? reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
                            GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                      : nullptr;
    if (create == nullptr) {
        const DWORD error = GetLastError();
        message_box(window, product,
                    product +
                        " could not open its window, because one of its own files, "
                        "WebView2Loader.dll, is missing or damaged.\n\nPlease install " +
                        product + " again.");
        return support::err(support::path_to_utf8(dll) +
                            " could not be loaded: Windows error code " + std::to_string(error));
    }
    // The runtime's default data folder lies beside the executable, which a program installed
    // for every user cannot write to: the view keeps its data in ours.
    WebView2Runtime runtime;
    const std::filesystem::path& data = context.web_view_data_dir;
    if (!data.empty()) {
        runtime.data_folder = support::path_to_utf8(data);
        if (auto st = platform::create_dirs(data); !st.ok()) {
            message_box(window, product,
                        data_folder_text(product, runtime.data_folder, st.error()));
            return support::err("the view's data folder " + runtime.data_folder +
                                " could not be created: " + st.error());
        }
    }
    // No browser folder or options of our own: the runtime's defaults.
    runtime.create_environment =
        [create,
         data = data.wstring()](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            return create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done);
        };
    runtime.tell_user = [product](HWND owner, const std::string& text) {
        message_box(owner, product, text);
    };
    return create_webview2_with(window, context, sink, std::move(runtime));
}

}  // namespace shell::win32
