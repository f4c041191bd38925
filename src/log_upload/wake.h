#pragma once
// How the rest of the system wakes the background log uploader.
#include <chrono>
#include <functional>

#include "support/notifier.h"

namespace log_upload {

// The uploader's wake-up notifier (UPLOAD_NOTIFY); the upload loop waits on it.
support::Notifier& upload_notify();
// Clears the back-off in the uploader's state, then request_upload_soon().
void reset_backoff_and_wake();
// Starts kick_log_upload() on the run time and returns at once.
void request_upload_soon();
// Waits 2 s, then wakes the tasks waiting on upload_notify() at that moment.
void kick_log_upload();

namespace test_hooks {
// Tests only: for the object's life, request_upload_soon() hands its wake-up and delay to
// schedule instead of the run time's timer.
class ScopedWakeTimer {
  public:
    using Schedule =
        std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;
    explicit ScopedWakeTimer(Schedule schedule);
    ~ScopedWakeTimer();
    ScopedWakeTimer(const ScopedWakeTimer&) = delete;
    ScopedWakeTimer& operator=(const ScopedWakeTimer&) = delete;
};
}  // namespace test_hooks

}  // namespace log_upload
