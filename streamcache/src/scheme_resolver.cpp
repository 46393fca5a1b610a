#include "streamcache/scheme_resolver.h"

#include <cstdint>

namespace streamcache {
namespace {

constexpr std::string_view kPrefix = "rwstream://";
// The prefix and one "url" item with a one-character value.
constexpr size_t kShortestAddress = 24;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass for a control character.
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

rws_scheme_resolver_t::rws_scheme_resolver_t(std::string_view text) : input_(trimmed(text)) { ok_ = parse(); }

// Items must follow each other with nothing between or after them. A failure part way keeps what
// was read so far, possibly including url_, so test ok() before using the url.
bool rws_scheme_resolver_t::parse() {
  const std::string_view s = input_;
  if (s.size() < kShortestAddress || s.substr(0, kPrefix.size()) != kPrefix) return false;
  size_t pos = kPrefix.size();
  bool url_seen = false;
  while (pos < s.size()) {
    if (s.compare(pos, 3, "[[:") != 0) return false;
    const size_t key_start = pos + 3;
    // The first '=' ends the key, so a value may itself contain '=', as a url with a query does.
    const size_t eq = s.find('=', key_start);
    if (eq == std::string_view::npos || eq == key_start) return false;
    if (eq + 1 >= s.size() || s[eq + 1] != '"') return false;
    const size_t value_start = eq + 2;
    // The first quote must start the closing mark, which means a value can't contain a quote.
    const size_t quote = s.find('"', value_start);
    if (quote == std::string_view::npos || s.compare(quote, 4, "\":]]") != 0) return false;
    std::string key(s.substr(key_start, eq - key_start));
    std::string value(s.substr(value_start, quote - value_start));
    if (key == "url") {
      // A second url makes the address ambiguous; control characters would end up in a request line.
      if (url_seen || value.empty()) {
        url_.clear();
        return false;
      }
      for (char c : value) {
        if (is_control(c)) return false;
      }
      url_seen = true;
      url_ = value;
    }
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
    pos = quote + 4;
  }
  return url_seen;
}

// The first item with the key decides: if its value is no int, a later duplicate isn't tried. out
// is written only on success.
bool rws_scheme_resolver_t::int_value(std::string_view key, int& out) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != key) continue;
    std::string_view v = values_[i];
    if (v.empty()) return false;
    bool negative = false;
    if (v.front() == '+' || v.front() == '-') {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    int64_t magnitude = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      magnitude = magnitude * 10 + (c - '0');
      // Checked after each digit, so a long run of digits can't overflow the 64-bit sum. The limit
      // is 2147483648 to let the magnitude of INT32_MIN through; without a minus sign that number
      // fails the range check below.
      if (magnitude > int64_t{INT32_MAX} + 1) return false;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int>(value);
    return true;
  }
  return false;
}

}  // namespace streamcache
