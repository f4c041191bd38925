#pragma once
// The global hot-key service over RegisterHotKey, with the key's release detected by polling its
// state while it is held (Windows reports only the press).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/app_handle.h"

namespace shell {

// The virtual-key code of a hot-key name ("F8" ...), none for a name we do not offer.
std::optional<uint32_t> windows_virtual_key(std::string_view key);

// post_to_main runs a callback on the main thread; pressed and released events arrive through it.
std::unique_ptr<HotkeyService> make_windows_hotkey_service(
    std::function<void(std::function<void()>)> post_to_main);

}  // namespace shell
