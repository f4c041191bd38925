#include "support/clock.h"

namespace support {
namespace {
class RealClock : public Clock {
public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& system_clock() {
    static RealClock clock;
    return clock;
}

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

void FakeClock::set_utc(UtcTime t) {
    std::lock_guard g(m_);
    utc_ = t;
}

}  // namespace support
