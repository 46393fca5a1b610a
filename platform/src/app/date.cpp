/*
 * Reads the system wall clock as fractional seconds; it can jump when set.
 */
#include "platform/date.h"

#include <time.h>

namespace platform {

Date date_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Date{static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9};
}

}  // namespace platform
