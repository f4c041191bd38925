#pragma once
// The window and process operations the page may call. Their names and the form of their replies
// are kept here once; each window back end only reads its own window through the typed calls
// below, all pure virtual, so a back end that lacks one does not build.
#include <string>
#include <variant>

#include "shell/app_handle.h"

namespace shell {

struct WindowSize {
    int width = 0;  // physical pixels
    int height = 0;
};

// GDK scales by whole steps, Windows by fractions: each is sent in its own number form.
using ScaleFactor = std::variant<int, double>;

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Answers op of plugin ("window" or "process") on the main thread; false when it is none of
    // the operations, or a window operation while the window is gone, leaving r unanswered.
    bool answer(const std::string& plugin, const std::string& op, CommandReply& r);

  private:
    // Each on the main thread; the window ones only while has_window().
    virtual bool has_window() const = 0;
    virtual std::string title() const = 0;
    virtual ScaleFactor scale_factor() const = 0;
    virtual WindowSize inner_size() const = 0;
    virtual WindowSize outer_size() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual bool is_always_on_top() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_resizable() const = 0;
    virtual bool is_decorated() const = 0;
    virtual bool is_enabled() const = 0;
    // Closes the window, which ends the event loop; the process then starts again.
    virtual void restart() = 0;
};

}  // namespace shell
