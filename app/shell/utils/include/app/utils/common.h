// Text checks of the group Common.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/utils/object.h"

namespace Common {

// True for the absent value, null, or exactly the empty text; white space is not blank, and any
// value that is not a text (a number, a list) is not blank either.
bool isBlank(const apputils::Object& object);
bool isBlank(const std::optional<std::string>& text);
bool isBlank(const std::string& text);
bool isBlank(const char* text);  // nullptr is the absent value

// As isBlank, but a text that is empty once white space and line breaks are trimmed from both
// ends is blank too.
bool isTrimedBlank(const apputils::Object& object);

}  // namespace Common
