#include "log_upload/wake.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "log_upload/state.h"
#include "support/runtime.h"

namespace log_upload {
namespace {
constexpr auto kKickDelay = std::chrono::seconds(2);

std::mutex g_schedule_mutex;
test_hooks::ScopedWakeTimer::Schedule g_schedule;  // tests only; empty: the run time's timer
}  // namespace

support::Notifier& upload_notify() {
    // Never destroyed: timers on the run time may still fire while the process exits.
    static auto* notifier = new support::Notifier();
    return *notifier;
}

void reset_backoff_and_wake() {
    uploader_state().reset_backoff();
    request_upload_soon();
}

void request_upload_soon() {
    auto wake = [] { upload_notify().notify_waiters(); };
    test_hooks::ScopedWakeTimer::Schedule schedule;
    {
        std::lock_guard g(g_schedule_mutex);
        schedule = g_schedule;
    }
    if (schedule) {
        schedule(kKickDelay, wake);
        return;
    }
    // A timer rather than a sleeping task, so a burst of outcomes holds no pool threads.
    support::spawn_after(kKickDelay, wake);
}

void kick_log_upload() {
    std::this_thread::sleep_for(kKickDelay);
    upload_notify().notify_waiters();
}

test_hooks::ScopedWakeTimer::ScopedWakeTimer(Schedule schedule) {
    std::lock_guard g(g_schedule_mutex);
    g_schedule = std::move(schedule);
}

test_hooks::ScopedWakeTimer::~ScopedWakeTimer() {
    std::lock_guard g(g_schedule_mutex);
    g_schedule = nullptr;
}

}  // namespace log_upload
