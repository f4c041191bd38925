#pragma once
// Time sources behind one interface so that time-dependent rules are tested without sleeping.
#include <chrono>
#include <mutex>

namespace support {

using SteadyTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime steady_now() const = 0;
    virtual UtcTime utc_now() const = 0;
};

// The real clocks.
Clock& system_clock();
// Tests only: the real clocks read d later from now on, as if d had passed at once. A test tool
// that is the whole program reaches its long waits so.
void advance_system_clock(std::chrono::nanoseconds d);

// A clock that moves only when told; safe to read from several threads.
class FakeClock : public Clock {
public:
    FakeClock();
    SteadyTime steady_now() const override;
    UtcTime utc_now() const override;
    void advance(std::chrono::nanoseconds d);
    void set_utc(UtcTime t);

private:
    mutable std::mutex m_;
    SteadyTime steady_;
    UtcTime utc_;
};

}  // namespace support
