/*
 * Carries closures to the main thread by moving each one to the heap and posting its address as a
 * window message. The window procedure takes the address back, runs the closure and frees it. One
 * mutex guards the window handle, so a closure is either queued before close() drains the queue or
 * freed by post() itself.
 */
#include "shell/win32/mailbox.h"

#include <memory>

#include "shell/guard.h"

namespace shell::win32 {
namespace {

constexpr const wchar_t* kMailboxClass = L"DravexQwispMailbox";
constexpr UINT kRunTask = WM_APP + 1;

}  // namespace

bool Mailbox::open() {
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = &Mailbox::proc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = kMailboxClass;
        return RegisterClassExW(&c) != 0;
    }();
    std::lock_guard g(m_);
    if (registered && hwnd_ == nullptr) {
        hwnd_ = CreateWindowExW(0, kMailboxClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    }
    return hwnd_ != nullptr;
}

void Mailbox::post(std::function<void()> fn) {
    auto box = std::make_unique<std::function<void()>>(std::move(fn));
    std::lock_guard g(m_);
    if (hwnd_ != nullptr && PostMessageW(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(box.get()))) {
        box.release();  // the message owns it now
    }
}

void Mailbox::close() {
    std::lock_guard g(m_);
    if (hwnd_ == nullptr) {
        return;
    }
    MSG msg;
    // Drained before the window goes: destroying it discards its messages, and the closures they
    // point to would leak.
    while (PeekMessageW(&msg, hwnd_, kRunTask, kRunTask, PM_REMOVE)) {
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

LRESULT CALLBACK Mailbox::proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTask) {
        // Owns the closure from here, so it is freed after the run.
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
        (void)guarded("a task on the main thread", *fn);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace shell::win32
