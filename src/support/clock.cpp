/*
 * Supplies the process-wide real clock and a hand-driven one. Both readings of the real clock add
 * one shared offset, zero until advance_system_clock is called, so steady and UTC time jump
 * together; the hand-driven clock keeps its two times under a mutex.
 */
#include "support/clock.h"

#include <atomic>
#include <cstdint>

namespace support {
namespace {
// Relaxed order is enough, as no other data is published through this counter.
std::atomic<int64_t> advanced_nanos{0};

std::chrono::nanoseconds advanced() {
    return std::chrono::nanoseconds(advanced_nanos.load(std::memory_order_relaxed));
}

class RealClock : public Clock {
public:
    SteadyTime steady_now() const override {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(advanced());
    }
    UtcTime utc_now() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(advanced());
    }
};
}  // namespace

void advance_system_clock(std::chrono::nanoseconds d) {
    advanced_nanos.fetch_add(d.count(), std::memory_order_relaxed);
}

Clock& system_clock() {
    static RealClock clock;
    return clock;
}

// Starts at 2026-01-02 03:00 UTC, with the steady time 1000 hours past its epoch, which leaves
// room to subtract.
FakeClock::FakeClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      utc_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3)) {}

SteadyTime FakeClock::steady_now() const {
    std::lock_guard g(m_);
    return steady_;
}

UtcTime FakeClock::utc_now() const {
    std::lock_guard g(m_);
    return utc_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard g(m_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Moves UTC alone, like a corrected wall clock; steady time stays.
void FakeClock::set_utc(UtcTime t) {
    std::lock_guard g(m_);
    utc_ = t;
}

}  // namespace support
