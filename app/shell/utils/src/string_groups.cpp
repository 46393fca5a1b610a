/*
 * Text helpers over UTF-8 strings: percent-escaping, trimming, time and size labels, regular
 * expressions, query strings, appending to files, emoji counting and input checks. Trimming,
 * matching and emoji counting go through unicode() into ICU's UTF-16, and text results come back
 * through utf8(); simpler edits walk the bytes directly. Patterns pass through compile(), whose
 * null result the callers turn into false or nullopt. Query building rests on percentEscape and
 * paramValueText, and clamped number parsing on leadingInt. No state is kept between calls, so the
 * functions can be called in any order.
 */
#include "app/utils/string_groups.h"

#include <unicode/regex.h>
#include <unicode/ubrk.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>

#include "app/utils/addition.h"
#include "platform/paths.h"

using apputils::OrderedJson;

namespace apputils {

// Works byte by byte, so a multi-byte character becomes one escape per byte: "é" is C3 A9 and
// gives "%C3%A9". ASCII letters and digits stay, plus the ASCII characters listed in keep; each
// caller passes its own list.
std::string percentEscape(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
// The value -1 marks a character that is no hex digit, which lets percentDecode test both digits
// before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Runs ICU's conversion with no target buffer, so nothing is written and just the status counts.
// Good non-empty text ends in U_BUFFER_OVERFLOW_ERROR because the capacity is 0, which is why that
// error counts as success here; malformed input gives a different error.
bool isUtf8(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

// All or nothing: one broken escape, or a result that is not UTF-8, gives nullopt instead of
// partly decoded text. A "+" is left as it is, so form-style input needs it replaced beforehand.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" fails, while "%41" passes and yields 4 * 16 + 1 =
    // 65, "A".
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  // Well-formed escapes can still spell bad bytes, such as "%FF", so the check has to run on the
  // decoded result.
  if (!isUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace apputils

namespace {

// ICU puts U+FFFD in place of malformed bytes, so this conversion has no failure to report.
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Returns null for a pattern ICU cannot parse. Callers must test for that before asking for a
// matcher.
std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(unicode(pattern), flags, pe, status));
  if (U_FAILURE(status)) return nullptr;
  return p;
}

// The match must cover the entire text, even when the pattern carries no anchors of its own. A
// pattern that does not compile counts as no match.
bool wholeMatch(std::string_view text, const char* pattern) {
  auto p = compile(pattern, 0);
  if (!p) return false;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string instead of copying it, so it needs a named variable that
  // outlives the matcher. The same holds wherever a matcher is made below.
  const icu::UnicodeString u = unicode(text);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, status));
  return U_SUCCESS(status) && m->matches(status) && U_SUCCESS(status);
}

// Leading digits (with an optional sign), 0 when none, clamped to 32 bits.
int32_t leadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  bool negative = false;
  // At most one sign is consumed; "-+5" therefore has no digits at the reading position and gives
  // 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Pins the value at 2147483648 once it passes the 32-bit maximum, so further digits cannot
    // overflow the 64-bit product. That number is one above INT32_MAX because its negative is
    // exactly INT32_MIN; the clamp at the end brings the positive case down by one.
    if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  v = negative ? -v : v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The backend's Base64 reading of a video id: the length must be a multiple of 4, trailing "="
// shorten the result, and another character outside the alphabet reads as "A". Nothing for text
// outside ASCII.
std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
  };
  // Counts the "=" at the end before decoding. Inside the loop they read as 0 like other unknown
  // characters, and the bytes they produced are cut off afterwards.
  size_t padding = 0;
  while (padding < s.size() && s[s.size() - 1 - padding] == '=') ++padding;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    // Four characters of 6 bits fill 24 bits, which are then written as three bytes, highest
    // first. "MQ==" gives 0x31 0x00 0x00, and removing two padding bytes leaves "1".
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (static_cast<unsigned char>(s[i + k]) >= 0x80) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(value(s[i + k]));
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  // The min keeps the size from wrapping below zero: "====" decodes to three bytes but has four
  // padding characters.
  out.resize(out.size() - std::min(out.size(), padding));
  return out;
}

