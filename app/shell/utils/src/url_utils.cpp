/*
 * Splits URLs into parts, joins them again and edits their query strings. An edit runs from
 * queryComponents to an ordered JSON object, which is changed, turned back into text by
 * joinQueryComponents and parsed again through URLWithScheme. Parts stay percent-encoded along the
 * whole path, so callers encode and decode with encodeUrl and decodeUrl. Inputs are not modified:
 * the editing functions return a new URL, or a copy of the given one when there is nothing to do
 * or the result does not parse.
 */
#include "app/utils/url_utils.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

using apputils::OrderedJson;
using apputils::URL;

namespace apputils {

// Cuts the text from the outside in: scheme, fragment, query, authority, and what remains is the
// path. Nothing is decoded. Text without a scheme is refused, so relative references give nullopt.
std::optional<URL> URL::parse(std::string_view text) {
  URL u;
  // Control characters and spaces never read as a URL.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = text;
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The scheme must begin with a letter and hold letters, digits, "+", "-" or "." only. The casts
  // are needed because the ctype functions are undefined for negative values.
  for (size_t i = 0; i < colon; ++i) {
    const char c = rest[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') ||
        (i == 0 && !std::isalpha(static_cast<unsigned char>(c))))
      return std::nullopt;
  }
  u.scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  // The fragment goes first, since a "?" after "#" belongs to it and must not start a query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    // The flag tells "h?" from "h"; the query text is empty in both.
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority: "tel:123" leaves "123" as the path.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user info, so an earlier one becomes part of it. Within it the first
    // ":" separates user and password.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const size_t c = info.find(':');
      u.user = std::string(info.substr(0, c));
      if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
    }
    const size_t portColon = authority.rfind(':');
    // A "]" after the last colon means that colon belongs to a bracketed IPv6 address. "[::1]" has
    // no port, while "[::1]:80" has port 80.
    if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
      const std::string_view port = authority.substr(portColon + 1);
      if (!port.empty()) {
        // At most five digits, so the conversion below cannot overflow. An empty port as in "h:"
        // is accepted and its colon dropped.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        u.port = std::stol(std::string(port));
      }
      authority = authority.substr(0, portColon);
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::absoluteString() const {
  std::string out = scheme + ":";
  // The "//" appears only with a host, a user or a port, so "tel:123" comes back as it was.
  if (!host.empty() || !user.empty() || port) {
    out += "//";
    if (!user.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

}  // namespace apputils

namespace Utils {

std::string encodedURIComponent(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  return Addition::escape(*text);
}

// Reads "a=1&a=2&b" as {"a":["1","2"],"b":""} with duplicates on; with it off, the first value of
// a name wins and "a" is "1". Values stay encoded, and names keep the order of their first
// appearance.
OrderedJson parseQueryComponentsFromQueryString(const std::optional<std::string>& query, bool duplicates) {
  OrderedJson out = OrderedJson::object();
  if (!query || query->empty()) return out;
  size_t pos = 0;
  const std::string& q = *query;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string::npos) amp = q.size();
    const std::string piece = q.substr(pos, amp - pos);
    pos = amp + 1;
    const size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece becomes the name, with an empty value.
    const std::string name = piece.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    // Skips pieces such as those from "&&" or "=x".
    if (name.empty()) continue;
    if (!out.contains(name)) {
      out[name] = value;
    } else if (duplicates) {
      OrderedJson& e = out[name];
      // The second value turns the stored string into a list; later ones are simply added to it.
      if (!e.is_array()) e = OrderedJson::array({e});
      e.push_back(value);
    }
  }
  return out;
}

OrderedJson queryComponents(const URL& url) {
  return parseQueryComponentsFromQueryString(url.hasQuery ? std::optional(url.query) : std::nullopt, true);
}

OrderedJson queryComponentsIgnoringDuplicateParamName(const URL& url) {
  return parseQueryComponentsFromQueryString(url.hasQuery ? std::optional(url.query) : std::nullopt, false);
}

// Text without "?" is read as a bare query, so "a=1&b=2#f" works as well as a full address.
OrderedJson queryComponentsOfUrlString(std::string_view text) {
  std::string_view q = text;
  if (const size_t mark = text.find('?'); mark != std::string_view::npos) q = text.substr(mark + 1);
  if (const size_t hash = q.find('#'); hash != std::string_view::npos) q = q.substr(0, hash);
  return parseQueryComponentsFromQueryString(std::string(q), true);
}

// The reverse of parseQueryComponentsFromQueryString. Nothing is escaped here, so names and values
// must already be encoded; an empty list writes nothing.
std::string joinQueryComponents(const OrderedJson& dictionary) {
  std::string out;
  if (!dictionary.is_object()) return out;
  auto text = [](const OrderedJson& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); };
  for (auto it = dictionary.begin(); it != dictionary.end(); ++it) {
    // A repeated name is written once per value, so the text parses back to the same list.
    if (it.value().is_array()) {
      for (const auto& v : it.value()) out += (out.empty() ? "" : "&") + it.key() + "=" + text(v);
      continue;
    }
    out += (out.empty() ? "" : "&") + it.key() + "=" + text(it.value());
  }
  return out;
}

// The index applies only to repeated names; a single value is returned whatever the index.
std::optional<std::string> queryComponentNamed(const URL& url, const std::string& name, size_t index) {
  const OrderedJson q = queryComponents(url);
  // Needed before the lookup: reading a missing key from a const JSON object is undefined.
  if (!q.contains(name)) return std::nullopt;
  const OrderedJson& e = q[name];
  if (e.is_array()) {
    if (index >= e.size()) return std::nullopt;
    return e[index].get<std::string>();
  }
  return e.get<std::string>();
}

// Builds the text and parses it, so the result obeys the same rules as other URLs: a space in a
// part, for example, gives nullopt. An empty query or fragment leaves out its mark.
std::optional<URL> URLWithScheme(const std::string& scheme, const std::string& host, std::optional<long> port,
                                 const std::string& path, const std::string& query, const std::string& fragment) {
  std::string text;
  if (!scheme.empty()) text += scheme + "://";
  text += host;
  if (port) text += ":" + std::to_string(*port);
  text += path;
  if (!query.empty()) text += "?" + query;
  if (!fragment.empty()) text += "#" + fragment;
  return URL::parse(text);
}

URL URLByReplacingQuery(const URL& url, const OrderedJson& dictionary) {
  auto u = URLWithScheme(url.scheme, url.host, url.port, url.path, joinQueryComponents(dictionary),
                         url.hasFragment ? url.fragment : "");
  // When the new text does not parse, the caller gets the original URL back.
  return u ? *u : url;
}

// Sets rather than adds: "a=1&a=2&b=3" with a = 9 becomes "a=9&b=3". The value is written as
// given, so a "&" or "#" in it must be encoded beforehand.
URL URLByAppendingQueryComponentNamed(const URL& url, const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || !value) return url;
  OrderedJson q = queryComponents(url);
  q[name] = *value;
  return URLByReplacingQuery(url, q);
}

