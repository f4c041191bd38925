#pragma once
// The global hot-key service over an X11 grab on the root window.
#include <functional>
#include <memory>

#include "shell/app_handle.h"

namespace shell {

// post_to_main runs a callback on the main thread; pressed and released events arrive through
// it. display_name none: $DISPLAY. A display that cannot be opened makes every registration
// fail with a text that says so.
std::unique_ptr<HotkeyService> make_x11_hotkey_service(
    std::function<void(std::function<void()>)> post_to_main, const char* display_name = nullptr);

}  // namespace shell