// Strings are taken without JSON quotes and null becomes empty text. Other values use their JSON
// form, so 5 gives "5" and true gives "true".
std::string paramValueText(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

// ---- Addition ------------------------------------------------------------------------------------

namespace Addition {

// Eight digits is a minimum width, not a limit: 255 gives "000000FF", while -1 is read as unsigned
// and gives sixteen "F".
std::string hexWithNumber(int64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08" PRIX64, static_cast<uint64_t>(number));
  return buf;
}

std::string escape(std::string_view text) { return apputils::percentEscape(text, "-_.~"); }

std::optional<std::string> unescape(std::string_view text) { return apputils::percentDecode(text); }

// Escapes both names and values. Without a dictionary, or with JSON that is no object, the text
// comes back unchanged.
std::string toQueryString(std::string_view text, const OrderedJson* dictionary) {
  std::string out(text);
  if (!dictionary || !dictionary->is_object()) return out;
  for (auto it = dictionary->begin(); it != dictionary->end(); ++it) {
    // Looked up again for each pair: the first one adds "?" when the text has none, and later ones
    // then find it and add "&". "h/p" with a = 1 and b = "x y" becomes "h/p?a=1&b=x%20y".
    out += out.find('?') == std::string::npos ? "?" : "&";
    out += escape(it.key()) + "=" + escape(paramValueText(it.value()));
  }
  return out;
}

// Strips Unicode white space from both ends, not just ASCII blanks. The range [b, e) moves by
// whole code points so that a surrogate pair is never split; text made of white space alone ends
// with b == e and gives an empty string.
std::string trim(std::string_view text) {
  icu::UnicodeString u = unicode(text);
  int32_t b = 0, e = u.length();
  while (b < e && u_isUWhiteSpace(u.char32At(b))) b = u.moveIndex32(b, 1);
  while (e > b) {
    const int32_t prev = u.moveIndex32(e, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    e = prev;
  }
  return utf8(u.tempSubStringBetween(b, e));
}

// The length in bytes the text would have in GB18030, found by a conversion without a target.
// ASCII takes one byte and common Chinese characters two, so "a中" gives 3.
int64_t count(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_convert("GB18030", "UTF-8", nullptr, 0, text.data(), static_cast<int32_t>(text.size()), &status);
  // The overflow status is the normal outcome of measuring with capacity 0; other failures count
  // as length 0.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return 0;
  return n;
}

// Drops each CR LF pair without putting anything in its place: "a\r\nb" becomes "ab". A CR or LF
// standing alone is kept.
std::string replaceNewLineWithBlank(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Double quotes are removed, so the text gets shorter. The single-quote variant below writes a
// space for each one and keeps the length.
std::string replaceQuoteWithBlank(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

std::string replaceSingleQuoteWithBlank(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\'') c = ' ';
  return out;
}

// The input is a decimal byte count in text form, and text without leading digits counts as 0. The
// unit changes only above 1024 M: 1073741824 bytes print as "1024.0M" and 1610612736 as "1.50G".
std::string longLongSizeToString(std::string_view text) {
  const long long bytes = std::strtoll(std::string(text).c_str(), nullptr, 10);
  const float m = static_cast<float>(bytes) / 1048576.0f;
  char buf[64];
  if (m > 1024) std::snprintf(buf, sizeof buf, "%.2fG", static_cast<double>(m / 1024));
  else std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(m));
  return buf;
}

// Takes off an optional "X" or "id_" prefix in either case, decodes the rest as Base64 and
// requires the decoded text to start with a number of at least 4. "XNDU2" leaves "NDU2", which
// decodes to "456" and passes.
bool isVideoID(std::string_view text) {
  auto p = compile("^(X|id_)?(\\w+)$", UREGEX_CASE_INSENSITIVE);
  if (!p) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString u = unicode(text);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, status));
  if (U_FAILURE(status) || !m->matches(status)) return false;
  const std::string digits = utf8(m->group(2, status));
  if (U_FAILURE(status)) return false;
  auto bytes = base64Decode(digits);
  if (!bytes) return false;
  return leadingInt(*bytes) >= 4;
}

bool isContainSpace(std::string_view text) { return text.find(' ') != std::string_view::npos; }

}  // namespace Addition

// ---- times and sizes -----------------------------------------------------------------------------

