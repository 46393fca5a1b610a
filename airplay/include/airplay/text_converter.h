#pragma once

// Character sets for XML documents, whose text is always UTF-8: code pages by name, conversion
// between UTF-8, UTF-16, UTF-32 (natively) and anything else (through glibc iconv), and the encoding
// a text declares.
//
// An encoding name reaches iconv only through the code-page table: a name the table does not know
// converts nothing, whatever a document declares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace airplay {

inline constexpr int kCodePageLocal = 0;      // the locale's codeset ("ANSI" in records)
inline constexpr int kCodePageUnknown = -1;
inline constexpr int kCodePageUtf8 = 65001;
inline constexpr int kCodePageUtf16 = 1200;   // machine byte order
inline constexpr int kCodePageUtf32 = 65005;  // machine byte order

int encodingCodePage(std::string_view name);
// The name handed to iconv for an encoding name; empty when the name is unknown.
std::string iconvEncodingName(std::string_view name);
bool canConvert(std::string_view toName, std::string_view fromName);
// The encoding named by an XML declaration or an HTML meta element; empty when none.
std::string declaredEncoding(std::string_view text);

// One conversion. Invalid input becomes '?' and the conversion goes on:
// - UTF-8: a byte that cannot start a character, and the longest start of a character that breaks
//   off (overlong forms, surrogates and values above U+10FFFF included), each give one '?';
// - UTF-16: a surrogate without its partner gives '?' and the next unit is read on its own;
// - UTF-32: surrogates and values above U+10FFFF give '?';
// - other encodings: one '?' per input unit iconv refuses.
class TextConverter {
 public:
  std::string toEncoding;
  std::string fromEncoding;
  const void* source = nullptr;
  std::size_t sourceLength = 0;  // units of the from-encoding (bytes, 16-bit or 32-bit units)
  std::size_t resultLength = 0;  // room in units of the to-encoding; units written on return
  std::size_t lossyCount = 0;    // irreversible conversions iconv reported

  // Converts into `output`, or only counts when it is null. A full output stops the conversion.
  std::size_t convert(void* output, std::optional<std::string_view> toName = std::nullopt);

  // Units of an encoding: 2 for UTF-16, 4 for UTF-32, 1 for every other.
  static std::size_t unitSize(std::string_view name);
};

// Conveniences over TextConverter for whole byte strings.
std::string convertText(std::string_view bytes, std::string_view toName, std::string_view fromName,
                        std::size_t* lossy = nullptr);

}  // namespace airplay
