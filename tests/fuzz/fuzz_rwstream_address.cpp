// A "rwstream://" address as the player hands it over: its items, its integer items, the cache key
// of its url and the directory names the disk cache makes from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "streamcache/cache_key.h"
#include "streamcache/external_cache.h"
#include "streamcache/scheme_resolver.h"
#include "streamcache/url.h"

namespace {

// A directory name the cache makes must stay one name inside its home: no separator, no leading
// dot, nothing but the escaped alphabet.
bool is_safe_dir_name(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '.') return false;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~' || c == '.' || c == '%';
    if (!plain) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  streamcache::rws_scheme_resolver_t address(text);
  if (address.ok()) {
    // The items, written back, are the address (without the blanks around it).
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    FUZZ_CHECK(address.keys().size() == address.values().size());
    std::string rebuilt = "rwstream://";
    for (size_t i = 0; i < address.keys().size(); ++i) {
      rebuilt += "[[:" + address.keys()[i] + "=\"" + address.values()[i] + "\":]]";
    }
    FUZZ_CHECK(rebuilt == trimmed);
    FUZZ_CHECK(!address.url().empty());
    FUZZ_CHECK(!streamcache::has_control_chars(address.url()));
    for (const std::string& key : address.keys()) {
      int value = 0;
      (void)address.int_value(key, value);
    }
  }

  // The url part as the cache sees it, from the address or the whole text.
  const std::string url = address.ok() ? address.url() : text;
  const std::string key = streamcache::cache_key_from_url(url);
  FUZZ_CHECK(key.size() <= streamcache::kCacheKeyMaxLength);
  FUZZ_CHECK(key.find('/') == std::string::npos && key.find('?') == std::string::npos);
  for (int kind = 0; kind <= 1; ++kind) {
    FUZZ_CHECK(is_safe_dir_name(streamcache::stream_dir_name(key, kind)));
  }
  FUZZ_CHECK(is_safe_dir_name(streamcache::trash_dir_name(text.c_str())));

  const streamcache::url_parts_t parts = streamcache::url_split(url);
  FUZZ_CHECK(parts.bad_port || (parts.port >= -1 && parts.port <= 65535));
  (void)streamcache::url_resolve("http://127.0.0.1/a/b/c?d", url);
  (void)streamcache::url_resolve(url, "../x/./y?z#f");
  return 0;
}
