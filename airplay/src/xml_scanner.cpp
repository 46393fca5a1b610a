// The node scanner, references, escaping and result records: everything that reads or writes XML
// text without an element table.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "airplay/xml_document.h"
#include "xml_entities.h"
#include "xml_text.h"

namespace airplay {

namespace {


// A start tag opens with one of these after '<'; everything from 'a' upwards counts, so UTF-8 names
// are start tags too.
bool isStartTagByte(unsigned char c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || c >= 'a';
}

// A default value, with pos at npos, tells the caller that the text ran out before the tag ended.
struct TagEnd {
  std::size_t pos = npos;  // the '>' (or, for error nodes, the '<' before which the node ends)
  bool empty = false;
  bool atLt = false;
};

// Quotes count only as attribute values (after '='), so a '>' inside a quoted value does not end
// the tag while a stray quote elsewhere cannot swallow the rest of the text.
TagEnd findTagEnd(std::string_view t, std::size_t pos, bool stopAtLt) {
  const std::size_t n = t.size();
  bool slashInValue = false;
  while (pos < n) {
    const unsigned char c = static_cast<unsigned char>(t[pos]);
    if (c == '>') {
      const bool empty = pos > 0 && t[pos - 1] == '/' && !slashInValue;
      return {pos, empty, false};
    }
    if (stopAtLt && c == '<') return {pos, false, true};
    if (c == '=') {
      std::size_t q = pos + 1;
      while (q < n && isXmlSpace(static_cast<unsigned char>(t[q]))) ++q;
      if (q < n && (t[q] == '"' || t[q] == '\'')) {
        const std::size_t e = t.find(t[q], q + 1);
        if (e == npos) return {};
        pos = e + 1;
        slashInValue = false;
        continue;
      }
      // An unquoted value runs up to white space or '>'. The value x/ is two bytes long and keeps
      // its slash, while a lone / after the '=' is too short to count as a value and still marks
      // an empty element.
      const std::size_t valueStart = q;
      while (q < n && !isXmlSpace(static_cast<unsigned char>(t[q])) && t[q] != '>' &&
             !(stopAtLt && t[q] == '<'))
        ++q;
      // <a href=x/> keeps its '/' in the value; <a b=/> and <a b=x"/> are empty elements.
      slashInValue = q > valueStart + 1 && t[q - 1] == '/' && t[q - 2] != '"' && t[q - 2] != '\'';
      pos = q;
      continue;
    }
    // Any byte after the value clears the flag, so in b=x/ followed by a space and another slash,
    // that second slash does mark an empty element.
    slashInValue = false;
    ++pos;
  }
  return {};
}

// A declaration inside a document type ends at its own '>' outside quotes.
std::size_t findDeclarationEnd(std::string_view t, std::size_t pos) {
  while (pos < t.size()) {
    const char c = t[pos];
    if (c == '>') return pos;
    // Unlike in findTagEnd, a quote counts wherever it stands, because declarations quote their
    // values without an '='.
    if (c == '"' || c == '\'') {
      const std::size_t e = t.find(c, pos + 1);
      if (e == npos) return npos;
      pos = e + 1;
      continue;
    }
    ++pos;
  }
  return npos;
}

}  // namespace

// Works for start and end tags, as one '/' after the '<' is skipped. The result is a view into
// text, so it must be copied if it is to outlive a change of that text. A start at or past the end
// gives an empty view.
std::string_view xmlTagName(std::string_view text, std::size_t start) {
  std::size_t b = start + 1;
  if (b < text.size() && text[start] == '<' && text[b] == '/') ++b;
  std::size_t e = b;
  while (e < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[e]);
    if (isXmlSpace(c) || c == '/' || c == '>') break;
    ++e;
  }
  return b <= text.size() ? text.substr(b, e - b) : std::string_view();
}

// Repeated calls split a tag into its parts: a="x" comes out as a, =, ", x and ". An empty result
// means that nothing but white space was left before end.
std::string_view xmlNameToken(std::string_view text, std::size_t& pos, std::size_t end) {
  end = std::min(end, text.size());
  while (pos < end && isXmlSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= end) return {};
  const std::size_t b = pos;
  if (isXmlTokenDelimiter(static_cast<unsigned char>(text[pos]))) {
    ++pos;
    return text.substr(b, 1);
  }
  while (pos < end && !isXmlTokenDelimiter(static_cast<unsigned char>(text[pos]))) ++pos;
  return text.substr(b, pos - b);
}