namespace FormatTime {

// Below one hour the hours field is left out: 3599 gives "59:59" and 3661 gives "01:01:01". Hours
// do not wrap into days, so 360000 gives "100:00:00".
std::string stringTimeFormatWithSeconds(int64_t s) {
  char buf[64];
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60),
                  static_cast<int>(s % 60));
  return buf;
}

// Same split as the colon form, with Chinese unit words between the numbers: 65 gives "01分05秒".
std::string noColonstringTimeFormatWithSeconds(int64_t s) {
  char buf[96];
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%02d分%02d秒", static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%02d小时%02d分%02d秒", static_cast<int>(s / 3600),
                  static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60));
  return buf;
}

// Turns "mm:ss" or "hh:mm:ss" back into a count of seconds: "01:02:03" gives 3600 + 120 + 3 =
// "3723". Text without a colon is returned unchanged, and more than three parts give "0".
std::string formatTotalTime(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    const size_t c = text.find(':', pos);
    // The last piece is stored before the loop ends, so there is at least one part. Empty pieces
    // are kept and read as 0, which makes ":30" give "30".
    parts.push_back(text.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  // 64-bit arithmetic: the parts are 32-bit each, their weighted sum need not be.
  if (parts.size() < 2) return std::string(text);
  if (parts.size() == 2) return std::to_string(int64_t{leadingInt(parts[0])} * 60 + leadingInt(parts[1]));
  if (parts.size() == 3)
    return std::to_string(int64_t{leadingInt(parts[0])} * 3600 + int64_t{leadingInt(parts[1])} * 60 +
                          leadingInt(parts[2]));
  return "0";
}

}  // namespace FormatTime

namespace Size {

// Like Addition::longLongSizeToString, but from a number and with a space before the unit. Sizes
// up to 0.1 M show as "0.0 M": 73400 bytes are about 0.07 M, which plain rounding would print as
// 0.1.
std::string getSpacestringWithSize(int64_t n) {
  char buf[64];
  if (n == 0) return "0.0 M";
  const float m = static_cast<float>(n) / 1048576.0f;
  if (m > 1024) std::snprintf(buf, sizeof buf, "%.2f G", static_cast<double>(m / 1024));
  else std::snprintf(buf, sizeof buf, "%.1f M", m > 0.1f ? static_cast<double>(m) : 0.0);
  return buf;
}

}  // namespace Size

// ---- regular expressions -------------------------------------------------------------------------

namespace RegexExpression {

// Searches for a match anywhere in the text, ignoring case; wholeMatch, by contrast, needs the
// full text to fit.
bool isMatchedByRegex(std::string_view text, std::string_view pattern) {
  auto p = compile(pattern, UREGEX_CASE_INSENSITIVE);
  if (!p) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString u = unicode(text);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, status));
  return U_SUCCESS(status) && m->find(status) && U_SUCCESS(status);
}

// Returns the first match as a whole, not a capture group. A pattern that matches the empty string
// gives "" rather than nullopt, so callers can tell the two apart.
std::optional<std::string> stringByMatching(std::string_view text, std::string_view pattern) {
  auto p = compile(pattern, UREGEX_CASE_INSENSITIVE);
  if (!p) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString u = unicode(text);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, status));
  if (U_FAILURE(status) || !m->find(status)) return std::nullopt;
  auto g = m->group(status);
  if (U_FAILURE(status)) return std::nullopt;
  return utf8(g);
}

// Replaces every match and returns the text unchanged when there is none. ICU reads "$1" in the
// replacement as a capture group and a backslash as an escape; a reference to a group the pattern
// lacks ends in nullopt.
std::optional<std::string> stringByReplacingOccurrencesOfRegex(std::string_view text, std::string_view pattern,
                                                               std::string_view replacement) {
  auto p = compile(pattern, UREGEX_CASE_INSENSITIVE);
  if (!p) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString u = unicode(text);
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, status));
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString out = m->replaceAll(unicode(replacement), status);
  if (U_FAILURE(status)) return std::nullopt;
  return utf8(out);
}

}  // namespace RegexExpression

// ---- parameters, files, binary -------------------------------------------------------------------

