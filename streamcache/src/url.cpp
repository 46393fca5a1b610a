/*
 * Takes URLs apart, puts them back together and resolves redirects or other relative references,
 * with a few ASCII text helpers beside. Two parsers work independently: url_split copies out the
 * parts needed to connect, down to user info, host and port, while parse_ref only marks out views
 * for url_resolve. url_join is the counterpart of url_split for everything before the path. No
 * function keeps state between calls, and malformed input gives a partial result or a bad_port
 * mark instead of an exception.
 */
#include "streamcache/url.h"

#include <cstring>

namespace streamcache {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns 0 to 15, or -1 for a character that is no hex digit; url_decode relies on the negative
// value to spot a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a port that starts with a digit and ends at the first non-digit. Values above 65535 are
// refused (marked bad) instead of wrapping around into some other port.
void read_port(std::string_view text, url_parts_t& out) {
  // The port stays as it was here; url_split then tells a bare "host:" from "host:abc" and marks
  // only the second bad.
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return;
  }
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value never passes 655359 and a digit string of any length
    // cannot overflow it.
    if (value > 65535) {
      out.bad_port = true;
      return;
    }
  }
  out.port = static_cast<int>(value);
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  // Each round takes a piece off the front of the input. "/a/b/../c" moves "/a" and "/b" to the
  // output, then "/../c" drops "/b" and leaves "/c", giving "/a/c".
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Only two of the three characters go: the second slash must stay to begin the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last output segment together with its slash. With nothing left to drop, the
      // output stays empty, so "/../a" becomes "/a".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// The views point into the text given to parse_ref, which must outlive this struct. The has_ flags
// tell an empty part from an absent one: "a?" has a query, "a" has none.
struct raw_ref_t {
  std::string_view scheme;  // without ':'
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  bool has_query = false;
  std::string_view query;  // without '?'
};

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

raw_ref_t parse_ref(std::string_view ref) {
  raw_ref_t r;
  auto hash = ref.find('#');
  // The fragment goes first, so that a '?', '/' or ':' inside it is not taken for a delimiter.
  if (hash != std::string_view::npos) ref = ref.substr(0, hash);
  size_t i = 0;
  while (i < ref.size() && is_scheme_char(ref[i], i == 0)) ++i;
  // A scheme counts only if the scan stopped right at a colon. In "a/b:c" it stops at the slash,
  // so the whole text is a path.
  if (i > 0 && i < ref.size() && ref[i] == ':') {
    r.scheme = ref.substr(0, i);
    ref.remove_prefix(i + 1);
  }
  if (ref.substr(0, 2) == "//") {
    ref.remove_prefix(2);
    size_t end = ref.find_first_of("/?");
    if (end == std::string_view::npos) end = ref.size();
    r.has_authority = true;
    r.authority = ref.substr(0, end);
    ref.remove_prefix(end);
  }
  auto q = ref.find('?');
  if (q != std::string_view::npos) {
    r.has_query = true;
    r.query = ref.substr(q + 1);
    ref = ref.substr(0, q);
  }
  r.path = ref;
  return r;
}

}  // namespace

url_parts_t url_split(std::string_view url) {
  url_parts_t out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    out.path = std::string(url);
    return out;
  }
  out.scheme = std::string(url.substr(0, colon));
  size_t pos = colon + 1;
  for (int i = 0; i < 2 && pos < url.size() && url[pos] == '/'; ++i) ++pos;
  std::string_view rest = url.substr(pos);
  size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest;
  if (path_at != std::string_view::npos) {
    out.path = std::string(rest.substr(path_at));
    authority = rest.substr(0, path_at);
  }
  // The last '@' divides, so user info may itself contain one.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size() && authority[close + 1] == ':') {
        read_port(authority.substr(close + 2), out);
        // A port still negative here had no leading digit or was too large; an empty port after
        // the colon is accepted as none given.
        if (out.port < 0 && close + 2 < authority.size()) out.bad_port = true;
      }
      return out;
    }
  }
  auto port_colon = authority.find(':');
  if (port_colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, port_colon));
    std::string_view port_text = authority.substr(port_colon + 1);
    read_port(port_text, out);
    if (out.port < 0 && !port_text.empty()) out.bad_port = true;
  } else {
    out.host = std::string(authority);
  }
  return out;
}

std::string url_join(std::string_view scheme, std::string_view user_info, std::string_view host,
                     int port) {
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme).append("://");
  }
  if (!user_info.empty()) {
    out.append(user_info).append("@");
  }
  // url_split strips the brackets of an IPv6 host, so they are restored here; otherwise the port's
  // colon would blend into the address.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  if (port >= 0) {
    out.append(":").append(std::to_string(port));
  }
  return out;
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be present: in "50%" the sign is kept as an ordinary character. An escape
    // with a wrong digit is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
      } else {
        out.append(text.substr(i, 3));
      }
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool has_control_chars(std::string_view text) {
  // The loop variable must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string url_resolve(std::string_view base, std::string_view location) {
  raw_ref_t r = parse_ref(location);
  raw_ref_t b = parse_ref(base);
  std::string scheme, authority, path, query;
  bool has_authority = false, has_query = false;
  if (!r.scheme.empty()) {
    scheme = r.scheme;
    has_authority = r.has_authority;
    authority = r.authority;
    path = remove_dot_segments(r.path);
    has_query = r.has_query;
    query = r.query;
  } else {
    scheme = b.scheme;
    if (r.has_authority) {
      has_authority = true;
      authority = r.authority;
      path = remove_dot_segments(r.path);
      has_query = r.has_query;
      query = r.query;
    } else {
      has_authority = b.has_authority;
      authority = b.authority;
      // An empty path means the same document: "?y" replaces only the query, and an empty location
      // keeps the base's query too.
      if (r.path.empty()) {
        path = b.path;
        has_query = r.has_query || b.has_query;
        query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            auto slash = b.path.rfind('/');
            merged = slash == std::string_view::npos
                         ? std::string(r.path)
                         : std::string(b.path.substr(0, slash + 1)) + std::string(r.path);
          }
          path = remove_dot_segments(merged);
        }
        has_query = r.has_query;
        query = r.query;
      }
    }
  }
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (has_authority) out.append("//").append(authority);
  out.append(path);
  if (has_query) out.append("?").append(query);
  return out;
}

// Compares the host's text only, without name lookup: "localhost" and "::1" give false.
bool url_is_local(std::string_view url) {
  return url_split(url).host == "127.0.0.1";
}

}  // namespace streamcache
