/*
 * Words the distance between a date and now in Chinese, and reads dates through formatTime.
 * Distances are the date minus now in seconds, so the past is negative. One function words how
 * long ago a date was, the other how far a written date lies from now, in a single unit.
 */
#include "app/utils/date_groups.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/utils/format_time.h"

namespace HumanInterval {

namespace {

std::string fill(const char* format, int64_t count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(count));
  return buf;
}

// The platform's default description of a date, in UTC.
std::string description(platform::Date date) {
  // Floor keeps a fraction of a second before 1970 in its own second: -0.5 becomes -1, where a
  // plain cast would give 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(date.seconds_since_1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// "%f" written, its point and six decimals dropped: cut toward zero, "-0" kept.
std::string wholePart(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  std::string s = buf;
  return s.size() > 7 ? s.substr(0, s.size() - 7) : s;
}

}  // namespace

std::string humanIntervalAgoSinceNow(platform::Date date, platform::Date now) {
  const double d = date.seconds_since_1970 - now.seconds_since_1970;
  // The distance cut toward zero to 32 bits (clamped: centuries away read as the far ends).
  const int64_t a = static_cast<int64_t>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
  // The tests run from the future into the past and the first match wins, so their order must
  // stay. From 60 seconds ahead to 59 seconds ago reads as just now; anything later is written out
  // as a full date.
  if (a >= 61) return description(date);
  if (a >= -59) return "刚刚";
  if (a >= -119) return "1分钟前";
  // Both operands are negative, so the quotient is a positive count cut to whole units: 150
  // seconds ago gives -150 / -60 = 2.
  if (a >= -3599) return fill("%u分钟前", a / -60);
  if (a >= -7199) return "1小时前";
  if (a >= -10799) return "2小时前";
  if (a >= -86399) return fill("%u小时前", a / -3600);
  if (a >= -172799) return "1天前";
  if (a >= -259199) return "2天前";
  if (a >= -604799) return fill("%u天前", a / -86400);
  if (a >= -1209599) return "1周前";
  if (a >= -1814399) return "2周前";
  if (a >= -2591999) return fill("%u周前", a / -604800);
  // A month is 30 days here and a year 365, so 364 days ago reads as 12 months.
  if (a >= -31535999) return fill("%u个月前", a / -2592000);
  if (a >= -63071999) return "1年前";
  return fill("%u年前", a / -31536000);
}

std::string humanIntervalAgoSinceNow(platform::Date date) { return humanIntervalAgoSinceNow(date, platform::date_now()); }

std::string intervalSinceNowDate(std::string_view text, platform::Date now) {
  const auto date = formatTime::dateFromString(text, "yyyy-MM-dd HH:mm:ss");
  const double d = (date ? date->seconds_since_1970 : 0.0) - now.seconds_since_1970;
  const double h = d / 3600, days = d / 86400;
  std::string result;
  // The unit follows the size of the distance: 90 minutes ahead gives h = 1.5 and "1小时", 48 hours
  // ahead gives days = 2 and "2天".
  if (h < 1) result = wholePart(d / 60) + "分钟";
  if (h > 1 && days < 1) result = wholePart(h) + "小时";
  if (days > 1) result = wholePart(days) + "天";
  return result;
}

}  // namespace HumanInterval

namespace DateFormat {
std::optional<platform::Date> getDateWithFormat(std::string_view text, std::string_view format) {
  return formatTime::dateFromString(text, format);
}
}  // namespace DateFormat
