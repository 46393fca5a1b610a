/*
 * Converts text between encodings given by name and finds the encoding that an XML or HTML text
 * declares for itself. Names are first reduced to code pages; conversions from one of UTF-8,
 * UTF-16 and UTF-32 to another are done here through emit and Sink, and the rest goes to iconv.
 * Lengths are counted in units of 1, 2 or 4 bytes. A null output means count only, and convertText
 * relies on that: it counts, allocates, then converts again into the buffer. resultLength is the
 * room on entry and the units produced on return, so it has to be set before each writing call.
 */
#include "airplay/text_converter.h"

#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "airplay/xml_document.h"
#include "encoding_table.h"
#include "xml_text.h"

namespace airplay {

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr std::size_t kMaxEncodingName = 99;

const std::unordered_map<std::string, int>& nameTable() {
  static const std::unordered_map<std::string, int> table = [] {
    std::unordered_map<std::string, int> t;
    for (const EncodingName& e : kEncodingNames) t.emplace(e.name, e.codePage);
    return t;
  }();
  return table;
}

// Owns one iconv descriptor and closes it once, hence no copies. An empty name leaves the handle
// not ok: iconvEncodingName answers that for an unknown encoding, and glibc would take it for the
// locale's own.
struct IconvHandle {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  IconvHandle(const std::string& to, const std::string& from) {
    if (!to.empty() && !from.empty()) cd = iconv_open(to.c_str(), from.c_str());
  }
  ~IconvHandle() {
    if (ok()) iconv_close(cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Output sinks: the caller's buffer with its room, or a count of units.
class Sink {
 public:
  Sink(void* out, std::size_t roomUnits, std::size_t unit)
      : out_(static_cast<unsigned char*>(out)), room_(roomUnits), unit_(unit) {}
  bool counting() const { return out_ == nullptr; }
  // Writes one unit (of 1, 2 or 4 bytes) in machine order; false when the output is full.
  bool put(std::uint32_t v) {
    if (out_) {
      if (used_ >= room_) return false;
      if (unit_ == 1) out_[used_] = static_cast<unsigned char>(v);
      else if (unit_ == 2) {
        const std::uint16_t u = static_cast<std::uint16_t>(v);
        // memcpy because the caller's buffer need not be aligned for 16-bit access.
        std::memcpy(out_ + used_ * 2, &u, 2);
      } else {
        std::memcpy(out_ + used_ * 4, &v, 4);
      }
    }
    ++used_;
    return true;
  }
  // Lets emit test a whole character before the first put, so that none is written in part.
  bool fits(std::size_t units) const { return !out_ || used_ + units <= room_; }
  std::size_t used() const { return used_; }

 private:
  unsigned char* out_;
  std::size_t room_;
  std::size_t unit_;
  std::size_t used_ = 0;
};

constexpr std::uint32_t kReplacement = '?';

// Writes a code point in the sink's form (UTF-8 bytes, UTF-16 units or one UTF-32 unit); code
// points without a form become '?'. False when it does not fit.
bool emit(Sink& sink, std::size_t unit, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (unit == 4) return sink.put(cp);
  if (unit == 2) {
    if (cp < 0x10000) return sink.put(cp);
    if (!sink.fits(2)) return false;
    // U+1F600 leaves 0xF600 here: the upper ten bits give 0xD83D and the lower ten 0xDE00.
    cp -= 0x10000;
    sink.put(0xD800 | (cp >> 10));
    return sink.put(0xDC00 | (cp & 0x3FF));
  }
  unsigned char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<unsigned char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (!sink.fits(n)) return false;
  for (std::size_t i = 0; i < n; ++i) sink.put(b[i]);
  return true;
}

}  // namespace

// Decodes one UTF-8 character at `p`; answers its code point and length, or nullopt with the
// length of the invalid part (the longest start of a valid character, at least one byte).
std::optional<std::uint32_t> decodeUtf8(const unsigned char* p, std::size_t n, std::size_t& length) {
  // n must be at least 1, as p[0] is read at once. length grows with each accepted byte, so a
  // caller can write one replacement and go on behind the bad part: for E2 82 41 it is 2, and 41
  // is read next as a character of its own.
  length = 1;
  const unsigned char c = p[0];
  if (c < 0x80) return c;
  std::size_t need;
  std::uint32_t cp;
  // lo and hi narrow the second byte alone; ED A0 80, a surrogate, fails at A0 with length 1, so
  // its three bytes are answered one by one.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;  // a continuation byte, an overlong lead or no lead at all
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return std::nullopt;
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
    length = i + 1;
  }
  return cp;
}

// An empty name means the local encoding, and an unlisted or overlong one gives kCodePageUnknown.
// The table is searched in lower case, while the UTF-32 test before it is case-sensitive.
int encodingCodePage(std::string_view name) {
  if (name.empty()) return kCodePageLocal;
  // "UTF-32" alone, or with the machine's own byte order, is the machine-order form; "UTF-32BE" on
  // a little-endian machine is not and goes through the table like any other name.
  if (name.substr(0, 6) == "UTF-32") {
    const std::string_view rest = name.substr(6);
    if (rest.empty() || rest == (kLittleEndian ? "LE" : "BE")) return kCodePageUtf32;
  }
  if (name.size() > kMaxEncodingName) return kCodePageUnknown;
  std::string key(name);
  for (char& c : key) c = asciiLower(c);
  const auto& table = nameTable();
  auto it = table.find(key);
  return it == table.end() ? kCodePageUnknown : it->second;
}

// Maps a name to the spelling handed to iconv_open; an unknown encoding gives an empty string,
// which IconvHandle turns into a failed open.
std::string iconvEncodingName(std::string_view name) {
  const int cp = encodingCodePage(name);
  switch (cp) {
    case kCodePageUnknown: return {};
    case kCodePageLocal: return nl_langinfo(CODESET);
    // The byte order is spelled out because plain "UTF-16" would make iconv put a byte order mark
    // in front of its output.
    case kCodePageUtf16: return kLittleEndian ? "UTF-16LE" : "UTF-16BE";
    case kCodePageUtf32: return kLittleEndian ? "UTF-32LE" : "UTF-32BE";
    default: break;
  }
  // The first entry with this code page wins; without one the given name is passed on in capitals.
  for (std::size_t i = 0; i < kGlibcNameCount; ++i)
    if (kGlibcNames[i].codePage == cp) return kGlibcNames[i].name;
  std::string out(name);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool canConvert(std::string_view toName, std::string_view fromName) {
  IconvHandle h(iconvEncodingName(toName), iconvEncodingName(fromName));
  return h.ok();
}

std::size_t TextConverter::unitSize(std::string_view name) {
  const int cp = encodingCodePage(name);
  return cp == kCodePageUtf16 ? 2 : cp == kCodePageUtf32 ? 4 : 1;
}

namespace {

// Runs iconv until the input is used up or the output is full and answers the units produced, or 0
// when iconv cannot open the conversion. inUnit serves only to step over bad input.
std::size_t iconvConvert(const std::string& to, const std::string& from, const unsigned char* src,
                         std::size_t srcBytes, std::size_t inUnit, void* output, std::size_t roomUnits,
                         std::size_t outUnit, std::size_t& lossy) {
  IconvHandle h(iconvEncodingName(to), iconvEncodingName(from));
  if (!h.ok()) return 0;
  // '?' in the output encoding, so that a replacement never breaks the output's own form.
  std::string question = "?";
  {
    IconvHandle q(iconvEncodingName(to), "ASCII");
    if (q.ok()) {
      char in[1] = {'?'};
      char buf[16];
      char* ip = in;
      std::size_t il = 1;
      char* op = buf;
      std::size_t ol = sizeof buf;
      if (iconv(q.cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1)) {
        // Adds the return to the initial shift state, so that question can be inserted and leaves
        // no state behind.
        iconv(q.cd, nullptr, nullptr, &op, &ol);
        question.assign(buf, static_cast<std::size_t>(op - buf));
      }
    }
  }
  char scratch[2048];
  const bool counting = output == nullptr;
  char* out = counting ? scratch : static_cast<char*>(output);
  std::size_t outLeft = counting ? sizeof scratch : roomUnits * outUnit;
  std::size_t counted = 0;
  char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(src));
  std::size_t inLeft = srcBytes;
  auto recycle = [&] {
    // Counting reuses the scratch buffer once only a little room is left in it.
    if (counting && outLeft <= 9) {
      counted += sizeof scratch - outLeft;
      out = scratch;
      outLeft = sizeof scratch;
    }
  };
  bool flushed = false;
  while (true) {
    recycle();
    std::size_t r;
    if (inLeft > 0) {
      r = iconv(h.cd, &in, &inLeft, &out, &outLeft);
    } else {
      // The closing shift sequence of stateful encodings.
      r = iconv(h.cd, nullptr, nullptr, &out, &outLeft);
      // The counting buffer was too full for the closing sequence; it is emptied and the sequence
      // asked for again.
      if (r == static_cast<std::size_t>(-1) && errno == E2BIG && counting) {
        counted += sizeof scratch - outLeft;
        out = scratch;
        outLeft = sizeof scratch;
        continue;
      }
      flushed = true;
    }
    if (r != static_cast<std::size_t>(-1)) {
      lossy += r;
      if (flushed) break;
      // All input is used up; the next turn writes the closing sequence and ends the loop.
      continue;
    }
    if (flushed) break;
    if (errno == EILSEQ) {
      // One unit is skipped, so an invalid run yields one '?' for each unit that iconv rejects.
      // The minimum keeps a cut-off last unit in bounds.
      const std::size_t skip = std::min(inUnit, inLeft);
      in += skip;
      inLeft -= skip;
      // Back to the initial shift state first (stateful encodings write their escape), then the
      // '?', so that the replacement reads as '?' whatever state the output was in.
      char reset[16];
      char* rp = reset;
      std::size_t rl = sizeof reset;
      // Called on h.cd itself, so that its own state matches the bytes copied below.
      iconv(h.cd, nullptr, nullptr, &rp, &rl);
      std::string fill(reset, static_cast<std::size_t>(rp - reset));
      fill += question;
      if (outLeft < fill.size()) {
        if (!counting) break;  // a full buffer stops as E2BIG would
        counted += sizeof scratch - outLeft;
        out = scratch;
        outLeft = sizeof scratch;
      }
      std::memcpy(out, fill.data(), fill.size());
      out += fill.size();
      outLeft -= fill.size();
      continue;
    }
    if (errno == E2BIG) {
      if (!counting) break;
      counted += sizeof scratch - outLeft;
      out = scratch;
      outLeft = sizeof scratch;
      continue;
    }
    break;  // EINVAL: the input ends inside a character
  }
  const std::size_t bytes = counting ? counted + (sizeof scratch - outLeft) : roomUnits * outUnit - outLeft;
  return bytes / outUnit;
}

}  // namespace

// A toName given here replaces toEncoding for later calls too.
std::size_t TextConverter::convert(void* output, std::optional<std::string_view> toName) {
  if (toName) toEncoding = std::string(*toName);
  const int from = encodingCodePage(fromEncoding);
  const int to = encodingCodePage(toEncoding);
  // The pairs decoded here. Pairs of the same encoding, such as UTF-8 to UTF-8, are not native and
  // pass through iconv.
  const bool native = (from == kCodePageUtf16 && (to == kCodePageUtf8 || to == kCodePageUtf32)) ||
                      (from == kCodePageUtf32 && (to == kCodePageUtf16 || to == kCodePageUtf8)) ||
                      (from == kCodePageUtf8 && (to == kCodePageUtf32 || to == kCodePageUtf16));
  const std::size_t inUnit = unitSize(fromEncoding);
  const std::size_t outUnit = unitSize(toEncoding);
  const auto* src = static_cast<const unsigned char*>(source);
  if (!src) sourceLength = 0;

  if (native) {
    Sink sink(output, resultLength, outUnit);
    std::size_t i = 0;
    while (i < sourceLength) {
      std::uint32_t cp;
      std::size_t used = 1;
      if (from == kCodePageUtf8) {
        std::size_t len;
        const std::optional<std::uint32_t> v = decodeUtf8(src + i, sourceLength - i, len);
        cp = v ? *v : kReplacement;
        used = len;
      } else if (from == kCodePageUtf16) {
        std::uint16_t u;
        std::memcpy(&u, src + i * 2, 2);
        cp = u;
        // The second half is read only when there is another unit; a half without its partner
        // becomes '?' below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < sourceLength) {
          std::uint16_t v;
          std::memcpy(&v, src + (i + 1) * 2, 2);
          if (v >= 0xDC00 && v <= 0xDFFF) {
            // D83D DE00 gives 0xF600 + 0x10000, which is U+1F600.
            cp = (((u & 0x3FFu) << 10) | (v & 0x3FFu)) + 0x10000;
            used = 2;
          }
        }
        if (used == 1 && u >= 0xD800 && u <= 0xDFFF) cp = kReplacement;
      } else {
        std::memcpy(&cp, src + i * 4, 4);
      }
      // The output is full; characters already written stay whole, since emit writes all of one or
      // nothing.
      if (!emit(sink, outUnit, cp)) break;
      i += used;
    }
    resultLength = sink.used();
    return resultLength;
  }

