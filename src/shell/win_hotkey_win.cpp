/*
 * Runs global hot keys on one dedicated thread, because RegisterHotKey without a window sends
 * WM_HOTKEY to the queue of the thread that called it. register_key posts a heap-allocated request
 * to that thread and blocks on a future until the error code comes back. The thread's message loop
 * keeps the key tables, turns WM_HOTKEY into a press, and runs a timer while a key is down to find
 * its release. Both events are handed to the post callback instead of being run on the hot-key
 * thread.
 */
#include <windows.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/win_hotkey.h"
#include "support/thread.h"

namespace shell {

namespace {

// Thread messages of the hot-key thread: a registration request, and the end.
constexpr UINT kRegisterMessage = WM_APP + 1;
constexpr UINT kStopMessage = WM_APP + 2;
// How often a held key is looked at for its release.
constexpr UINT kReleasePollMs = 15;

// Crosses threads as a raw pointer in a message's LPARAM. The hot-key thread frees it after
// answering through done, so the caller keeps nothing but the future.
struct Registration {
    uint32_t vk = 0;
    std::function<void(KeyState)> handler;
    std::promise<DWORD> done;  // 0 or the system's error code
};

class WindowsHotkeyService : public HotkeyService {
  public:
    explicit WindowsHotkeyService(std::function<void(std::function<void()>)> post)
        : post_(std::move(post)) {
        // Shared: the thread may still be inside set_value when this constructor goes on.
        auto started = std::make_shared<std::promise<DWORD>>();
        auto ready = started->get_future();
        auto thread = support::start_thread("win-hotkey", [this, started] { run(*started); });
        if (!thread) {
            return;  // thread_id_ stays 0: every registration says the thread could not start
        }
        thread_ = std::move(*thread);
        // Waits until run has reported its id. From here on the id is fixed, so callers read it
        // without a lock.
        thread_id_ = ready.get();
    }

    ~WindowsHotkeyService() override {
        if (thread_id_ != 0) {
            // The thread's queue exists before its id is handed out, so this post cannot be lost.
            PostThreadMessageW(thread_id_, kStopMessage, 0, 0);
        }
        // Lets run give the keys back and answer leftover requests while post_ and the other
        // members still exist.
        thread_.join();
    }

    // Blocks until the hot-key thread answers, so a call made on that thread would wait for
    // itself. Registering a key this service already holds succeeds and replaces its handler.
    support::Status register_key(std::string_view key,
                                 std::function<void(KeyState)> handler) override {
        const auto vk = windows_virtual_key(key);
        if (!vk) {
            return support::err("unsupported hotkey: " + std::string(key));
        }
        if (thread_id_ == 0) {
            return support::err("the hot-key thread could not start");
        }
        auto request = std::make_unique<Registration>();
        request->vk = *vk;
        request->handler = std::move(handler);
        // Taken before the post, since afterwards the thread may answer and free the request at
        // any moment.
        auto result = request->done.get_future();
        if (!PostThreadMessageW(thread_id_, kRegisterMessage, 0,
                                reinterpret_cast<LPARAM>(request.get()))) {
            return support::err("the hot-key thread is not running");
        }
        request.release();  // the thread owns it now
        const DWORD code = result.get();
        if (code == ERROR_HOTKEY_ALREADY_REGISTERED) {
            return support::err("the key " + std::string(key) +
                                " is already taken by another program");
        }
        if (code != 0) {
            return support::err("the key " + std::string(key) +
                                " could not be registered: Windows error code " +
                                std::to_string(code));
        }
        return {};
    }