namespace URLHandler {

// Names are written as given and only values are escaped, with "*", "[" and "]" kept and "~"
// escaped, unlike Addition::toQueryString.
std::string stringByAppendingParams(std::string_view text, const OrderedJson& params) {
  std::string out(text);
  // The separator is written before the params are examined, so an empty object still leaves a
  // trailing "?" or "&".
  out += out.find('?') == std::string::npos ? "?" : "&";
  if (!params.is_object()) return out;
  bool first = true;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!first) out += "&";
    first = false;
    out += it.key() + "=" + apputils::percentEscape(paramValueText(it.value()), "-_.*[]");
  }
  return out;
}

// Names and values stay percent-encoded. A repeated name keeps its last value, and a piece without
// "=" is dropped.
OrderedJson transQueryToDictionary(std::string_view text) {
  OrderedJson out = OrderedJson::object();
  const size_t q = text.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = text.substr(q + 1);
  // Only the part up to a second "?" counts, as a split at "?" takes the second piece.
  if (const size_t q2 = rest.find('?'); q2 != std::string_view::npos) rest = rest.substr(0, q2);
  size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop; pos == size is still a valid start
  // and yields an empty piece.
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string_view::npos) amp = rest.size();
    const std::string_view piece = rest.substr(pos, amp - pos);
    // Splits at the first "=", so "a=b=c" stores "b=c" under "a".
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

}  // namespace URLHandler

namespace FileIO {

// Converts the text fully before touching the disk, so a bad encoding leaves the file as it was.
// An existing file gets a line break and then the text; a new one is created in one step without a
// leading break. The error pointer may be null.
bool writeToEndOfFile(std::string_view text, const std::string& path, const std::string& encoding,
                      std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Two passes: the first measures the output, the second fills a buffer of just that size. There
  // is no room for a terminator, hence the accepted warning.
  auto convert = [&](std::string_view s, std::string* out) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_convert(encoding.c_str(), "UTF-8", nullptr, 0, s.data(), static_cast<int32_t>(s.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    out->assign(static_cast<size_t>(n), '\0');
    // ICU functions return at once when handed a failed status, so the overflow left by the
    // measuring pass must be cleared.
    status = U_ZERO_ERROR;
    ucnv_convert(encoding.c_str(), "UTF-8", out->data(), n, s.data(), static_cast<int32_t>(s.size()), &status);
    return U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
  };
  // Checked up front because ICU's converters by default substitute malformed input instead of
  // failing.
  if (!apputils::isUtf8(text)) return fail("the text is not UTF-8");
  std::string body;
  if (!convert(text, &body)) return fail("the text cannot be written as " + encoding);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    std::string crlf;
    // The line break goes through the same conversion as the text: in UTF-16LE it takes four
    // bytes, and two raw bytes would not form it.
    if (!convert("\r\n", &crlf)) return fail("line breaks cannot be written as " + encoding);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return fail("cannot open " + path);
    out.write(crlf.data(), static_cast<std::streamsize>(crlf.size()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Pushes buffered bytes out so that a failed write shows in the stream state before success is
    // reported.
    out.flush();
    if (!out) return fail("cannot write " + path);
    return true;
  }
  std::string why;
  if (!platform::write_file_atomically(path, body, 0644, &why)) return fail(why);
  return true;
}

}  // namespace FileIO

namespace HexConversion {

// Only the integer part is used: "5.9" gives "101". A negative number is shown as its 32-bit two's
// complement, so "-1" gives 32 ones.
std::optional<std::string> decimalTOBinary(const std::optional<std::string>& number) {
  if (!number) return std::nullopt;
  const float f = std::strtof(number->c_str(), nullptr);
  // Written as a negated comparison so that NaN is refused along with values above 65534.
  if (!(f <= 65534.0f)) return std::nullopt;
  int32_t v = leadingInt(*number);
  // Zero needs its own answer, since the loop below would produce an empty string for it.
  if (v == 0) return "0";
  uint32_t u = static_cast<uint32_t>(v);
  std::string out;
  while (u) {
    out.insert(out.begin(), static_cast<char>('0' + (u & 1)));
    u >>= 1;
  }
  return out;
}

}  // namespace HexConversion

// ---- Common ------------------------------------------------------------------------------------

namespace Common {

namespace {

// Judges one grapheme cluster, the UTF-16 range [start, end), by its leading character. Joined
// emoji sequences form one cluster and so are judged once.
bool emojiCluster(const icu::UnicodeString& u, int32_t start, int32_t end) {
  const int32_t n = end - start;
  const UChar first = u.charAt(start);
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (n < 2) return false;
    const UChar second = u.charAt(start + 1);
    if (second < 0xDC00 || second > 0xDFFF) return false;
    // Joins the surrogate pair into a code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, which lies in the accepted range.
    const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00);
    return cp >= 0x1D000 && cp <= 0x1F77F;
  }
  // A longer cluster that starts with an ordinary unit counts only as a keycap, such as "1"
  // followed directly by U+20E3. The ranges below therefore apply to single-unit clusters.
  if (n >= 2) return u.charAt(start + 1) == 0x20E3;
  const UChar c = first;
  return (c >= 0x2100 && c <= 0x27FF) || (c >= 0x2B05 && c <= 0x2B07) || (c >= 0x2934 && c <= 0x2935) ||
         (c >= 0x3297 && c <= 0x3299) || c == 0x00A9 || c == 0x00AE || c == 0x2B1B || c == 0x2B1C ||
         c == 0x2B50 || c == 0x2B55 || c == 0x303D || c == 0x3030;
}

int32_t emojiClusters(std::string_view text, bool stopAtFirst) {
  const icu::UnicodeString u = unicode(text);
  UErrorCode status = U_ZERO_ERROR;
  // The iterator reads the string's own buffer, so u has to stay unchanged until ubrk_close.
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "en", u.getBuffer(), u.length(), &status);
  if (U_FAILURE(status)) return 0;
  int32_t count = 0;
  int32_t start = ubrk_first(it);
  for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
    if (emojiCluster(u, start, end)) {
      ++count;
      // Leaves the loop instead of returning, so that the iterator is still closed.
      if (stopAtFirst) break;
    }
  }
  ubrk_close(it);
  return count;
}

}  // namespace