  if (to == kCodePageUtf32) {
    // Through UTF-16 in machine order, then decoded.
    const std::string u16name = kLittleEndian ? "UTF-16LE" : "UTF-16BE";
    std::size_t lossy = 0;
    // Room for two UTF-16 units per input byte, plus some for very short input: 3 bytes get 22.
    const std::size_t room = sourceLength * inUnit * 2 + 16;
    std::vector<std::uint16_t> mid(room);
    const std::size_t units = iconvConvert("UTF-16", fromEncoding, src, sourceLength * inUnit, inUnit, mid.data(),
                                           room, 2, lossy);
    lossyCount += lossy;
    TextConverter second;
    second.fromEncoding = "UTF-16";
    second.toEncoding = toEncoding;
    second.source = mid.data();
    second.sourceLength = units;
    second.resultLength = resultLength;
    resultLength = second.convert(output);
    return resultLength;
  }

  std::size_t lossy = 0;
  resultLength = iconvConvert(toEncoding, fromEncoding, src, sourceLength * inUnit, inUnit, output, resultLength,
                              to == kCodePageUtf16 ? 2 : 1, lossy);
  lossyCount += lossy;
  return resultLength;
}

// Converts a whole byte string in two passes. An encoding that iconv cannot open gives an empty
// string.
std::string convertText(std::string_view bytes, std::string_view toName, std::string_view fromName,
                        std::size_t* lossy) {
  TextConverter c;
  c.fromEncoding = std::string(fromName);
  c.toEncoding = std::string(toName);
  const std::size_t inUnit = TextConverter::unitSize(fromName);
  const std::size_t outUnit = TextConverter::unitSize(toName);
  c.source = bytes.data();
  // An incomplete unit at the end is left out: 5 bytes of UTF-16 are 2 units.
  c.sourceLength = bytes.size() / inUnit;
  const std::size_t units = c.convert(nullptr);
  std::string out(units * outUnit, '\0');
  // The counting pass already added its losses; without this they would be reported twice.
  c.lossyCount = 0;
  c.resultLength = units;
  const std::size_t written = c.convert(out.data());
  out.resize(written * outUnit);
  if (lossy) *lossy = c.lossyCount;
  return out;
}

// ---- declared encoding ----

namespace {

// The value of a tag's attribute (names compared without regard to ASCII case).
std::optional<std::string> tagAttribute(std::string_view t, std::size_t start, std::size_t end, std::string_view name) {
  // Starts behind the opening bracket and the tag name; xmlNameToken moves pos past each name it
  // answers.
  std::size_t pos = start + 1 + xmlTagName(t, start).size();
  while (true) {
    while (pos < end && isXmlSpace(static_cast<unsigned char>(t[pos]))) ++pos;
    if (pos >= end) return std::nullopt;
    const char c = t[pos];
    if (c == '>' || c == '?' || c == '/') return std::nullopt;
    const std::string_view token = xmlNameToken(t, pos, end);
    std::size_t q = pos;
    while (q < end && isXmlSpace(static_cast<unsigned char>(t[q]))) ++q;
    if (q >= end || t[q] != '=') continue;
    ++q;
    while (q < end && isXmlSpace(static_cast<unsigned char>(t[q]))) ++q;
    std::string value;
    if (q < end && (t[q] == '"' || t[q] == '\'')) {
      std::size_t close = t.find(t[q], q + 1);
      // An unclosed quote takes the rest of the tag.
      if (close == std::string_view::npos || close >= end) close = end;
      value = std::string(t.substr(q + 1, close - q - 1));
      pos = std::min(end, close + 1);
    } else {
      std::size_t e = q;
      const std::string_view v = (q < end && t[q] != '>' && t[q] != '/' && t[q] != '?') ? xmlNameToken(t, e, end) : "";
      value = std::string(v);
      pos = std::max(e, q);
    }
    // Compared only once the value has been consumed, so text inside another attribute's quoted
    // value is not taken for a name. The first match wins.
    if (equalsIgnoringAsciiCase(token, name)) return value;
  }
}

}  // namespace

// Walks the nodes from the start and stops as soon as the answer is settled: at the XML
// declaration, at a first start tag other than html, at a Content-Type meta tag, or at the end of
// head. An empty string means that no encoding was found.
std::string declaredEncoding(std::string_view text) {
  std::size_t pos = 0;
  bool html = false;
  while (true) {
    const XmlNode node = scanXmlNode(text, pos);
    if (node.kind == kNodeEnd || node.kind == kNodeError) return {};
    const std::size_t end = node.start + node.length;
    // An XML declaration counts only at the very start of the text; p at 2 skips its two opening
    // characters.
    if (node.kind == kNodeProcessingInstruction && node.start == 0) {
      std::size_t p = 2;
      if (equalsIgnoringAsciiCase(xmlNameToken(text, p, end), "xml")) {
        // The declaration reads like a tag whose name is "?xml".
        return tagAttribute(text, 0, end, "encoding").value_or("");
      }
    } else if (node.kind == kNodeStartTag) {
      const std::string_view name = xmlTagName(text, node.start);
      if (!html) {
        if (!equalsIgnoringAsciiCase(name, "html")) return {};
        html = true;
      } else if (equalsIgnoringAsciiCase(name, "meta")) {
        const auto equiv = tagAttribute(text, node.start, end, "http-equiv");
        if (equiv && equalsIgnoringAsciiCase(*equiv, "Content-Type")) {
          const std::string content = tagAttribute(text, node.start, end, "content").value_or("");
          std::size_t p = 0;
          while (p < content.size()) {
            const std::string_view tok = xmlNameToken(content, p, content.size());
            if (tok.empty()) break;
            if (equalsIgnoringAsciiCase(tok, "charset")) {
              std::size_t q = p;
              // The first call moves q past the equals sign, so the second answers the token
              // behind it.
              if (xmlNameToken(content, q, content.size()) == "=") return std::string(xmlNameToken(content, q, content.size()));
            }
          }
          return {};
        }
      }
    } else if (node.kind == kNodeEndTag && equalsIgnoringAsciiCase(xmlTagName(text, node.start), "head")) {
      return {};
    }
    pos = end;
  }
}

}  // namespace airplay
