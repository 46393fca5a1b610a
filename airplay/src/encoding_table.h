/*
 * Declares constant tables pairing encoding names with code page numbers; the second has an open
 * bound, hence its separate count.
 */
#pragma once

#include <cstddef>

namespace airplay {

struct EncodingName {
  const char* name;  // lower case
  int codePage;
};
inline constexpr std::size_t kEncodingNameCount = 365;
extern const EncodingName kEncodingNames[kEncodingNameCount];

struct GlibcName {
  int codePage;
  const char* name;
};
extern const GlibcName kGlibcNames[];
extern const std::size_t kGlibcNameCount;

}  // namespace airplay
