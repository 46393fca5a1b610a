/*
 * Three independent helpers: MD5 digests as lower-case hexadecimal, blank tests on texts and
 * loosely typed values, and the screen's size. The overloads of each helper end in one shared
 * function, so a rule changed there changes them all. The screen functions read the device facts
 * anew on every call.
 */
#include "app/utils/addition.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/device.h"

namespace Addition {
namespace {

// `bytes` is how many leading digest bytes are written, two digits each, and must not exceed 16:
// 16 gives 32 digits, 8 the first 16 of those same digits.
std::string md5_hex(std::string_view text, size_t bytes) {
  // The digest covers the text as a C string would: up to its first NUL.
  const void* nul = std::memchr(text.data(), 0, text.size());
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest answers with an empty text, which no successful one can equal.
  if (EVP_Digest(text.data(), n, md, &len, EVP_md5(), nullptr) != 1 || len != 16) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Only spaces and tabs count as blank, so "\n" is not blank here; an empty text is.
bool not_blank_text(const std::string& s) { return s.find_first_not_of(" \t") != std::string::npos; }

}  // namespace

std::string md5Digest(std::string_view text) { return md5_hex(text, 16); }

std::string md5Digest16(std::string_view text) { return md5_hex(text, 8); }

bool isNotBlankString(const apputils::Object& object) {
  if (!object || !object->is_string()) return false;
  return not_blank_text(object->get_ref<const std::string&>());
}

bool isNotBlankString(const std::optional<std::string>& text) {
  return text && not_blank_text(*text);
}

bool isNotBlankString(const std::string& text) { return not_blank_text(text); }

bool isNotBlankString(const char* text) { return text && not_blank_text(text); }

ScreenSize screenSize() {
  // The shorter side is the width whichever way the device is held: 736 x 414 reads as 414 x 736.
  const platform::DeviceFacts f = platform::device_facts();
  return ScreenSize{std::min(f.screen_width, f.screen_height),
                    std::max(f.screen_width, f.screen_height)};
}

double screenWidth() { return screenSize().width; }

double screenHeight() { return screenSize().height; }

ScreenRect screenBounds() {
  const ScreenSize s = screenSize();
  return {0, 0, s.width, s.height};
}

double screenAutoWidth() { return screenWidth(); }
double screenAutoHeight() { return screenHeight(); }
ScreenSize screenAutoSize() { return screenSize(); }

}  // namespace Addition
