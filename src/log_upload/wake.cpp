#include "log_upload/wake.h"

#include <chrono>
#include <thread>

#include "log_upload/state.h"
#include "support/runtime.h"

namespace log_upload {
namespace {
constexpr auto kKickDelay = std::chrono::seconds(2);
}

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
    // A timer rather than a sleeping task, so a burst of outcomes holds no pool threads.
    support::spawn_after(kKickDelay, [] { upload_notify().notify_waiters(); });
}

void kick_log_upload() {
    std::this_thread::sleep_for(kKickDelay);
    upload_notify().notify_waiters();
}

}  // namespace log_upload
