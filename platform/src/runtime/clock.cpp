/*
 * Reads MonoClock as whole milliseconds or microseconds since its epoch, puts the calling thread
 * to sleep, and reads the CPU time that thread has used.
 */
#include "platform/clock.h"

#include <time.h>

#include <thread>

namespace platform {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now().time_since_epoch())
      .count();
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now().time_since_epoch())
      .count();
}

void sleep_ms(int64_t ms) {
  // A zero or negative wait returns at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void sleep_us(int64_t us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace platform