  private:
    void run(std::promise<DWORD>& started) {
        MSG msg;
        // Creates the thread's message queue before anyone posts to it.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        started.set_value(GetCurrentThreadId());
        // WM_HOTKEY carries an id, while handlers and held go by virtual key. With F8 registered
        // first, ids[1] is VK_F8, and a message with wParam 1 leads to handlers[VK_F8]. The tables
        // are locals of this thread and so need no lock.
        std::map<int, uint32_t> ids;  // hot-key id -> virtual key
        std::map<uint32_t, std::function<void(KeyState)>> handlers;
        std::map<uint32_t, bool> held;
        UINT_PTR timer = 0;
        int next_id = 1;
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == kStopMessage) {
                break;
            }
            if (msg.message == kRegisterMessage) {
                std::unique_ptr<Registration> r(reinterpret_cast<Registration*>(msg.lParam));
                DWORD code = 0;
                // A key we already hold skips RegisterHotKey, which would refuse the same key
                // under a second id.
                if (handlers.count(r->vk) == 0) {
                    const int id = next_id++;
                    if (RegisterHotKey(nullptr, id, MOD_NOREPEAT, r->vk)) {
                        ids[id] = r->vk;
                    } else {
                        code = GetLastError();
                    }
                }
                if (code == 0) {
                    handlers[r->vk] = std::move(r->handler);
                }
                r->done.set_value(code);
            } else if (msg.message == WM_HOTKEY) {
                auto id = ids.find(static_cast<int>(msg.wParam));
                // Ignores a further press until the poll has seen the release, so presses and
                // releases of a key alternate.
                if (id != ids.end() && !held[id->second]) {
                    held[id->second] = true;
                    deliver(handlers[id->second], KeyState::Pressed);
                    if (timer == 0) {
                        // One timer serves every held key. Without a window the system picks the
                        // timer's id, which is why the returned value is kept for the WM_TIMER
                        // test.
                        timer = SetTimer(nullptr, 0, kReleasePollMs, nullptr);
                    }
                }
            } else if (msg.message == WM_TIMER && msg.wParam == timer) {
                bool any_held = false;
                for (auto& [vk, down] : held) {
                    // The high bit is set while the key is down. A tap of 5 ms is therefore
                    // reported as released at the first tick, roughly 15 ms after the press.
                    if (down && (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) == 0) {
                        down = false;
                        deliver(handlers[vk], KeyState::Released);
                    }
                    any_held = any_held || down;
                }
                if (!any_held) {
                    // A WM_TIMER still queued after this no longer matches, because timer is 0.
                    KillTimer(nullptr, timer);
                    timer = 0;
                }
            }
        }
        if (timer != 0) {
            KillTimer(nullptr, timer);
        }
        for (const auto& [id, vk] : ids) {
            // Windows lets a hot key be removed only by the thread that registered it, so this
            // cannot move to the destructor.
            UnregisterHotKey(nullptr, id);
        }
        // Requests that arrived after the end are answered, so no caller waits for ever.
        while (PeekMessageW(&msg, nullptr, kRegisterMessage, kRegisterMessage, PM_REMOVE)) {
            std::unique_ptr<Registration> r(reinterpret_cast<Registration*>(msg.lParam));
            r->done.set_value(ERROR_INVALID_THREAD_ID);
        }
    }

    void deliver(const std::function<void(KeyState)>& handler, KeyState state) {
        // Captures a copy of the handler, which stays valid if the table entry is replaced before
        // the callback runs.
        post_([handler, state] { handler(state); });
    }

    std::function<void(std::function<void()>)> post_;
    support::Thread thread_;
    DWORD thread_id_ = 0;
};

}  // namespace

// Matches the exact spelling, so "f8" gives none. The map's string_view keys point at literals,
// which live as long as the program.
std::optional<uint32_t> windows_virtual_key(std::string_view key) {
    static const std::map<std::string_view, uint32_t> keys = {
        {"F8", VK_F8}, {"F9", VK_F9}, {"F10", VK_F10}, {"F12", VK_F12}};
    auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::unique_ptr<HotkeyService> make_windows_hotkey_service(
    std::function<void(std::function<void()>)> post_to_main) {
    return std::make_unique<WindowsHotkeyService>(std::move(post_to_main));
}

}  // namespace shell
