#pragma once

// Byte classes and small helpers shared by the reader, the writer and the converters.
#include <cstddef>
#include <string>
#include <string_view>

namespace airplay {

inline constexpr std::size_t npos = std::string_view::npos;

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal but for the case of ASCII letters.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

inline bool isXmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a name token (and stand alone as a token of their own).
inline bool isXmlTokenDelimiter(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '!': case '"': case '\'': case '/':
    case ';': case '<': case '=': case '>': case '?': case '\\':
      return true;
    default:
      return false;
  }
}

// The name token at `pos` (white space skipped) up to `end`; `pos` moves past it.
std::string_view xmlNameToken(std::string_view text, std::size_t& pos, std::size_t end);

void appendUtf8(std::string& out, unsigned codePoint);

}  // namespace airplay

#include <cstdint>
#include <optional>

namespace airplay {

// Decodes one UTF-8 character of at most `n` bytes; nullopt when it is invalid, with `length` the
// bytes of its invalid start (at least 1).
std::optional<std::uint32_t> decodeUtf8(const unsigned char* p, std::size_t n, std::size_t& length);

}  // namespace airplay
