#pragma once
// Wakes the tasks waiting at the moment of the signal; a signal with no waiter is lost.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace support {

class Notifier {
public:
    void notify_waiters();
    // Blocks until the next notify_waiters() after this call began, or the timeout; true when woken.
    bool wait_for(std::chrono::steady_clock::duration timeout);
    // Number of threads currently waiting (for tests that must not signal too early).
    int waiting() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
    int waiting_ = 0;
};

}  // namespace support
