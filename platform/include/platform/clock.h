// Monotonic time for every interval in the system. The wall clock is used only where a date is
// shown or sent, never to measure time.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

using MonoClock = std::chrono::steady_clock;

int64_t now_ms();  // monotonic milliseconds since an arbitrary start
int64_t now_us();  // monotonic microseconds
void sleep_ms(int64_t ms);
void sleep_us(int64_t us);
// Processor time the calling thread has used, in seconds: what a piece of work cost, apart from
// the time other threads and processes had the processor meanwhile.
double thread_cpu_seconds();

}  // namespace platform
