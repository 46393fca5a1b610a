// Text digests and checks, and the screen sizes, of the group Addition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/utils/object.h"

namespace Addition {

// MD5 of the text's UTF-8 bytes up to the first NUL byte, as 32 lower-case hexadecimal digits.
std::string md5Digest(std::string_view text);
// The first 8 bytes of the same digest: 16 lower-case hexadecimal digits.
std::string md5Digest16(std::string_view text);

// False for the absent value, null, a text that is empty once spaces and tabs are trimmed from both
// ends (line breaks are not trimmed), and any value that is not a text; true otherwise.
bool isNotBlankString(const apputils::Object& object);
bool isNotBlankString(const std::optional<std::string>& text);
bool isNotBlankString(const std::string& text);
bool isNotBlankString(const char* text);  // nullptr is the absent value

struct ScreenSize {
  double width = 0;   // the shorter side, points
  double height = 0;  // the longer side, points
};

// The main screen's bounds ordered as portrait, whatever the orientation.
ScreenSize screenSize();
double screenWidth();
double screenHeight();
// A rectangle at 0,0 of screenSize (x, y, width, height).
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
};
ScreenRect screenBounds();
// The same values as screenWidth, screenHeight and screenSize.
double screenAutoWidth();
double screenAutoHeight();
ScreenSize screenAutoSize();

}  // namespace Addition
