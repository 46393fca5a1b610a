// Base64 with the standard alphabet and "=" padding, with the decoding rules the play answer relies
// on: the length must be a multiple of 4, any number of trailing "=" shorten the result, and a
// character outside the alphabet (a "=" inside the text, a line break, a space) counts as "A"
// rather than failing the decode. This differs from OpenSSL's decoder on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace appservices {
// Raw bytes; std::string keeps them with their length, NUL bytes included.
using Bytes = std::string;
}  // namespace appservices

class Base64 {
 public:
  // Builds the decoding table. Runs on first use; calling it again rebuilds the same table.
  static void initialize();

  static std::string encode(const void* bytes, size_t length);
  static std::string encode(std::string_view bytes);
  // The same text appended to `out` (a buffer used again makes no allocation of its own).
  static void appendEncoded(std::string& out, const void* bytes, size_t length);

  // Nothing when `chars` is null or `length` is not a multiple of 4.
  static std::optional<appservices::Bytes> decode(const char* chars, size_t length);
  // Nothing for the absent text and for a text with a character outside ASCII.
  static std::optional<appservices::Bytes> decode(const std::optional<std::string>& text);
  // The same of a text at hand, read where it lies (a std::string handed to the one above is
  // copied first: megabytes, for a play answer).
  static std::optional<appservices::Bytes> decodeText(std::string_view text);
  // The same, the bytes written over the text (they are fewer): no second buffer of megabytes.
  // False, and `text` left unspecified, when it does not decode.
  static bool decodeInPlace(std::string& text);
};
