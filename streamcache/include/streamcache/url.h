// URL text helpers of the stream library: splitting and joining, percent-decoding, resolving a
// redirect target against the URL it came from, and the small string helpers that the cache key
// and the "rwstream://" grammar use.
#pragma once

#include <string>
#include <string_view>

namespace streamcache {

// Parts of a URL as `url_split` finds them. Every field is empty and the port -1 when absent.
struct url_parts_t {
  std::string scheme;
  std::string user_info;
  std::string host;  // without the brackets of an IPv6 literal
  int port = -1;
  bool bad_port = false;  // a port text was present but is not a number in 0..65535
  std::string path;  // from the first '/' or '?' after the authority, query included
};

// Splits `url` without validating it: text without ':' is all path; after the scheme up to two '/'
// are skipped; the authority runs to the first '/' or '?'; the user info is what precedes its last
// '@'; "[...]" holds an IPv6 host. A port is read only when it starts with a digit.
url_parts_t url_split(std::string_view url);

// "scheme://user@host:port" with each part left out when empty (port when negative). A host that
// contains ':' is an IPv6 literal and gets its brackets back.
std::string url_join(std::string_view scheme, std::string_view user_info, std::string_view host,
                     int port);

// "%xx" becomes that byte, "+" a space; a '%' not followed by two hex digits is copied as it is.
std::string url_decode(std::string_view text);

// ASCII-only lower-casing (bytes above 127 are kept) and trimming of ' ', \t, \r, \n, \v, \f.
std::string ascii_lower(std::string_view text);
std::string trim(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);

// True when `text` holds a byte that must never reach a request line or a header: any ASCII
// control character (CR and LF included) or DEL.
bool has_control_chars(std::string_view text);

// Resolves the reference `location` (absolute, network-path, absolute-path, query-only or
// relative) against `base`, removing "." and ".." segments; any fragment is dropped.
std::string url_resolve(std::string_view base, std::string_view location);

// True when the URL's parsed host is exactly "127.0.0.1" (the address of a local proxy server,
// whose answers never time out and whose redirects are not remembered).
bool url_is_local(std::string_view url);

}  // namespace streamcache