// Classifies the node that begins at p and measures it up to and including its closing mark.
// cutOff tells the caller that the node touches the end of the text, so that more text could
// change its kind or length. Pass a null record to scan without writing result records.
XmlNode scanXmlNode(std::string_view t, std::size_t p, std::string* record) {
  const std::size_t n = t.size();
  XmlNode node;
  node.start = p;
  if (p >= n) return node;

  if (t[p] != '<') {
    std::size_t q = t.find('<', p);
    if (q == npos) q = n;
    node.kind = kNodeWhitespace;
    for (std::size_t i = p; i < q; ++i) {
      if (!isXmlSpace(static_cast<unsigned char>(t[i]))) {
        node.kind = kNodeText;
        break;
      }
    }
    node.length = q - p;
    node.cutOff = q == n;
    return node;
  }

  auto unterminated = [&](const char* type) {
    if (record) writeResultRecord(*record, "unterminated_tag_syntax", {{"type", type}, {"offset", std::to_string(p)}});
    node.kind = kNodeError;
    node.length = n - p;
    node.cutOff = true;
    return node;
  };
  // The bad node ends after the next '>' or just before the next '<', whichever comes first, so
  // scanning resumes at the following tag. A '<' at offset 0 with a '1' after it and another '<'
  // at 3 gives a node of length 3.
  auto syntaxError = [&](const char* word) {
    if (record) writeResultRecord(*record, word, {{"offset", std::to_string(p)}});
    node.kind = kNodeError;
    const TagEnd e = findTagEnd(t, p + 1, true);
    if (e.pos == npos) {
      node.length = n - p;
      node.cutOff = true;
    } else {
      node.length = (e.atLt ? e.pos : e.pos + 1) - p;
    }
    return node;
  };
  auto complete = [&](int kind, std::size_t end) {
    node.kind = kind;
    node.length = end - p;
    return node;
  };

  if (p + 1 >= n) return unterminated("tag");
  const unsigned char c = static_cast<unsigned char>(t[p + 1]);
  if (c == '/') {
    const std::size_t e = t.find('>', p + 2);
    return e == npos ? unterminated("end_tag") : complete(kNodeEndTag, e + 1);
  }
  if (c == '?') {
    const std::size_t e = t.find("?>", p + 2);
    return e == npos ? unterminated("processing_instruction") : complete(kNodeProcessingInstruction, e + 2);
  }
  if (c == '!') {
    if (p + 2 >= n) return unterminated("tag");
    const char c2 = t[p + 2];
    if (c2 == '-') {
      if (p + 3 >= n) return unterminated("tag");
      if (t[p + 3] != '-') return syntaxError("comment_tag_syntax");
      // The search starts behind the two opening dashes, so they cannot serve as part of the
      // closing mark too.
      const std::size_t e = t.find("-->", p + 4);
      return e == npos ? unterminated("comment") : complete(kNodeComment, e + 3);
    }
    if (c2 == '[') {
      if (p + 3 >= n) return unterminated("tag");
      if (t[p + 3] != 'C') return syntaxError("cdata_section_syntax");
      const std::size_t e = t.find("]]>", p + 4);
      return e == npos ? unterminated("cdata_section") : complete(kNodeCdata, e + 3);
    }
    if (c2 == 'D') {
      // The '>' of a nested declaration or comment must not end the document type, so each of
      // these is stepped over whole. The letters tested below begin ATTLIST, ELEMENT, ENTITY and
      // NOTATION.
      std::size_t q = p + 3;
      while (true) {
        const std::size_t r = t.find_first_of("<>", q);
        if (r == npos) return unterminated("document_type");
        if (t[r] == '>') return complete(kNodeDocumentType, r + 1);
        if (r + 1 < n && t[r + 1] == '!') {
          if (r + 2 >= n) return unterminated("document_type");
          const char d = t[r + 2];
          if (d == 'A' || d == 'E' || d == 'N') {
            const std::size_t e = findDeclarationEnd(t, r + 3);
            if (e == npos) return unterminated("document_type");
            q = e + 1;
            continue;
          }
          if (d == '-' && r + 3 < n && t[r + 3] == '-') {
            const std::size_t e = t.find("-->", r + 4);
            if (e == npos) return unterminated("document_type");
            q = e + 3;
            continue;
          }
          // One dash at the very end may still become a comment when more text arrives, so this is
          // not yet a syntax error.
          if (d == '-' && r + 3 >= n) return unterminated("document_type");
          return syntaxError("doctype_tag_syntax");
        }
        q = r + 1;
      }
    }
    return syntaxError("exclamation_tag_syntax");
  }
  if (isStartTagByte(c)) {
    const TagEnd e = findTagEnd(t, p + 1, false);
    if (e.pos == npos) return unterminated("start_tag");
    node.emptyElement = e.empty;
    return complete(kNodeStartTag, e.pos + 1);
  }
  return syntaxError("first_tag_syntax");
}