bool stringContainsEmoji(std::string_view text) { return emojiClusters(text, true) > 0; }
int32_t stringContainsEmojiCount(std::string_view text) { return emojiClusters(text, false); }
std::string md5Encryption(std::string_view text) { return Addition::md5Digest(text); }

// Removes literal spaces from the finished text. Spaces in values are already "%20" by then and
// survive: "h/a b" with k = "x y" gives "h/ab?k=x%20y".
std::string stringByAppendingParams(std::string_view text, const OrderedJson& params) {
  std::string s = URLHandler::stringByAppendingParams(text, params);
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Needs at least two characters. The first must be a letter or an ideograph in the given range;
// digits are allowed from the second on.
bool standardText(std::string_view text) { return wholeMatch(text, "[a-zA-Z\\u4e00-\\u9fa5][a-zA-Z0-9\\u4e00-\\u9fa5]+"); }

// Counts the non-zero bytes of the UTF-16 units, so ASCII adds 1 and most ideographs 2: "a中" is
// 0061 4E2D and gives 3. A unit with a zero half, such as U+4E00, adds 1.
uint64_t wordCount(std::string_view text) {
  const icu::UnicodeString u = unicode(text);
  uint64_t n = 0;
  for (int32_t i = 0; i < u.length(); ++i) {
    const UChar c = u.charAt(i);
    n += (c & 0xFF) != 0;
    n += (c >> 8) != 0;
  }
  return n;
}

}  // namespace Common

namespace Regular {

// One matching pattern is enough, and each of them requires eleven digits. The patterns overlap,
// but a number starting with 170 passes only through the last one.
bool validateMobile(const std::optional<std::string>& text) {
  if (!text) return false;
  for (const char* p : {"^1(3[0-9]|5[0-35-9]|8[025-9])\\d{8}$", "^1(34[0-8]|(3[5-9]|5[017-9]|8[278])\\d)\\d{7}$",
                        "^1(3[0-2]|5[256]|8[56])\\d{8}$", "^1((33|53|8[09])[0-9]|349)\\d{7}$", "^1(7[0-9])\\d{8}$"})
    if (wholeMatch(*text, p)) return true;
  return false;
}

bool validateSixNumber(const std::optional<std::string>& text) { return text && wholeMatch(*text, "^\\d{6}$"); }

// A letter followed by 5 to 15 word characters makes a total length of 6 to 16. Absent text is
// refused, as in the two checks above.
bool validatePassword(const std::optional<std::string>& text) {
  return text && wholeMatch(*text, "^[a-zA-Z]\\w{5,15}$");
}

}  // namespace Regular
