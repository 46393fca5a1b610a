/*
 * Derives a cache key from a URL: the text after the first "fileid/", matched in any letter case,
 * up to the next slash, question mark or length limit. Without the marker the key is empty.
 */
#include "streamcache/cache_key.h"

#include <algorithm>

namespace streamcache {

std::string cache_key_from_url(std::string_view url) {
  constexpr std::string_view kMarker = "fileid/";
  std::string lowered(url);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const size_t at = lowered.find(kMarker);
  if (at == std::string::npos) return {};
  const size_t start = at + kMarker.size();
  size_t end = start;
  while (end < url.size() && end - start < kCacheKeyMaxLength && url[end] != '/' && url[end] != '?') ++end;
  // Cut from the original URL, so the key keeps its letter case.
  return std::string(url.substr(start, end - start));
}

}  // namespace streamcache
