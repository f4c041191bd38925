/*
 * Checks how a logged outcome wakes the uploader's wait, and what a backoff reset clears. An
 * outcome asks a timer for a delayed wake, and the timer's callback signals the shared notifier. A
 * signal reaches only those already waiting, so a test must have its waiter in place before it
 * triggers one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "event_log/event_log.h"
#include "lib/lib.h"
#include "log_upload/state.h"
#include "log_upload/wake.h"
#include "support/log_upload_fixtures.h"

using namespace std::chrono;

namespace {

// Starts a waiter on the uploader's notifier and returns once it is waiting.
std::future<bool> start_waiter(steady_clock::time_point& woken_at, seconds timeout) {
    // Taken before the thread starts; read later, it could already include the new waiter and the
    // loop below would not end.
    int before = log_upload::upload_notify().waiting();
    auto f = std::async(std::launch::async, [&woken_at, timeout] {
        bool woken = log_upload::upload_notify().wait_for(timeout);
        woken_at = steady_clock::now();
        return woken;
    });
    // Returning earlier would let the caller signal before anyone waits, and that signal would be
    // lost.
    while (log_upload::upload_notify().waiting() == before) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    return f;
}

}  // namespace

TEST(LogUploadWake, SignalWithoutWaiterIsLost) {
    log_upload::upload_notify().notify_waiters();
    EXPECT_FALSE(log_upload::upload_notify().wait_for(milliseconds(50)));
}

TEST(LogUploadWake, OutcomeWakesTheWaiterTwoSecondsLaterEvenWhenRefused) {
    log_upload_test::TempDataDir dir;
    lib::wire_modules();  // the outcome reaches the uploader through the program's wiring
    std::mutex m;
    std::vector<std::pair<steady_clock::duration, std::function<void()>>> asked;
    // Records the delay and callback instead of running a real timer. It is declared after the
    // mutex and list it captures, so it is destroyed before them.
    log_upload::test_hooks::ScopedWakeTimer timer(
        [&](steady_clock::duration delay, std::function<void()> wake) {
            std::lock_guard g(m);
            asked.emplace_back(delay, std::move(wake));
        });
    // Must outlive the waiter, whose thread writes to it. The future comes from std::async, so its
    // destructor joins that thread even when an assertion ends the test early.
    steady_clock::time_point woken_at;
    auto waiter = start_waiter(woken_at, seconds(20));
    event_log::log_outcome("id-1", "desktop", "say xai- please", true, "done");
    // The text holding "xai-" is kept out of the log, yet the wake is still asked for.
    EXPECT_FALSE(std::filesystem::exists(dir.file("prompts.jsonl")));
    std::vector<std::pair<steady_clock::duration, std::function<void()>>> due;
    {
        std::lock_guard g(m);
        // Moves the requests out so that the callback runs without the mutex held.
        due.swap(asked);
    }
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, seconds(2));
    // Stands in for the timer firing; the waiter then returns true well before its 20-second
    // timeout.
    due[0].second();
    EXPECT_TRUE(waiter.get());
}

TEST(LogUploadWake, ResetClearsBackoffButKeepsCountersAndNameWarning) {
    support::FakeClock clock;
    log_upload::Uploader up(clock);
    {
        // The inner scope drops the guard before reset_backoff changes the same state.
        auto g = up.upload_lock().lock();
        auto& st = **g;
        st.next_allowed_at = clock.steady_now() + seconds(900);
        st.consecutive_failures = 4;
        st.warned_missing_token = true;
        st.warned_missing_device_name = true;
        st.state = log_upload::LogUploadState::offline;
        st.uploaded_total = 7;
        st.last_error = "upload rejected: 503";
        st.max_batch_entries = 125;
        st.in_flight = true;
    }
    up.reset_backoff();
    auto g = up.upload_lock().lock();
    const auto& st = **g;
    EXPECT_FALSE(st.next_allowed_at);
    EXPECT_EQ(st.consecutive_failures, 0u);
    EXPECT_FALSE(st.warned_missing_token);
    EXPECT_TRUE(st.warned_missing_device_name);
    EXPECT_EQ(st.state, log_upload::LogUploadState::idle);
    EXPECT_EQ(st.uploaded_total, 7u);
    EXPECT_EQ(st.last_error, "upload rejected: 503");
    EXPECT_EQ(st.max_batch_entries, 125u);
    // The reset must not free a slot that a running upload still holds, or a second upload could
    // start beside it.
    EXPECT_TRUE(st.in_flight);
}
