/*
 * Formats log messages, masks secrets in the URLs they contain, and writes each line to stdout and
 * to an optional sink. The printf-style calls build the whole text with vformat and hand it to
 * log_line, where redaction and output happen. One mutex guards the sink, the stdout switch and
 * the writes, so lines from several threads do not mix. log_escape stands apart from this path:
 * log_line does not call it.
 */
#include "platform/log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

// Never destroyed: detached threads (downloads, lookups) may log while the process exits, after
// static destruction.
std::mutex& sink_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
LogSink& sink() {
  static LogSink* s = new LogSink;
  return *s;
}
bool g_stdout = true;

constexpr std::array<std::string_view, 17> kSecretKeys = {
    "ep",  "token",  "sid", "did", "oip", "sign", "signature", "password", "passwd", "pwd",
    "secret", "key", "access_token", "openid", "_s_", "guid", "code"};

// Compares the whole name without regard to ASCII case: "Token" matches, "my_token" does not. That
// is why "access_token" has an entry of its own.
bool is_secret_key(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), lower) != kSecretKeys.end();
}

bool is_url_end(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '\0';
}

// Redacts one URL (scheme://... up to the first white space or quote).
std::string redact_one(std::string_view url) {
  std::string out;
  // Cannot fail here: redact_urls passes only slices that contain "://".
  size_t scheme_end = url.find("://");
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  out.append(url.substr(0, auth_start));
  // The last '@' ends the user info, so in "u:p@x@host" all of "u:p@x" is replaced, not just the
  // part before the first '@'.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.append("***@");
    out.append(authority.substr(at + 1));
  } else {
    out.append(authority);
  }
  // Path and query: redact secret values in every key=value pair after '?', and after '&' anywhere.
  std::string_view rest = url.substr(auth_end);
  size_t q = rest.find_first_of("?&");
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q));
  rest = rest.substr(q);
  // Each round takes one separator and the pair after it: "?sid=5&x=1" gives "?sid=***", then
  // "&x=1".
  while (!rest.empty()) {
    char sep = rest[0];
    out.push_back(sep);
    rest.remove_prefix(1);
    size_t end = rest.find_first_of("&#");
    std::string_view pair = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_key(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    // What is left is empty or starts with '&' or '#'; an '&' becomes the separator of the next
    // round.
    rest.remove_prefix(pair.size());
    if (!rest.empty() && rest[0] == '#') {
      out.append(rest);
      break;
    }
  }
  return out;
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    size_t start = mark;
    // Walks back over the characters a scheme may have, but not past pos, so text already copied
    // is not taken twice.
    while (start > pos && (std::isalnum(static_cast<unsigned char>(text[start - 1])) ||
                           text[start - 1] == '+' || text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    size_t end = mark + 3;
    while (end < text.size() && !is_url_end(text[end])) ++end;
    out.append(text.substr(pos, start - pos));
    if (start == mark) {
      out.append(text.substr(mark, end - mark));
    } else {
      out.append(redact_one(text.substr(start, end - start)));
    }
    // end is at least three past mark, so every round moves forward and the loop ends.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// The length of the UTF-8 character at the start of `s` (1 to 4), or 0 when none starts there
// (a stray or overlong byte, a surrogate, past U+10FFFF, or cut short).
size_t utf8_length(std::string_view s, uint32_t* code) {
  // Reads s[0] without a check, so `s` must not be empty; the loop in log_escape sees to that.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t v = 0, least = 0;
  if (c < 0x80) {
    *code = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, v = c & 0x1f, least = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, v = c & 0x0f, least = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, v = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    v = (v << 6) | (b(i) & 0x3f);
  }
  // The bytes c0 80 decode to 0, below the least of 0x80 for two bytes, so the overlong form is
  // refused.
  if (v < least || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *code = v;
  return n;
}

// Control characters and the line separators U+2028 and U+2029 are escaped, so logged text cannot
// break its line.
bool shown_as_is(uint32_t code) {
  return code >= 0x20 && code != 0x7f && !(code >= 0x80 && code <= 0x9f) && code != 0x2028 && code != 0x2029;
}

}  // namespace

// maxBytes limits the input, not the result: an escaped byte takes four characters, and "..." is
// added after a cut.
std::string log_escape(std::string_view text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = text.size() > maxBytes;
  // The cut may split a character; its remaining bytes then start no whole character and come out
  // as \x escapes.
  if (cut) text = text.substr(0, maxBytes);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    uint32_t code = 0;
    size_t n = utf8_length(text, &code);
    if (n > 0 && shown_as_is(code)) {
      // A backslash is doubled so that a literal "\x0a" in the text differs from an escaped
      // newline.
      if (code == '\\') out += '\\';
      out.append(text.substr(0, n));
    } else {
      if (n == 0) n = 1;  // a byte that starts no character goes alone
      for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    text.remove_prefix(n);
  }
  if (cut) out += "...";
  return out;
}

std::string vformat(const char* fmt, va_list ap) {
  // The first pass uses up the copy, which leaves `ap` unread for the second.
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 511 characters still fit in the buffer, 512 need the larger
  // string.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void log_line(std::string_view text) {
  std::string line = redact_urls(text);
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (g_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // The sink runs with the mutex held, so it must not log or call set_log_sink itself: the mutex
  // is not recursive.
  if (sink()) sink()(line);
}

void log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = "quvix:" + vformat(fmt, ap);
  va_end(ap);
  log_line(s);
}

void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = "quvix_err:" + vformat(fmt, ap);
  va_end(ap);
  log_line(s);
}

void log_plain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  log_line(s);
}

// Waits for a line being written, so the old sink is not called after this returns. An empty sink
// turns that output off.
void set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

void set_log_to_stdout(bool on) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  g_stdout = on;
}

}  // namespace platform
