// A point in calendar time (what the settings store and the date helpers carry). Wall-clock time is
// only for dates shown, sent or stored; intervals use the monotonic clock of clock.h.
#pragma once

#include <compare>

namespace platform {

struct Date {
  double seconds_since_1970 = 0;  // seconds, fractional
  auto operator<=>(const Date&) const = default;
};

// The current wall-clock time.
Date date_now();

}  // namespace platform
