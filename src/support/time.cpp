/*
 * Turns UTC times into RFC 3339 text or Unix milliseconds. The text forms all end in
 * rfc3339_from_nanos, which splits the count into whole seconds and a fraction.
 */
#include "support/time.h"

#include <fmt/format.h>

#include <chrono>

namespace support {

std::string rfc3339_from_nanos(int64_t unix_nanos) {
    using namespace std::chrono;
    int64_t secs = unix_nanos / 1'000'000'000;
    int64_t frac = unix_nanos % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 borrow a second: -1 gives
    // 23:59:59.999999999 on 1969-12-31.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    sys_seconds s{seconds{secs}};
    auto day = floor<days>(s);
    year_month_day ymd{day};
    hh_mm_ss hms{s - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                  unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                  hms.minutes().count(), hms.seconds().count());
    if (frac != 0) {
        // The shortest exact width wins: 500'000'000 gives ".500", 1'500'000 gives ".001500".
        if (frac % 1'000'000 == 0) {
            out += fmt::format(".{:03}", frac / 1'000'000);
        } else if (frac % 1'000 == 0) {
            out += fmt::format(".{:06}", frac / 1'000);
        } else {
            out += fmt::format(".{:09}", frac);
        }
    }
    out += "+00:00";
    return out;
}

std::string rfc3339(UtcTime t) {
    using namespace std::chrono;
    return rfc3339_from_nanos(duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

std::string rfc3339_now(const Clock& clock) { return rfc3339(clock.utc_now()); }

// Truncates toward zero, so a time 1.5 ms before the epoch gives -1.
int64_t unix_millis(UtcTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace support
