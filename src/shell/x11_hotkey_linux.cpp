/*
 * Grabs hot keys on the X root window and reads their events on a thread of its own. The caller's
 * thread and the event thread share one display connection and the handler table, both guarded by
 * x_mutex_. register_key makes the grab, checks synchronously whether it was refused, stores the
 * handler and wakes the thread through a pipe. The thread sleeps in poll on the connection and the
 * pipe, then drains Xlib's queue and hands presses and releases to the post callback. A null
 * display_ marks a service that could not start.
 */
#include "shell/x11_hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib's macro would rename support::Status.
#undef Status

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/thread.h"

namespace shell {
namespace {

KeySym key_sym(std::string_view key) {
    if (key == "F8")
        return XK_F8;
    if (key == "F9")
        return XK_F9;
    if (key == "F10")
        return XK_F10;
    if (key == "F12")
        return XK_F12;
    return NoSymbol;
}

// X errors arrive asynchronously through one process-wide handler, so a grab is checked by
// syncing under a temporary handler that notes BadAccess on our connection only.
std::mutex g_grab_mutex;
// These three are set and read under g_grab_mutex during a grab; the handler is a plain C callback
// with no user argument, so it can reach them no other way.
Display* g_grab_display = nullptr;
bool g_grab_refused = false;
XErrorHandler g_previous_handler = nullptr;

// Swallows errors on the connection being grabbed, where Xlib's default handler would end the
// process. Errors on other connections go on to the handler that was installed before.
int on_grab_error(Display* display, XErrorEvent* error) {
    if (display == g_grab_display) {
        if (error->error_code == BadAccess) {
            g_grab_refused = true;
        }
        return 0;
    }
    return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

class X11HotkeyService : public HotkeyService {
  public:
    X11HotkeyService(std::function<void(std::function<void()>)> post, const char* display_name)
        : post_(std::move(post)) {
        display_ = XOpenDisplay(display_name);
        if (display_ == nullptr) {
            return;
        }
        // Without it a held key arrives as a stream of releases and presses.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        // Made before the thread starts, as the loop polls it at once. Both ends are non-blocking:
        // the reader can empty the pipe without hanging, and a writer does not stall on a full
        // one.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(std::exchange(display_, nullptr));
            return;
        }
        auto started = support::start_thread("x11-hotkey", [this] { event_loop(); });
        if (!started) {
            // Without its thread the service is as one without a display.
            close(wake_[0]);
            close(wake_[1]);
            XCloseDisplay(std::exchange(display_, nullptr));
            return;
        }
        thread_ = std::move(*started);
    }

    ~X11HotkeyService() override {
        if (display_ == nullptr) {
            return;
        }
        // The flag is set before the wake, so the loop finds it when poll returns. The display and
        // the pipe are closed after the join because the thread uses both.
        stop_.store(true);
        wake();
        thread_.join();
        XCloseDisplay(display_);
        close(wake_[0]);
        close(wake_[1]);
    }

    support::Status register_key(std::string_view key,
                                 std::function<void(KeyState)> handler) override {
        if (display_ == nullptr) {
            return support::err("cannot open the X display for the hot key");
        }
        const KeySym sym = key_sym(key);
        if (sym == NoSymbol) {
            return support::err("unsupported hotkey: " + std::string(key));
        }
        {
            // Held from the key lookup until the handler is stored, so the event thread cannot
            // take a press of the new key out of the queue before the table knows it.
            std::lock_guard x(x_mutex_);
            const KeyCode code = XKeysymToKeycode(display_, sym);
            if (code == 0) {
                return support::err("the keyboard has no " + std::string(key) + " key");
            }
            const Window root = DefaultRootWindow(display_);
            const unsigned numlock = numlock_mask();
            // The grab must hold whatever the state of NumLock and CapsLock.
            const unsigned variants[] = {0, LockMask, numlock, numlock | LockMask};

            bool refused = false;
            {
                std::lock_guard g(g_grab_mutex);
                // Flushes earlier requests first, so that their errors reach the old handler and
                // are not taken for a refused grab.
                XSync(display_, False);
                g_grab_display = display_;
                g_grab_refused = false;
                g_previous_handler = XSetErrorHandler(on_grab_error);
                for (unsigned mods : variants) {
                    XGrabKey(display_, code, mods, root, True, GrabModeAsync, GrabModeAsync);
                }
                // XGrabKey only queues a request. This round trip brings back any error before the
                // flag is read.
                XSync(display_, False);
                refused = g_grab_refused;
                if (refused) {
                    // Some of the four variants may have been granted even though one was refused;
                    // all are given back so that no half-grabbed key remains. Ungrabbing one that
                    // was not granted does nothing.
                    for (unsigned mods : variants) {
                        XUngrabKey(display_, code, mods, root);
                    }
                    XSync(display_, False);
                }
                // Restored after the last sync, so errors from the ungrabs still meet our handler.
                XSetErrorHandler(g_previous_handler);
                g_grab_display = nullptr;
            }
            if (refused) {
                return support::err("the key " + std::string(key) +
                                    " is already taken by another program");
            }
            // A second registration of the same key replaces the handler, since X lets a client
            // repeat its own grab.
            handlers_[code] = std::move(handler);
        }
        // XSync may have read events into Xlib's queue, which the loop's poll would not see.
        wake();
        return {};
    }

  private:
    // Finds which modifier bit NumLock sits on, as this differs between keyboard maps. The map is
    // a flat array with max_keypermod entries for each of the 8 modifiers: with 4 entries per
    // modifier, a match at index 17 is modifier 4 and gives 1 << 4 = 16. The result is 0 when
    // NumLock is not mapped, and the grab variants then merely repeat. Call with x_mutex_ held.
    unsigned numlock_mask() {
        unsigned mask = 0;
        const KeyCode numlock = XKeysymToKeycode(display_, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) {
            return 0;
        }
        for (int mod = 0; mod < 8; ++mod) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (numlock != 0 && map->modifiermap[mod * map->max_keypermod + k] == numlock) {
                    mask = 1u << mod;
                }
            }
        }
        XFreeModifiermap(map);
        return mask;
    }

