#pragma once

// XML property lists, read with XmlDocument and written with its escaping: the receiver's event
// bodies on the AirPlay side and the app's stored list answers share this one codec.
//
// Reading is strict where the lenient XML reader is not: a document the reader had to repair, an
// unknown element, an integer or real that does not read whole, a key without value or a nesting
// deeper than kMaxPropertyListDepth gives no value at all, so damaged files never pass for data.
// Writing refuses what a property list cannot hold: text that is not UTF-8 or holds control
// characters XML 1.0 cannot carry, and reals that are not finite.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace airplay {

inline constexpr std::size_t kMaxPropertyListDepth = 64;

struct PlistValue {
  enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dict };

  Kind kind = Kind::String;
  std::string text;  // String; Date as its ISO 8601 text; Data as raw bytes
  std::int64_t integer = 0;
  // An integer above INT64_MAX: `integer` holds its bits. Property lists carry the whole unsigned
  // 64-bit range, so such a value is written and read back exactly.
  bool unsignedInteger = false;
  double real = 0;
  bool boolean = false;
  std::vector<PlistValue> array;
  std::vector<std::pair<std::string, PlistValue>> dict;  // in document order

  static PlistValue string(std::string s);
  static PlistValue integerValue(std::int64_t v);
  static PlistValue unsignedValue(std::uint64_t v);  // the signed form when it fits
  static PlistValue realValue(double v);
  static PlistValue booleanValue(bool v);
  static PlistValue data(std::string bytes);
  static PlistValue date(std::string iso8601);
  static PlistValue emptyArray();
  static PlistValue emptyDict();

  // The value of a dictionary key (the last one when a key repeats), or nullptr.
  const PlistValue* find(std::string_view key) const;
  bool operator==(const PlistValue&) const = default;
};

// True when the text is UTF-8 holding only characters XML 1.0 can carry (so a <string> or <key>
// can hold it).
bool isPropertyListText(std::string_view text);
// The text with every character XML 1.0 cannot carry (and every byte that is not UTF-8) left out.
std::string propertyListTextOnly(std::string_view text);

// The whole document: XML declaration, DOCTYPE and <plist version="1.0">. Nothing when a value
// cannot be written (see above).
std::optional<std::string> writePropertyList(const PlistValue& root);

// The value inside the document's <plist> element (a bare value element as the document's only
// element is accepted too). Nothing for anything damaged or unknown.
std::optional<PlistValue> readPropertyList(std::string_view xml);

}  // namespace airplay
