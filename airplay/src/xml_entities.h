/*
 * Declares the read-only table that pairs entity names with code points, together with its fixed
 * size.
 */
#pragma once

#include <cstddef>

namespace airplay {

struct XmlEntity {
  const char* name;
  // A Unicode number, not UTF-8 bytes: "euro" holds 8364, which takes three bytes in UTF-8.
  unsigned codePoint;
};

// Must equal the number of initializers in the table: if it is larger, the spare entries are
// zero-filled and have a null name.
inline constexpr std::size_t kXmlEntityCount = 253;
extern const XmlEntity kXmlEntities[kXmlEntityCount];

}  // namespace airplay
