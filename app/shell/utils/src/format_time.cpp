/*
 * Reads and writes dates by a small pattern language. Both directions first cut the format into
 * the same tokens, then walk them in order: reading consumes the text token by token, writing
 * appends to the output. Calendar fields are converted in the device's time zone by mktime and
 * localtime_r.
 */
#include "app/utils/format_time.h"

#include <cmath>
#include <ctime>
#include <vector>

namespace {

// One element of a date format: a run of one pattern letter, or literal text.
struct Token {
  char letter = 0;  // 0 for literal text
  // Length of the run, which sets the digits read for a year and the padding when writing.
  size_t count = 0;
  std::string literal;
};

bool is_field_letter(char c) {
  return c == 'y' || c == 'M' || c == 'd' || c == 'H' || c == 'm' || c == 's';
}

// For "yyyy-MM" this gives y with count 4, the literal "-", and M with count 2.
std::vector<Token> tokenize(std::string_view format) {
  std::vector<Token> out;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c == '\'') {
      size_t end = format.find('\'', i + 1);
      // A quote left open makes the rest of the format literal.
      if (end == std::string_view::npos) end = format.size();
      Token lit;
      if (end == i + 1) {
        lit.literal.push_back('\'');  // '' is a quote
      } else {
        lit.literal.append(format.data() + i + 1, end - i - 1);
      }
      out.push_back(std::move(lit));
      i = end + 1;
    } else if (is_field_letter(c)) {
      size_t j = i;
      while (j < format.size() && format[j] == c) ++j;
      out.push_back(Token{c, j - i, {}});
      i = j;
    } else {
      out.push_back(Token{0, 0, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

}  // namespace

namespace formatTime {

std::optional<platform::Date> dateFromString(std::string_view text, std::string_view format) {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  size_t pos = 0;
  for (const Token& t : tokenize(format)) {
    if (!t.letter) {
      // `pos` moves only past characters already matched, so it never exceeds the text's size and
      // substr cannot throw.
      if (text.substr(pos, t.literal.size()) != t.literal) return std::nullopt;
      pos += t.literal.size();
      continue;
    }
    // A run of two or more letters fixes the width for years; other fields take one or two digits
    // (four for a year written with "y" or "yyyy").
    size_t max_digits = t.letter == 'y' ? (t.count == 2 ? 2 : 4) : 2;
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    // Every field needs at least one digit; a sign or space ends the match.
    if (pos == start) return std::nullopt;
    switch (t.letter) {
      // With "yy", 24 is read as 2024.
      case 'y': year = (t.count == 2) ? 2000 + value : value; break;
      case 'M': month = value; break;
      case 'd': day = value; break;
      case 'H': hour = value; break;
      case 'm': minute = value; break;
      case 's': second = value; break;
    }
  }
  // Text left over after the last token is a mismatch.
  if (pos != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value has mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime normalises 31 February into March; such a text does not match the format.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1)
    return std::nullopt;
  return platform::Date{static_cast<double>(t)};
}

}  // namespace formatTime

namespace FormatTime {

std::string stringFromDate(platform::Date date, std::string_view format) {
  // Floor, not a cast, so that times before 1970 round to the earlier second.
  std::time_t t = static_cast<std::time_t>(std::floor(date.seconds_since_1970));
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out;
  for (const Token& tok : tokenize(format)) {
    if (!tok.letter) {
      out += tok.literal;
      continue;
    }
    int value = 0;
    switch (tok.letter) {
      case 'y': value = tm.tm_year + 1900; break;
      case 'M': value = tm.tm_mon + 1; break;
      case 'd': value = tm.tm_mday; break;
      case 'H': value = tm.tm_hour; break;
      case 'm': value = tm.tm_min; break;
      case 's': value = tm.tm_sec; break;
    }
    if (tok.letter == 'y' && tok.count == 2) value %= 100;
    std::string digits = std::to_string(value);
    // The width is a minimum, never a cut: 3 is written "3" with M and "03" with MM, 11 is "11"
    // with either. Fields other than the year pad to two digits at most.
    size_t width = tok.letter == 'y' && tok.count != 2 ? tok.count : std::min<size_t>(tok.count, 2);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
  }
  return out;
}

}  // namespace FormatTime
