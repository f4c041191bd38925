/*
 * Waiters sleep until a mutex-guarded generation counter moves past the value they read on entry.
 */
#include "support/notifier.h"

namespace support {

void Notifier::notify_waiters() {
    {
        std::lock_guard g(m_);
        ++generation_;
    }
    cv_.notify_all();
}

bool Notifier::wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock g(m_);
    uint64_t start = generation_;
    ++waiting_;
    // The predicate keeps a spurious wake-up from counting as a signal.
    bool woken = cv_.wait_for(g, timeout, [&] { return generation_ != start; });
    --waiting_;
    return woken;
}

int Notifier::waiting() const {
    std::lock_guard g(m_);
    return waiting_;
}

}  // namespace support