URL URLByRemovingQueryComponents(const URL& url, const std::vector<std::string>& names) {
  if (url.scheme == "about" || names.empty()) return url;
  OrderedJson q = queryComponents(url);
  // Removes a name with its whole list of values; names that are not present are ignored.
  for (const auto& n : names) q.erase(n);
  return URLByReplacingQuery(url, q);
}

// Two random bytes become four hex digits under the name "__". A repeated call replaces the
// earlier token, and if no random bytes are available the URL stays unchanged.
URL URLByAppendingRandomToken(const URL& url) {
  unsigned char b[2];
  if (RAND_bytes(b, sizeof b) != 1) return url;
  static const char kHex[] = "0123456789ABCDEF";
  const std::string token{kHex[b[0] >> 4], kHex[b[0] & 15], kHex[b[1] >> 4], kHex[b[1] & 15]};
  return URLByAppendingQueryComponentNamed(url, "__", token);
}

bool isOfficalAccountJumpPage(const std::optional<URL>& url) {
  if (!url) return false;
  std::string s = url->absoluteString();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Searching backwards from position 0 tests the prefix alone and does not scan the rest.
  return s.rfind("http://mp.qq.com/pub/jump", 0) == 0;
}

std::optional<std::string> decodeUrl(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = *text;
  // Must come before decoding, so that an encoded plus survives: "a+b%2Bc" gives "a b+c".
  std::replace(s.begin(), s.end(), '+', ' ');
  return apputils::percentDecode(s);
}

// Spaces become "%20" and not "+", and a plus becomes "%2B", so decodeUrl restores UTF-8 text
// exactly.
std::optional<std::string> encodeUrl(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return apputils::percentEscape(*text, "-_.");
}

}  // namespace Utils

namespace url_type {

bool isTel(const URL& url) { return url.scheme == "tel"; }

// Parsing keeps the host's case, so it is lowered before comparing. The address must also carry an
// id.
bool isAppStoreURL(const URL& url) {
  std::string host = url.host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host == "apps.apple.com" && appStoreID(url).has_value();
}

// Finds the first "id" with digits right after it. In "/app/video/id123" the "id" inside "video"
// is followed by "e" and passed over, and the result is "123".
std::optional<std::string> appStoreID(const URL& url) {
  const std::string s = url.absoluteString();
  for (size_t i = s.find("id"); i != std::string::npos; i = s.find("id", i + 1)) {
    size_t e = i + 2;
    while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
    if (e > i + 2) return s.substr(i + 2, e - i - 2);
  }
  return std::nullopt;
}

}  // namespace url_type