// ---- references ----

namespace {

// Entity names as written, and again in lower case for lookups that ignore case. When two names
// fold to the same key, the one with a capital wins in either order: from Auml and auml, the
// folded key auml gets the code of Auml.
struct EntityMaps {
  std::unordered_map<std::string, unsigned> exact;
  std::unordered_map<std::string, unsigned> folded;
  EntityMaps() {
    for (const XmlEntity& e : kXmlEntities) {
      exact.emplace(e.name, e.codePoint);
      std::string lower = e.name;
      bool capital = false;
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') {
          ch = static_cast<char>(ch - 'A' + 'a');
          capital = true;
        }
      }
      auto [it, inserted] = folded.emplace(lower, e.codePoint);
      if (!inserted && capital) it->second = e.codePoint;
    }
  }
};

// The maps are built on the first call, and the language guarantees that this happens once even if
// several threads arrive together.
const EntityMaps& entityMaps() {
  static const EntityMaps maps;
  return maps;
}

// Takes the part between '&' and ';' and returns 0 when it names no character. For #x41 the digits
// give 4 * 16 + 1 = 65. The range is tested after each digit, so a long row of digits cannot
// overflow v.
unsigned referenceCodePoint(std::string_view name) {
  if (name.empty()) return 0;
  if (name[0] == '#') {
    std::size_t i = 1;
    unsigned base = 10;
    if (i < name.size() && (name[i] == 'x' || name[i] == 'X')) {
      base = 16;
      ++i;
    }
    if (i >= name.size()) return 0;
    std::uint64_t v = 0;
    for (; i < name.size(); ++i) {
      const char ch = name[i];
      unsigned d;
      if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
      else if (base == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
      else if (base == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
      else return 0;
      v = v * base + d;
      if (v > 0x10FFFF) return 0;
    }
    return static_cast<unsigned>(v);
  }
  return xmlEntityCodePoint(name);
}

// '#' may only open a reference, while digits, '-' and '.' may only follow the first byte.
bool isRefStartByte(unsigned char c) {
  return c == '#' || c == ':' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool isRefByte(unsigned char c) {
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == ':' || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// The length of a well-formed reference at `p` ('&' there) including '&' and ';', or 0.
std::size_t wellFormedReference(std::string_view t, std::size_t p) {
  // Only the form is tested, not whether the name is known: an unknown name between '&' and ';'
  // counts too, and lt gives 4.
  std::size_t q = p + 1;
  if (q >= t.size() || !isRefStartByte(static_cast<unsigned char>(t[q]))) return 0;
  ++q;
  while (q < t.size() && isRefByte(static_cast<unsigned char>(t[q]))) ++q;
  if (q < t.size() && t[q] == ';') return q + 1 - p;
  return 0;
}

// With keep set, references already in the text survive: a&lt;& becomes a&lt;&amp; and without it
// a&amp;lt;&amp;. Quotes are replaced only for attributes, where they could end the value.
std::string escape(std::string_view t, bool keep, bool attribute) {
  std::string out;
  out.reserve(t.size() + t.size() / 10 + 7);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    switch (c) {
      case '&': {
        const std::size_t len = keep ? wellFormedReference(t, i) : 0;
        if (len) {
          out.append(t.substr(i, len));
          i += len - 1;
        } else {
          out += "&amp;";
        }
        break;
      }
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      case '\'':
        if (attribute) out += "&apos;";
        else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The exact spelling goes first because case can tell two entities apart. An unknown name gives 0.
unsigned xmlEntityCodePoint(std::string_view name) {
  const EntityMaps& maps = entityMaps();
  std::string key(name);
  if (auto it = maps.exact.find(key); it != maps.exact.end()) return it->second;
  for (char& ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (auto it = maps.folded.find(key); it != maps.folded.end()) return it->second;
  return 0;
}

std::vector<std::pair<std::string, unsigned>> xmlEntityTable() {
  std::vector<std::pair<std::string, unsigned>> out;
  for (const XmlEntity& e : kXmlEntities) out.emplace_back(e.name, e.codePoint);
  return out;
}

// Does not check cp, so the caller must rule out surrogates and values above 0x10FFFF, as
// decodeXmlReferences does. U+00E9 takes the second branch and becomes C3 A9.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decodeXmlReferences(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (c != '&') {
      out += c;
      continue;
    }
    // A reference reaches its ';' within 9 bytes, all ASCII.
    std::size_t semi = npos;
    // The ';' may stand at i + 9 at the latest, which leaves 8 bytes for the name: #1114111, the
    // highest code point in decimal, just fits.
    const std::size_t lim = std::min(n, i + 10);
    for (std::size_t j = i + 1; j < lim; ++j) {
      const unsigned char u = static_cast<unsigned char>(t[j]);
      if (u >= 0x80) break;
      if (u == ';') {
        semi = j;
        break;
      }
    }
    if (semi == npos) {
      out += c;
      continue;
    }
    // 0, surrogates and values beyond Unicode have no UTF-8 form: the '&' stays a plain byte.
    const unsigned cp = referenceCodePoint(t.substr(i + 1, semi - i - 1));
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += c;
      continue;
    }
    appendUtf8(out, cp);
    // Moving past the ';' means decoded output is not decoded again: &amp;lt; becomes &lt; and
    // stays so.
    i = semi;
  }
  return out;
}

std::string escapeXmlText(std::string_view text, bool keepReferences) {
  return escape(text, keepReferences, false);
}

std::string escapeXmlAttribute(std::string_view text, bool keepReferences) {
  return escape(text, keepReferences, true);
}

std::string xmlCdataForm(std::string_view text) {
  std::string out = "<![CDATA[";
  std::size_t pos = 0;
  while (true) {
    const std::size_t e = text.find("]]>", pos);
    if (e == npos) break;
    out.append(text.substr(pos, e - pos));
    // A section cannot contain its own closing mark, so the mark is split over two sections. For
    // a]]>b the first holds a]] and the second >b, which join to the same text when read.
    out += "]]]]><![CDATA[>";
    pos = e + 3;
  }
  out.append(text.substr(pos));
  out += "]]>";
  return out;
}

// ---- result records ----

namespace {

// An attribute value of a record, escaped and cut to kRecordValueLimit bytes: a name from the
// document (a tag name of any length, whose escaping can grow it six-fold) must not let one record
// outgrow the cap on the result text. The cut never splits a character or an entity.
std::string recordValue(std::string_view value) {
  std::string e = escapeXmlAttribute(value);
  if (e.size() <= kRecordValueLimit) return e;
  // The cut first moves back to the start of a character, then to the '&' of an entity whose ';'
  // would be lost. With a limit of 10, abcdefg&amp; has its '&' at 7 and its ';' at 11, so it is
  // cut to abcdefg.
  std::size_t cut = kRecordValueLimit;
  while (cut > 0 && (static_cast<unsigned char>(e[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t amp = e.rfind('&', cut - 1);
  if (amp != npos && e.find(';', amp) >= cut) cut = amp;
  e.resize(cut);
  return e;
}

}  // namespace

void writeResultRecord(std::string& result, std::string_view word, std::initializer_list<RecordAttribute> attributes) {
  // The limit is tested before writing, so a record is written whole or not at all, and the last
  // one may carry the text past the limit. Only values are escaped; word and the attribute names
  // must already be valid XML names.
  if (result.size() >= kResultTextLimit) return;
  // The bytes the writer produces for an empty element appended without a line break and its
  // attributes set one after the other.
  result += '<';
  result.append(word);
  for (const RecordAttribute& a : attributes) {
    result += ' ';
    result.append(a.name);
    result += "=\"";
    result += recordValue(a.value);
    result += '"';
  }
  result += "/>";
}

// Changes the first record named word in place, where writeResultRecord would append another. The
// result text is loaded as a document, the attributes are set on that element and the whole text
// is written back. If there is no such record, one is appended, subject to the limit.
void updateResultRecord(std::string& result, std::string_view word, std::initializer_list<RecordAttribute> attributes) {
  XmlDocument scratch;
  scratch.setText(std::string_view(result));
  if (!scratch.nextElement(word)) {
    writeResultRecord(result, word, attributes);
    return;
  }
  const int index = scratch.currentPos();
  for (const RecordAttribute& a : attributes) scratch.setAttribute(index, a.name, a.value);
  result = scratch.text();
}

}  // namespace airplay

