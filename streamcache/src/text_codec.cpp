/*
 * Converts between bytes, text and time: hex and base64 output, an MD5 digest as lower-case hex,
 * and HTTP dates into seconds since 1970. The date parser is built from small take_ helpers that
 * share a position in the text and move it only past what they matched, so they can be chained
 * with && and stop at the first mismatch. Calendar arithmetic is done here on plain integers,
 * independent of time zone and locale.
 */
#include "streamcache/text_codec.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace streamcache {

// Writes exactly 2 * length characters and no terminator, so output must have that much room. The
// high half comes first: 0xAF becomes "AF".
void hex_encode(char* output, const uint8_t* bytes, size_t length, bool lower) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  const char* digits = lower ? kLower : kUpper;
  for (size_t i = 0; i < length; ++i) {
    output[2 * i] = digits[bytes[i] >> 4];
    output[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
}

std::string base64_encode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 = 2 groups,
  // so 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte above 0x7f from being sign-extended over the bits of its neighbours.
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two give three and "=". For "Ma", v is 0x4D6100,
  // whose 6-bit groups 19, 22 and 4 make "TWE=".
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The parts are hashed back to back, so {"ab", "c"} gives the same digest as {"abc"}. Success
// gives 32 characters; an empty string means that OpenSSL reported a failure.
std::string md5_hex(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return {};
  }
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) {
    return {};
  }
  std::string out(digest_len * 2, '0');
  hex_encode(out.data(), digest, digest_len, true);
  return out;
}

namespace {

// Reads exactly `count` digits at `at`; advances past them.
bool take_digits(std::string_view text, size_t& at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  out = value;
  return true;
}

// substr throws if at lies beyond the end, so callers must keep at within the text. Too short a
// remainder simply compares unequal.
bool take_text(std::string_view text, size_t& at, std::string_view want) {
  if (text.substr(at, want.size()) != want) return false;
  at += want.size();
  return true;
}

// Case matters: "Nov" matches at offset 30 of the table and gives 11, while "nov" fails.
bool take_month(std::string_view text, size_t& at, int& month) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (at + 3 > text.size()) return false;
  for (int m = 0; m < 12; ++m) {
    if (std::memcmp(text.data() + at, kMonths + 3 * m, 3) == 0) {
      month = m + 1;
      at += 3;
      return true;
    }
  }
  return false;
}

// "HH:MM:SS".
bool take_time(std::string_view text, size_t& at, int& hour, int& minute, int& second) {
  return take_digits(text, at, 2, hour) && take_text(text, at, ":") && take_digits(text, at, 2, minute) &&
         take_text(text, at, ":") && take_digits(text, at, 2, second);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 306 for January.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468,
  // so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int current_year() {
  const int64_t days =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
      86400;
  int year = 1970;
  while (days_from_civil(year + 1, 1, 1) <= days) ++year;
  return year;
}

}  // namespace

// Accepts the three date forms of HTTP and writes seconds only on success. The day name is skipped
// without being compared with the date.
bool parse_http_date(std::string_view text, int64_t& seconds) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The first comma or space tells the forms apart: a comma at 3 (Sun,), a comma further on
  // (Sunday,) or a space at 3 (Sun Nov). A space anywhere else leaves ok false.
  size_t at = text.find_first_of(", ");
  if (at == std::string_view::npos || at < 3) return false;
  bool ok = false;
  if (text[at] == ',' && at == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    at += 1;
    ok = take_text(text, at, " ") && take_digits(text, at, 2, day) && take_text(text, at, " ") &&
         take_month(text, at, month) && take_text(text, at, " ") && take_digits(text, at, 4, year) &&
         take_text(text, at, " ") && take_time(text, at, hour, minute, second) && take_text(text, at, " GMT");
  } else if (text[at] == ',') {
    // rfc850-date: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year that would lie more than 50
    // years ahead of this clock's year is the latest past one with those digits.
    at += 1;
    ok = take_text(text, at, " ") && take_digits(text, at, 2, day) && take_text(text, at, "-") &&
         take_month(text, at, month) && take_text(text, at, "-") && take_digits(text, at, 2, year) &&
         take_text(text, at, " ") && take_time(text, at, hour, minute, second) && take_text(text, at, " GMT");
    const int now = current_year();
    // With a clock in 2024, 94 becomes 2094, which is past 2074 and so turns into 1994, while 60
    // stays 2060.
    year += now - now % 100;
    if (year > now + 50) year -= 100;
  } else if (at == 3) {
    // asctime-date: "Sun Nov  6 08:49:37 1994".
    at += 1;
    ok = take_month(text, at, month) && take_text(text, at, " ");
    // This form pads a one-digit day with a space, so a second space means that a single digit
    // follows.
    if (ok && at < text.size() && text[at] == ' ') {
      ++at;
      ok = take_digits(text, at, 1, day);
    } else {
      ok = ok && take_digits(text, at, 2, day);
    }
    ok = ok && take_text(text, at, " ") && take_time(text, at, hour, minute, second) && take_text(text, at, " ") &&
         take_digits(text, at, 4, year);
  }
  // Must come before the table lookup below: only a successful parse guarantees a month of 1..12,
  // and month - 1 would otherwise be -1.
  if (!ok || at != text.size()) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days_in_month = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  // A leap second (60) is a time HTTP can name.
  if (day < 1 || day > days_in_month || hour > 23 || minute > 59 || second > 60) return false;
  // The example date above, 6 Nov 1994 08:49:37, is day 9075 and gives 784111777. A second of 60
  // counts as the first second of the next minute.
  seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace streamcache
