// Time arithmetic on values that come from outside (playlist texts, containers, seek requests):
// sums and differences that would overflow stop at the ends of the range instead. INT64_MIN is
// never produced, so a result is never taken for FFmpeg's "no value" (AV_NOPTS_VALUE).
#pragma once

#include <cstdint>
#include <limits>

namespace ffmpeg_additions {

inline constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kTimeMin = -kTimeMax;

inline int64_t clamp_time(int64_t v) { return v < kTimeMin ? kTimeMin : v; }

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kTimeMax : kTimeMin;
  return clamp_time(r);
}

inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kTimeMax : kTimeMin;
  return clamp_time(r);
}

inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kTimeMin : kTimeMax;
  return clamp_time(r);
}

}  // namespace ffmpeg_additions
