#pragma once
// The Win32 window host of the shell: one top-level window, its message loop, work posted to the
// main thread as window messages, the global hot key, the page's calls, the exit hook and the
// restart. The page's view plugs in through shell/win32/web_view.h.
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/win32/web_view.h"

namespace shell::win32 {

struct HostParts {
    std::vector<Plugin> plugins;
    SetupHook setup;
    CommandHandler handler;
    WebViewFactory web_view;  // empty: the window shows no page
};

// On the thread that will run the application (its main thread).
support::Result<std::unique_ptr<App>> build_host(AppContext context, HostParts parts);

}  // namespace shell::win32
