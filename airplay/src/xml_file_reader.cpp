/*
 * Reads an XML document one element at a time while holding just a sliding window of its text.
 * Positions are offsets from the start of the document: windowStart_ is where window_ begins, and
 * text before consumed_ may be dropped. nextElement moves along the siblings of the current level,
 * elementText reads the element it stopped on, and enterElement steps inside that element.
 * Scanning goes through scanAt, which calls refill when a node runs past the window, so no
 * position before consumed_ may be scanned again.
 */
#include "airplay/xml_file_reader.h"

#include <algorithm>

#include "xml_text.h"

namespace airplay {

XmlFileReader::XmlFileReader(XmlFile& file, std::size_t firstBlock) : file_(file), blockSize_(std::max<std::size_t>(firstBlock, 8)) {}

bool XmlFileReader::refill() {
  if (file_.atEnd()) return false;
  // Drop what the scanner has consumed; grow the block when most of the window is still unread,
  // so a large element needs few refills.
  const std::uint64_t drop = consumed_ - windowStart_;
  window_.erase(0, static_cast<std::size_t>(drop));
  windowStart_ = consumed_;
  const std::size_t unconsumed = window_.size();
  if (unconsumed > blockSize_ / 2) blockSize_ *= 2;
  const std::size_t room = blockSize_ > unconsumed ? blockSize_ - unconsumed : 0;
  // The request is a multiple of 4 and never 0, even when the window already fills the block. With
  // a block of 8 and 3 bytes unread, room is 5 and the request is 8.
  file_.blockLength = room / 4 * 4 + 4;
  std::string text;
  if (!file_.readText(text)) {
    if (result_.size() < kResultTextLimit) result_ += file_.resultText();
    return false;
  }
  window_ += text;
  peakWindow_ = std::max(peakWindow_, window_.size());
  return true;
}

// Takes and returns document offsets, though the scan works on window indexes. The index is
// computed afresh each round because refill moves windowStart_. When the file gives no more, a
// cut-off node is returned as it stands.
XmlNode XmlFileReader::scanAt(std::uint64_t pos) {
  while (true) {
    XmlNode node = scanXmlNode(window_, static_cast<std::size_t>(pos - windowStart_), nullptr);
    if ((node.kind != kNodeEnd && !node.cutOff) || !refill()) {
      node.start += static_cast<std::size_t>(windowStart_);
      return node;
    }
  }
}

// Returns the offset just past the element's end tag, or where the text ran out. An end tag closes
// the innermost open element of its name and whatever was opened inside it: with a and then b
// open, an end tag for a empties the list. An end tag that matches nothing is passed over.
std::uint64_t XmlFileReader::skipElement(const std::string& name, std::uint64_t from) {
  std::vector<std::string> inner{name};
  std::uint64_t pos = from;
  while (true) {
    const XmlNode node = scanAt(pos);
    if (node.kind == kNodeEnd) return pos;
    const std::string_view w(window_);
    const std::size_t rel = static_cast<std::size_t>(node.start - windowStart_);
    if (node.kind == kNodeStartTag && !node.emptyElement) {
      inner.emplace_back(xmlTagName(w, rel));
    } else if (node.kind == kNodeEndTag) {
      const std::string_view tag = xmlTagName(w, rel);
      auto it = std::find(inner.rbegin(), inner.rend(), tag);
      if (it != inner.rend()) {
        inner.erase(std::prev(it.base()), inner.end());
        if (inner.empty()) {
          consumed_ = node.start + node.length;
          return consumed_;
        }
      } else if (std::find(open_.begin(), open_.end(), tag) != open_.end()) {
        return node.start;  // closes an element we are inside: the skipped one was never ended
      }
    }
    // A skipped element is never read again: its text leaves the window as the scan goes.
    pos = node.start + node.length;
    consumed_ = pos;
  }
}

bool XmlFileReader::nextElement(std::string_view path) {
  if (levelEnded_) return false;
  // The path's syntax is checked by a loaded document (on a stand-in element named after the first
  // step); bad paths find nothing.
  XmlDocument probe;
  std::optional<std::string> step;
  if (!path.empty()) {
    probe.setText("<p/>");
    std::string p(path);
    if (path[0] == '/') return false;
    std::size_t e = 0;
    while (e < p.size() && p[e] != ' ' && p[e] != '/' && p[e] != '=' && p[e] != '[' && p[e] != ']') ++e;
    if (e == 0 || !probe.nextElement(p.replace(0, e, "p"))) return false;
    step = std::string(path.substr(0, e));
  }
  std::uint64_t pos = consumed_;
  if (current_) {
    // elementText may have found the end already; otherwise the content is skipped here, so that
    // its children are not taken for siblings.
    if (!current_->end) current_->end = current_->empty ? current_->contentStart : skipElement(current_->name, current_->contentStart);
    pos = *current_->end;
    consumed_ = std::max(consumed_, pos);
    current_.reset();
  }
  while (true) {
    const XmlNode node = scanAt(pos);
    if (node.kind == kNodeEnd) return false;
    const std::string_view w(window_);
    const std::size_t rel = static_cast<std::size_t>(node.start - windowStart_);
    if (node.kind == kNodeEndTag) {
      if (!open_.empty()) {
        const std::string_view tag = xmlTagName(w, rel);
        if (std::find(open_.begin(), open_.end(), tag) != open_.end()) {
          levelEnded_ = true;
          // The end tag itself stays unconsumed, and levelEnded_ makes later calls on this level
          // return false at once.
          consumed_ = node.start;
          return false;
        }
      }
    } else if (node.kind == kNodeStartTag) {
      Current c;
      c.name = std::string(xmlTagName(w, rel));
      c.start = node.start;
      c.contentStart = node.start + node.length;
      c.empty = node.emptyElement;
      std::size_t tp = rel + 1;
      const bool match = !step || xmlNameToken(w, tp, w.size()) == *step;
      if (match) {
        // Consuming only up to the element's '<' keeps its content in the window, so elementText
        // can be called more than once.
        consumed_ = c.start;
        current_ = std::move(c);
        return true;
      }
      pos = c.empty ? c.contentStart : skipElement(c.name, c.contentStart);
      continue;
    }
    pos = node.start + node.length;
    consumed_ = pos;
  }
}

bool XmlFileReader::enterElement() {
  if (!current_) return false;
  if (current_->empty) {
    // An empty element has no end tag to meet, so its name is not pushed and the next call of
    // nextElement returns false.
    levelEnded_ = true;
  } else {
    open_.push_back(current_->name);
    levelEnded_ = false;
  }
  consumed_ = current_->contentStart;
  current_.reset();
  return true;
}

std::string XmlFileReader::elementText() {
  if (!current_ || current_->empty) return {};
  // Collect the content's nodes up to the element's own end tag; any child element makes it "".
  std::string out;
  std::string raw;
  // Chooses the result. Content of blanks alone is returned as it is, but once a comment, a CDATA
  // section or other markup turns up, white-space nodes are left out and the text nodes are
  // joined.
  bool nodesOnly = false;
  bool child = false;
  std::uint64_t pos = current_->contentStart;
  std::vector<std::string> inner{current_->name};
  while (true) {
    const XmlNode node = scanAt(pos);
    if (node.kind == kNodeEnd) return {};  // never ended: no content, as a loaded document reads it
    const std::string_view w(window_);
    const std::size_t rel = static_cast<std::size_t>(node.start - windowStart_);
    if (node.kind == kNodeEndTag) {
      const std::string_view tag = xmlTagName(w, rel);
      auto it = std::find(inner.rbegin(), inner.rend(), tag);
      if (it != inner.rend()) {
        inner.erase(std::prev(it.base()), inner.end());
        if (inner.empty()) {
          current_->end = node.start + node.length;
          break;
        }
      }
      nodesOnly = true;
    } else if (node.kind == kNodeStartTag) {
      child = true;
      if (!node.emptyElement) inner.emplace_back(xmlTagName(w, rel));
    } else if (inner.size() == 1) {
      const std::string_view body = w.substr(rel, node.length);
      if (node.kind == kNodeText || node.kind == kNodeWhitespace) {
        raw.append(body);
        if (node.kind == kNodeText) out += decodeXmlReferences(body);
      } else {
        nodesOnly = true;
        // The opening mark takes 9 bytes and the closing one 3, so a 14-byte node holds 2 bytes of
        // text. The size test keeps the subtraction from wrapping on a shorter node.
        if (node.kind == kNodeCdata && body.size() >= 12) out.append(body.substr(9, body.size() - 12));
      }
    }
    pos = node.start + node.length;
  }
  if (child) return {};
  return nodesOnly ? out : decodeXmlReferences(raw);
}

}  // namespace airplay
