#pragma once
// What the back end may ask of the window shell. The GTK back end implements it; tests use fakes.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/opener.h"
#include "support/result.h"

namespace shell {

enum class KeyState { Pressed, Released };

// A global hot key with no modifiers; callbacks arrive on the main thread.
class HotkeyService {
  public:
    virtual ~HotkeyService() = default;
    // key is "F8", "F9", "F10" or "F12"; the error is the service's own text.
    virtual support::Status register_key(std::string_view key,
                                         std::function<void(KeyState)> handler) = 0;
};

// The means to answer one command call from the page; answerable once, from any thread.
class CommandReply {
  public:
    virtual ~CommandReply() = default;
    virtual void resolve(std::string result_json) = 0;
    virtual void reject(std::string error_text) = 0;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends a named event with its JSON payload (text, members in declared order) to the page.
    // Callable from any thread; events keep their order.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Runs fn on the main thread (the window's event loop); callable from any thread.
    virtual void run_on_main_thread(std::function<void()> fn) = 0;
    // The folder of the executable; "unknown path" when it cannot be determined.
    virtual support::Result<std::filesystem::path> resource_dir() const = 0;
    virtual HotkeyService& hotkeys() = 0;
    // Opens a URL or a folder with the desktop's default handler.
    virtual support::Status open_url(const std::string& url) { return shell::open_url(url); }
    virtual support::Status open_path(const std::filesystem::path& path) {
        return shell::open_path(path);
    }
};

}  // namespace shell
