// The cache key of a media URL: the text after "fileid/" (marker matched in any letter case), up to
// '/', '?', the end or 255 characters. Streams of one file share their stored blocks under it.
#pragma once

#include <string>
#include <string_view>

namespace streamcache {

inline constexpr size_t kCacheKeyMaxLength = 255;

// Empty when the URL has no marker or nothing follows it.
std::string cache_key_from_url(std::string_view url);

}  // namespace streamcache
