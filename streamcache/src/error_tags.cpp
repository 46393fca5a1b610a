/*
 * Turns a status code into text: negative codes become four characters packed low byte first, or
 * an errno name; otherwise plain decimal.
 */
#include "streamcache/error_tags.h"

#include <cstring>

namespace streamcache {

std::string tag_text(int code) {
  if (code < 0) {
    // Widened first, since negating INT_MIN as an int would overflow.
    uint32_t v = static_cast<uint32_t>(-static_cast<int64_t>(code));
    char c[4];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
      c[i] = static_cast<char>((v >> (8 * i)) & 0xff);
      if (c[i] < 0x20 || c[i] > 0x7e) printable = false;
    }
    if (printable) return std::string(c, 4);
    const char* name = strerrorname_np(static_cast<int>(v));
    if (name) return std::string("-") + name;
  }
  return std::to_string(code);
}

}  // namespace streamcache
