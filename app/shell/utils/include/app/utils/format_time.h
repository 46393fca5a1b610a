// Dates read from and written as text with a date format, in the device's time zone. Formats use
// the date-pattern letters yyyy, MM, dd, HH, mm, ss (a shorter run such as M or H reads one or two
// digits); any other character must appear as it is, and text in single quotes is literal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/date.h"

namespace formatTime {

// The text read as a date with the format; nothing when the text does not match it. Fields that
// the format leaves out take their values from 2000-01-01 00:00:00.
std::optional<platform::Date> dateFromString(std::string_view text, std::string_view format);

}  // namespace formatTime

namespace FormatTime {

// The date written with the format.
std::string stringFromDate(platform::Date date, std::string_view format);

}  // namespace FormatTime