    void wake() {
        const char b = 1;
        // The result is ignored: a write that fails because the pipe is full still leaves bytes
        // there to wake the loop.
        [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    }

    void event_loop() {
        const int xfd = ConnectionNumber(display_);
        while (!stop_.load()) {
            // Drains before polling, because events already in Xlib's queue do not make the socket
            // readable.
            drain();
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                continue;
            }
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                return;  // the X server went away
            }
            char buf[64];
            // Empties the pipe, so several wakes collapse into one pass; the read fails once
            // nothing is left.
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
    }

    void drain() {
        // Handlers are copied under the lock and posted after it is released, so a post that ends
        // up in register_key does not deadlock on x_mutex_.
        std::vector<std::pair<std::function<void(KeyState)>, KeyState>> calls;
        {
            std::lock_guard x(x_mutex_);
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                // Other event types, such as a keyboard mapping notice, are dropped.
                if (ev.type != KeyPress && ev.type != KeyRelease) {
                    continue;
                }
                auto it = handlers_.find(static_cast<KeyCode>(ev.xkey.keycode));
                if (it != handlers_.end()) {
                    calls.emplace_back(
                        it->second, ev.type == KeyPress ? KeyState::Pressed : KeyState::Released);
                }
            }
        }
        for (auto& [handler, key_state] : calls) {
            post_([handler = std::move(handler), key_state = key_state] { handler(key_state); });
        }
    }

    std::function<void(std::function<void()>)> post_;
    Display* display_ = nullptr;
    int wake_[2] = {-1, -1};
    support::Thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex x_mutex_;
    std::map<KeyCode, std::function<void(KeyState)>> handlers_;
};

}  // namespace

std::unique_ptr<HotkeyService> make_x11_hotkey_service(
    std::function<void(std::function<void()>)> post_to_main, const char* display_name) {
    return std::make_unique<X11HotkeyService>(std::move(post_to_main), display_name);
}

}  // namespace shell
