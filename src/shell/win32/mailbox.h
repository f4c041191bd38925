#pragma once
// Work for the main thread from any thread, as messages to a message-only window; what arrives
// after the mailbox is closed is dropped, never run.
#include <windows.h>

#include <functional>
#include <mutex>

namespace shell::win32 {

class Mailbox {
  public:
    // On the main thread. False when no window could be made.
    bool open();
    // From any thread; fn runs on the main thread, behind the exception barrier.
    void post(std::function<void()> fn);
    // On the main thread: drops what has not run yet.
    void close();

  private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    std::mutex m_;
    HWND hwnd_ = nullptr;
};

}  // namespace shell::win32
