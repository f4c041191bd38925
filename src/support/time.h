#pragma once
#include <cstdint>
#include <string>

#include "support/clock.h"

namespace support {

// RFC 3339 in UTC with "+00:00": fraction of 3, 6 or 9 digits as the sub-second part needs, none
// when it is zero.
std::string rfc3339(UtcTime t);
// Same, from whole nanoseconds since the Unix epoch.
std::string rfc3339_from_nanos(int64_t unix_nanos);
// The current UTC time in that form.
std::string rfc3339_now(const Clock& clock = system_clock());

// Milliseconds since the Unix epoch.
int64_t unix_millis(UtcTime t);

}  // namespace support
