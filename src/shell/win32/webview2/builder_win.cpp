// The program's shell on Windows: the Win32 host with the WebView2 view. Built only with the
// WebView2 SDK (see cmake/windows/deps.cmake).
#include "shell/win32/host.h"

namespace shell {

support::Result<std::unique_ptr<App>> Builder::build(AppContext context) {
    return win32::build_host(std::move(context), {std::move(plugins_), std::move(setup_),
                                                  std::move(handler_), win32::create_webview2});
}

}  // namespace shell
