/*
 * Turns a tree of PlistValue nodes into XML property list text and back. Writing recurses through
 * writeValue, which appends to one string and gives up as a whole at the first node it cannot
 * represent. Reading lets XmlDocument parse the text and then has Reader walk the records by
 * index, where 0 means no child or no sibling. Both directions count depth from 0 at the root and
 * stop beyond kMaxPropertyListDepth, which bounds the recursion here. The character test behind
 * isPropertyListText guards strings and keys on the way out.
 */
#include "airplay/property_list.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "airplay/xml_document.h"

namespace airplay {

PlistValue PlistValue::string(std::string s) {
  PlistValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
PlistValue PlistValue::integerValue(std::int64_t i) {
  PlistValue v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
// The bits are kept in the signed field and the flag tells how to read them: 18446744073709551615
// is stored as -1 with the flag set, and the writer casts it back. A value that fits, such as 5,
// leaves the flag clear and is the same as integerValue(5).
PlistValue PlistValue::unsignedValue(std::uint64_t u) {
  PlistValue v = integerValue(static_cast<std::int64_t>(u));
  v.unsignedInteger = u > static_cast<std::uint64_t>(INT64_MAX);
  return v;
}
PlistValue PlistValue::realValue(double r) {
  PlistValue v;
  v.kind = Kind::Real;
  v.real = r;
  return v;
}
PlistValue PlistValue::booleanValue(bool b) {
  PlistValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
PlistValue PlistValue::data(std::string bytes) {
  PlistValue v;
  v.kind = Kind::Data;
  v.text = std::move(bytes);
  return v;
}
// The text is taken as it is; writeValue later refuses it unless isDateText accepts its shape.
PlistValue PlistValue::date(std::string iso8601) {
  PlistValue v;
  v.kind = Kind::Date;
  v.text = std::move(iso8601);
  return v;
}
PlistValue PlistValue::emptyArray() {
  PlistValue v;
  v.kind = Kind::Array;
  return v;
}
PlistValue PlistValue::emptyDict() {
  PlistValue v;
  v.kind = Kind::Dict;
  return v;
}

// Searches from the back, so of two entries with the same key the later one wins. The pointer
// leads into this dict and does not outlive the entry. A value that is not a dict answers null,
// like a missing key.
const PlistValue* PlistValue::find(std::string_view key) const {
  if (kind != Kind::Dict) return nullptr;
  for (auto it = dict.rbegin(); it != dict.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  // One or two bytes are left, and the missing low bits count as zero. For "M", n is 0x4D0000, its
  // first two groups are 19 and 16, and the result is "TQ=="; "Ma" fills a third group and gives
  // "TWE=".
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// White space between groups is allowed (writers wrap long data); anything else outside the
// alphabet is damage.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0, pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    const char* p = std::char_traits<char>::find(kBase64, 64, c);
    if (!p) return std::nullopt;
    // Older bits are pushed off the top of acc, which does no harm: at most the low 12 bits are
    // still needed.
    acc = (acc << 6) | static_cast<unsigned>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding may be missing: "TQ" decodes to "M" just as "TQ==" does. Left-over bits that do not
  // fill a byte are dropped.
  if (pad > 2) return std::nullopt;
  return out;
}

// The length of the character at s[i] when it is UTF-8 (no overlong forms, no surrogates) and XML
// 1.0 allows it; 0 otherwise.
std::size_t writableCharLength(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? 0 : 1;
  int n = 0;
  unsigned cp = 0;
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
  else return 0;
  if (i + static_cast<std::size_t>(n) >= s.size()) return 0;
  for (int k = 1; k <= n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Each length has a smallest code point of its own: C0 80 decodes to 0 with n at 1, which is
  // below 0x80 and therefore overlong.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
    return 0;
  return static_cast<std::size_t>(n) + 1;
}

// A carriage return would come back as a line feed after XML's line-end normalisation.
std::string escapeText(std::string_view s) {
  // Runs before the loop so that the ampersand of the reference added there is not itself escaped.
  std::string e = escapeXmlText(s);
  std::string out;
  out.reserve(e.size());
  for (char c : e) {
    if (c == '\r') out += "&#13;";
    else out += c;
  }
  return out;
}

bool isDateText(std::string_view s) {
  // yyyy-mm-ddThh:mm:ssZ
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Appends v as one element, with its children one level deeper. After a false, out holds a
// broken-off text, which writePropertyList throws away.
bool writeValue(const PlistValue& v, std::string& out, std::size_t depth, int indent) {
  if (depth > kMaxPropertyListDepth) return false;
  const std::string pad(static_cast<std::size_t>(indent), '\t');
  switch (v.kind) {
    case PlistValue::Kind::String:
      if (!isPropertyListText(v.text)) return false;
      out += pad + "<string>" + escapeText(v.text) + "</string>\n";
      return true;
    case PlistValue::Kind::Integer:
      out += pad + "<integer>" +
             (v.unsignedInteger ? std::to_string(static_cast<std::uint64_t>(v.integer)) : std::to_string(v.integer)) +
             "</integer>\n";
      return true;
    case PlistValue::Kind::Real: {
      if (!std::isfinite(v.real)) return false;
      char buf[40];
      // Seventeen significant digits are enough for a double to read back to the same value.
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      out += pad + "<real>" + buf + "</real>\n";
      return true;
    }
    case PlistValue::Kind::Boolean:
      out += pad + (v.boolean ? "<true/>\n" : "<false/>\n");
      return true;
    case PlistValue::Kind::Date:
      if (!isDateText(v.text)) return false;
      out += pad + "<date>" + v.text + "</date>\n";
      return true;
    case PlistValue::Kind::Data:
      out += pad + "<data>" + base64Encode(v.text) + "</data>\n";
      return true;
    case PlistValue::Kind::Array:
      if (v.array.empty()) {
        out += pad + "<array/>\n";
        return true;
      }
      out += pad + "<array>\n";
      for (const auto& e : v.array)
        if (!writeValue(e, out, depth + 1, indent + 1)) return false;
      out += pad + "</array>\n";
      return true;
    case PlistValue::Kind::Dict:
      if (v.dict.empty()) {
        out += pad + "<dict/>\n";
        return true;
      }
      out += pad + "<dict>\n";
      for (const auto& [k, e] : v.dict) {
        if (!isPropertyListText(k)) return false;
        out += pad + "\t<key>" + escapeText(k) + "</key>\n";
        if (!writeValue(e, out, depth + 1, indent + 1)) return false;
      }
      out += pad + "</dict>\n";
      return true;
  }
  return false;
}

// Builds PlistValue nodes from the records of a parsed document. It keeps a reference, so the
// document must outlive it.
class Reader {
 public:
  explicit Reader(const XmlDocument& doc) : doc_(doc) {}

  std::string name(int index) const {
    return std::string(xmlTagName(doc_.text(), doc_.record(index).start));
  }

  // Leaf text; a leaf with child elements is damage.
  std::optional<std::string> leaf(int index) const {
    if (doc_.record(index).firstChild != 0) return std::nullopt;
    return doc_.elementText(index);
  }

  // Picks the kind by element name and recurses for containers. A failure anywhere below makes the
  // whole answer nullopt; there are no partial trees.
  std::optional<PlistValue> value(int index, std::size_t depth) const {
    if (depth > kMaxPropertyListDepth) return std::nullopt;
    const std::string n = name(index);
    if (n == "dict") return dictionary(index, depth);
    if (n == "array") {
      PlistValue v = PlistValue::emptyArray();
      for (int c = doc_.record(index).firstChild; c != 0; c = doc_.record(c).nextSibling) {
        auto e = value(c, depth + 1);
        if (!e) return std::nullopt;
        v.array.push_back(std::move(*e));
      }
      return v;
    }
    if (n == "true" || n == "false") {
      if (doc_.record(index).firstChild != 0) return std::nullopt;
      return PlistValue::booleanValue(n == "true");
    }
    auto t = leaf(index);
    if (!t) return std::nullopt;
    // Strings keep their white space, while dates and numbers are trimmed.
    if (n == "string") return PlistValue::string(std::move(*t));
    if (n == "date") return PlistValue::date(trim(*t));
    if (n == "data") {
      auto bytes = base64Decode(*t);
      if (!bytes) return std::nullopt;
      return PlistValue::data(std::move(*bytes));
    }
    if (n == "integer") {
      const std::string s = trim(*t);
      // Needed because strtoll would leave end on the closing null of an empty string, which would
      // then pass as 0.
      if (s.empty()) return std::nullopt;
      // strtoll sets errno on overflow but does not clear it, so an old ERANGE would be mistaken
      // for a new one.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(s.c_str(), &end, 10);
      if (*end != '\0') return std::nullopt;
      if (errno != ERANGE) return PlistValue::integerValue(v);
      // Above INT64_MAX: the unsigned range, as property lists allow.
      if (s[0] == '-') return std::nullopt;
      errno = 0;
      // 9223372036854775808 lands here: one too large for strtoll, it fits the unsigned range.
      const unsigned long long u = std::strtoull(s.c_str(), &end, 10);
      if (errno == ERANGE || *end != '\0') return std::nullopt;
      return PlistValue::unsignedValue(u);
    }
    if (n == "real") {
      const std::string s = trim(*t);
      if (s.empty()) return std::nullopt;
      char* end = nullptr;
      const double v = std::strtod(s.c_str(), &end);
      // strtod accepts "inf" and "nan" and turns overflow into infinity; the finite test refuses
      // them all.
      if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
      return PlistValue::realValue(v);
    }
    return std::nullopt;
  }

 private:
  static std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }

  // Children must alternate between key and value. Repeated keys are kept as separate entries, and
  // find settles which one counts.
  std::optional<PlistValue> dictionary(int index, std::size_t depth) const {
    PlistValue v = PlistValue::emptyDict();
    for (int c = doc_.record(index).firstChild; c != 0; c = doc_.record(c).nextSibling) {
      if (name(c) != "key") return std::nullopt;
      auto key = leaf(c);
      const int valueIndex = doc_.record(c).nextSibling;
      if (!key || valueIndex == 0) return std::nullopt;
      auto e = value(valueIndex, depth + 1);
      if (!e) return std::nullopt;
      v.dict.emplace_back(std::move(*key), std::move(*e));
      // The loop's own step then moves from the value to the next key.
      c = valueIndex;
    }
    return v;
  }

  const XmlDocument& doc_;
};

}  // namespace

bool isPropertyListText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = writableCharLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Drops one byte at a time where no writable character starts, so the result passes
// isPropertyListText. The bytes 'a', 0x01, 'b' become "ab".
std::string propertyListTextOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = writableCharLength(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::string> writePropertyList(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (!writeValue(root, out, 0, 0)) return std::nullopt;
  out += "</plist>\n";
  return out;
}

std::optional<PlistValue> readPropertyList(std::string_view xml) {
  XmlDocument doc;
  doc.setText(xml);
  if (doc.record(0).flags & kDocumentHasErrors) return std::nullopt;
  const int top = doc.record(0).firstChild;
  // Exactly one element at the top.
  if (top == 0 || doc.record(top).nextSibling != 0) return std::nullopt;
  Reader reader(doc);
  // The plist wrapper is optional: a bare dict or other value at the top is read as well. With the
  // wrapper, it must hold exactly one element.
  int valueIndex = top;
  if (reader.name(top) == "plist") {
    valueIndex = doc.record(top).firstChild;
    if (valueIndex == 0 || doc.record(valueIndex).nextSibling != 0) return std::nullopt;
  }
  return reader.value(valueIndex, 0);
}

}  // namespace airplay
