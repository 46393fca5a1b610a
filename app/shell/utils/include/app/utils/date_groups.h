// Relative dates of the group HumanInterval. The current time is a parameter so that callers and
// tests agree on "now"; dates are read and written in the device's time zone (TZ).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/date.h"

namespace HumanInterval {

// "刚刚", "%u分钟前", … "%u年前"; a date more than 60 seconds ahead gives its description
// ("yyyy-MM-dd HH:mm:ss +0000", in UTC).
std::string humanIntervalAgoSinceNow(platform::Date date, platform::Date now);
std::string humanIntervalAgoSinceNow(platform::Date date);
// "%@分钟", "%@小时" or "%@天" until the "yyyy-MM-dd HH:mm:ss" text; "" at exactly one hour.
std::string intervalSinceNowDate(std::string_view text, platform::Date now);

}  // namespace HumanInterval

namespace DateFormat {
std::optional<platform::Date> getDateWithFormat(std::string_view text, std::string_view format);
}  // namespace DateFormat
