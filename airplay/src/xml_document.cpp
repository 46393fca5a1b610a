/*
 * Holds an XML text together with a table of element records that point into it by byte offset.
 * Record 0 stands for the document, so 0 also serves as "no element" in links and cursor
 * positions. Loading scans the text node by node, keeps a stack of open elements and repairs
 * unended ones. A cursor of parent, current and child positions walks the tree and tells where new
 * elements go. Edits pass through splice(), which changes the text and corrects the records'
 * offsets. In write mode just the live element keeps a record, and text before it moves out to the
 * file.
 */
#include "airplay/xml_document.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <limits>
#include <unordered_map>

#include "airplay/xml_file.h"
#include "xml_text.h"

namespace airplay {

namespace {
// Must stay 2 to the 16th: at() and add() find the page by shifting an index 16 bits.
constexpr std::size_t kPageRecords = 65536;  // records per page of the element table
}  // namespace

// Element records in pages of 65,536, so that a large document grows by whole pages instead of
// moving every record it already has.
class XmlDocument::Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    for (Page& p : pages_) std::free(p.data);
  }

  void reset(std::size_t reserve) {
    // Pages stay allocated across loads; only the records in use are ever written.
    for (Page& p : pages_) p.size = 0;
    // Lowered so that grow() sets the new limit; pages with enough capacity are not allocated
    // again. Every index handed out before is void from here on.
    reserved_ = 0;
    used_ = 0;
    grow(reserve);
  }

  // No bounds check. Index 70000 is slot 4464 of page 1. The reference lasts until add() enlarges
  // the page, since realloc may move it.
  ElementRecord& at(std::size_t i) { return pages_[i >> 16].data[i & 0xFFFF]; }

  // Adds one record; answers its index.
  std::size_t add() {
    if (used_ == reserved_) grow(reserved_ + std::max<std::size_t>(used_ / 2, 1));
    Page& p = pages_[used_ >> 16];
    p.data[p.size++] = ElementRecord{};
    return used_++;
  }

 private:
  // Records are trivially copyable, so a page grows with realloc, which moves large blocks by
  // remapping instead of copying and touching every record again.
  struct Page {
    ElementRecord* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  static_assert(std::is_trivially_copyable_v<ElementRecord>);

  void grow(std::size_t total) {
    const std::size_t pagesNeeded = (total + kPageRecords - 1) / kPageRecords;
    if (pagesNeeded > pages_.capacity()) pages_.reserve(2 * (pagesNeeded - 1) + 4);
    while (pages_.size() < pagesNeeded) pages_.emplace_back();
    for (std::size_t i = 0; i < pagesNeeded; ++i) {
      Page& p = pages_[i];
      const std::size_t want = std::min(kPageRecords, total - i * kPageRecords);
      if (want <= p.capacity) continue;
      // On failure realloc leaves the old block alone and p.data still owns it, so the records
      // survive and the destructor frees them.
      void* grown = std::realloc(p.data, want * sizeof(ElementRecord));
      if (!grown) throw std::bad_alloc();
      p.data = static_cast<ElementRecord*>(grown);
      p.capacity = want;
    }
    reserved_ = total;
  }

  std::vector<Page> pages_;
  std::size_t reserved_ = 0;
  std::size_t used_ = 0;
};

XmlDocument::XmlDocument() : table_(std::make_unique<Table>()) { table_->reset(1); table_->add(); }
XmlDocument::~XmlDocument() = default;

ElementRecord& XmlDocument::rec(int index) { return table_->at(static_cast<std::size_t>(index)); }

// Out-of-range indexes get a shared empty record, so callers may read fields without testing the
// index first. Index 0 is in range and gives the document's record.
const ElementRecord& XmlDocument::record(int index) const {
  static const ElementRecord none{};
  if (index < 0 || index >= freeIndex_) return none;
  return table_->at(static_cast<std::size_t>(index));
}

// Takes a slot given back in write mode if there is one, else adds one. Adding can move a page, so
// references obtained from rec() must be fetched again after this call. freeIndex_ stays one past
// the highest record added since the last reset.
int XmlDocument::newRecord() {
  if (!freeList_.empty()) {
    const int reused = freeList_.back();
    freeList_.pop_back();
    rec(reused) = ElementRecord{};
    return reused;
  }
  const std::size_t i = table_->add();
  freeIndex_ = static_cast<int>(i + 1);
  return static_cast<int>(i);
}

bool XmlDocument::setText(const char* text) {
  return setText(text ? std::string_view(text) : std::string_view());
}

bool XmlDocument::setText(std::string_view text) {
  if (writeFile_) return false;
  text_.assign(text.data(), text.size());
  result_.clear();
  load();
  return checkTree();
}

// True means no error flag and exactly one top-level element. Write mode keeps no tree to check,
// so it passes.
bool XmlDocument::checkTree() const {
  if (writeFile_) return true;
  const ElementRecord& r0 = table_->at(0);
  if (r0.flags & kDocumentHasErrors) return false;
  if (r0.firstChild == 0) return false;
  return table_->at(static_cast<std::size_t>(r0.firstChild)).nextSibling == 0;
}

// ---- load ----

namespace {
// Open element names with their stack depths, so that an end tag finds its element without walking
// a deep stack.
class OpenNames {
 public:
  // The depths of one name grow towards the back, so the innermost is the last. With a, b and a
  // open in that order, a has depths 0 and 2 and b has 1.
  void push(std::string_view name, std::size_t depth) { map_[std::string(name)].push_back(depth); }
  void pop(std::string_view name) {
    auto it = map_.find(std::string(name));
    if (it == map_.end()) return;
    it->second.pop_back();
    if (it->second.empty()) map_.erase(it);
  }
  std::optional<std::size_t> innermost(std::string_view name) const {
    auto it = map_.find(std::string(name));
    if (it == map_.end()) return std::nullopt;
    return it->second.back();
  }

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> map_;
};
}  // namespace

void XmlDocument::load() {
  // A guess of one element per 64 bytes: 6,400 bytes reserve 108 records. A denser text makes the
  // table grow.
  table_->reset(text_.size() / 64 + 8);
  table_->add();
  freeIndex_ = 1;
  parentPos_ = currentPos_ = childPos_ = 0;
  ElementRecord& r0 = rec(0);
  r0.start = 0;
  r0.length = static_cast<std::uint32_t>(text_.size());
  if (text_.empty()) return;

  std::vector<int> stack;
  OpenNames names;
  bool moved = false;
  std::size_t pos = 0;
  std::string syntax;
  auto markError = [&] {
    rec(0).flags |= kDocumentHasErrors;
    if (!stack.empty()) rec(stack.back()).flags |= kElementErrorInside;
  };
  auto closeFrom = [&](std::size_t keep, std::size_t offset2) {
    if (stack.size() <= keep) return;
    // Names leave the index while the stack still lists them, because closeUnended() cuts the
    // stack. Innermost first matches the order in which pop() drops depths.
    for (std::size_t j = stack.size(); j-- > keep;) names.pop(xmlTagName(text_, rec(stack[j]).start));
    closeUnended(stack, keep, offset2);
    moved = true;
  };

  while (true) {
    syntax.clear();
    const XmlNode node = scanXmlNode(text_, pos, &syntax);
    if (node.kind == kNodeEnd) break;
    switch (node.kind) {
      case kNodeStartTag: {
        const int idx = newRecord();
        ElementRecord& r = rec(idx);
        r.start = static_cast<std::uint32_t>(node.start);
        r.startTagLength = static_cast<std::uint32_t>(node.length);
        // Counts the start tag alone until an end tag extends it, so an empty element keeps length
        // equal to startTagLength and endTagLength 0.
        r.length = r.startTagLength;
        r.level = static_cast<std::uint32_t>(stack.size());
        link(stack.empty() ? 0 : stack.back(), idx, 0, false);
        if (!node.emptyElement) {
          names.push(xmlTagName(text_, node.start), stack.size());
          stack.push_back(idx);
        }
        break;
      }
      case kNodeEndTag: {
        const std::string_view name = xmlTagName(text_, node.start);
        if (auto depth = names.innermost(name)) {
          // Whatever is open above the match is closed first as unended. In <a><b></a> the end tag
          // starts at 6, b is reported with offset2 7, and a ends up 10 bytes long.
          closeFrom(*depth + 1, node.start + 1);
          ElementRecord& r = rec(stack[*depth]);
          r.length = static_cast<std::uint32_t>(node.start + node.length - r.start);
          r.endTagLength = static_cast<std::uint32_t>(node.length);
          names.pop(name);
          stack.resize(*depth);
        } else {
          writeResultRecord(result_, "lone_end_tag", {{"tagname", std::string(name)}, {"offset", std::to_string(node.start)}});
          markError();
        }
        break;
      }
      case kNodeError:
        markError();
        // Every record respects the cap: a hostile text cannot grow the result text per byte.
        if (result_.size() < kResultTextLimit) result_ += syntax;
        break;
      default:
        break;
    }
    pos = node.start + node.length;
  }
  closeFrom(0, text_.size());
  if (moved) relevel();
  rec(0).length = static_cast<std::uint32_t>(text_.size());

  const int root = rec(0).firstChild;
  if (root == 0) writeResultRecord(result_, "no_root_element", {});
  else if (rec(root).nextSibling != 0) writeResultRecord(result_, "root_has_sibling", {});
}

// Closes stack[keep..] as unended start tags, innermost first. Their children follow them as
// siblings under the element that stays open (or at top level). The whole run is flattened in one
// pass so that a deep unended nesting costs linear time.
void XmlDocument::closeUnended(std::vector<int>& stack, std::size_t keep, std::size_t offset2) {
  // The stack must be longer than keep, as closeFrom() ensures; with keep 0 the parent is the
  // document.
  const int parent = keep > 0 ? stack[keep - 1] : 0;
  for (std::size_t j = stack.size(); j-- > keep;) {
    ElementRecord& r = rec(stack[j]);
    writeResultRecord(result_, "unended_start_tag",
                      {{"tagname", std::string(xmlTagName(text_, r.start))},
                       {"offset", std::to_string(r.start)},
                       {"offset2", std::to_string(offset2)}});
    r.length = r.startTagLength;
    r.flags |= kElementUnended;
    // Going innermost first lets an error mark travel outwards through the whole run in this one
    // pass. The document has a flag of its own, set below, so parent 0 is passed over.
    if (r.flags & kElementErrorInside) {
      const int up = j > keep ? stack[j - 1] : parent;
      if (up) rec(up).flags |= kElementErrorInside;
    }
  }
  rec(0).flags |= kDocumentHasErrors;

  std::vector<int> seq;
  for (std::size_t j = keep; j < stack.size(); ++j) {
    const int e = stack[j];
    seq.push_back(e);
    const int next = j + 1 < stack.size() ? stack[j + 1] : 0;
    // An open child is its parent's last, so leaving it to the next round keeps text order: with a
    // open around b, and b holding c and the open d, the run becomes a, b, c, d. The links must be
    // read before firstChild is cleared.
    for (int c = rec(e).firstChild; c != 0; c = rec(c).nextSibling)
      if (c != next) seq.push_back(c);
    rec(e).firstChild = 0;
  }
  const int head = stack[keep];
  // Tells whether the run starts the parent's children. In a first child prevSibling means the
  // last sibling, so it can't be used as a left neighbour.
  const bool headFirst = rec(parent).firstChild == head;
  const int before = headFirst ? 0 : rec(head).prevSibling;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    ElementRecord& r = rec(seq[i]);
    r.parent = parent;
    r.nextSibling = i + 1 < seq.size() ? seq[i + 1] : 0;
    if (i > 0) {
      r.prevSibling = seq[i - 1];
      r.flags &= ~kElementFirstChild;
    }
  }
  if (headFirst) {
    rec(head).prevSibling = seq.back();
    rec(head).flags |= kElementFirstChild;
  } else {
    rec(head).prevSibling = before;
    rec(before).nextSibling = head;
    rec(rec(parent).firstChild).prevSibling = seq.back();
  }
  stack.resize(keep);
}

// Depths after children moved out of unended elements: parents always precede their children in
// the table, so one pass in index order suffices.
void XmlDocument::relevel() {
  for (int i = 1; i < freeIndex_; ++i) {
    ElementRecord& r = rec(i);
    r.level = r.parent ? rec(r.parent).level + 1 : 0;
  }
}

// Children form a list in which the first child's prevSibling names the last one and the last
// one's nextSibling is 0. That finds the end without a walk, and kElementFirstChild marks where
// the wrap is. If first is set, after is ignored; after 0 means at the end.
void XmlDocument::link(int parent, int node, int after, bool first) {
  ElementRecord& n = rec(node);
  n.parent = parent;
  n.flags &= ~kElementFirstChild;
  const int f = rec(parent).firstChild;
  if (f == 0) {
    rec(parent).firstChild = node;
    n.prevSibling = node;
    n.nextSibling = 0;
    n.flags |= kElementFirstChild;
    return;
  }
  const int last = rec(f).prevSibling;
  if (first) {
    n.nextSibling = f;
    n.prevSibling = last;
    rec(f).prevSibling = node;
    rec(f).flags &= ~kElementFirstChild;
    n.flags |= kElementFirstChild;
    rec(parent).firstChild = node;
    return;
  }
  if (after == 0) after = last;
  const int next = rec(after).nextSibling;
  n.prevSibling = after;
  n.nextSibling = next;
  rec(after).nextSibling = node;
  if (next) rec(next).prevSibling = node;
  else rec(f).prevSibling = node;
}

// ---- walking ----

namespace {

bool isStepEnd(char c) { return c == ' ' || c == '/' || c == '=' || c == '[' || c == ']'; }

std::size_t stepName(std::string_view path, std::size_t pos) {
  while (pos < path.size() && !isStepEnd(path[pos])) ++pos;
  return pos;
}

// Checks the path's syntax; answers the first step's name, or nullopt for a path that matches
// nothing (bad syntax, from the top, anywhere).
std::optional<std::string_view> firstStep(std::string_view path) {
  if (path.empty()) return std::string_view();
  if (path[0] == '/') return std::nullopt;
  std::size_t pos = 0;
  std::string_view first;
  bool isFirst = true;
  while (true) {
    const std::size_t e = stepName(path, pos);
    if (e == pos) return std::nullopt;
    if (isFirst) first = path.substr(pos, e - pos);
    isFirst = false;
    pos = e;
    if (pos < path.size() && path[pos] == '[') {
      ++pos;
      if (pos >= path.size()) return std::nullopt;
      const char c = path[pos];
      if (c >= '1' && c <= '9') {
        while (pos < path.size() && path[pos] >= '0' && path[pos] <= '9') ++pos;
      } else if (c == '@') {
        ++pos;
        const std::size_t ae = stepName(path, pos);
        if (ae == pos) return std::nullopt;
        pos = ae;
        if (pos < path.size() && path[pos] == '=') {
          ++pos;
          // A quoted value may contain ']' or '/'; a bare one ends at the first ']'.
          if (pos < path.size() && (path[pos] == '\'' || path[pos] == '"')) {
            const std::size_t q = path.find(path[pos], pos + 1);
            if (q == npos) return std::nullopt;
            pos = q + 1;
          } else {
            while (pos < path.size() && path[pos] != ']') ++pos;
          }
        }
      } else {
        if (c >= '0' && c <= '9') return std::nullopt;  // an index starts with 1-9, a name never with a digit
        const std::size_t ne = stepName(path, pos);
        if (ne == pos) return std::nullopt;
        pos = ne;
      }
      if (pos >= path.size() || path[pos] != ']') return std::nullopt;
      ++pos;
    }
    if (pos == path.size()) return first;
    if (path[pos] != '/') return std::nullopt;
    ++pos;
    if (pos < path.size() && path[pos] == '@') {
      const std::size_t ae = stepName(path, pos + 1);
      if (ae == pos + 1 || ae != path.size()) return std::nullopt;
      return first;
    }
  }
}

}  // namespace

bool XmlDocument::matchesFirstStep(int index, std::string_view step) const {
  if (step.empty()) return true;
  std::size_t pos = record(index).start + 1;
  return xmlNameToken(text_, pos, text_.size()) == step;
}

// Starts behind the current element, or at the parent's first child if there is none, and looks
// along that one row of siblings. Without a match the cursor stays where it was, so another search
// can start from the same place. A match clears childPos_, which belonged to the element left
// behind.
bool XmlDocument::nextElement(std::string_view path) {
  const std::optional<std::string_view> step = firstStep(path);
  if (!step) return false;
  if (parentPos_ < 0 || parentPos_ >= freeIndex_) return false;
  int e = currentPos_ ? rec(currentPos_).nextSibling : rec(parentPos_).firstChild;
  for (; e != 0; e = rec(e).nextSibling) {
    if (matchesFirstStep(e, *step)) {
      currentPos_ = e;
      parentPos_ = rec(e).parent;
      childPos_ = 0;
      return true;
    }
  }
  return false;
}

// Moves the cursor one level down: the next nextElement() starts among the children, behind
// childPos_ if a child was just appended. In write mode the name is handed to the file first,
// while currentPos_ still points at the element.
bool XmlDocument::enterElement() {
  if (currentPos_ == 0) return false;
  if (writeFile_) writeFile_->pushName(xmlTagName(text_, rec(currentPos_).start));
  parentPos_ = currentPos_;
  currentPos_ = childPos_;
  childPos_ = 0;
  return true;
}

std::string XmlDocument::elementName() const {
  if (currentPos_ <= 0 || currentPos_ >= freeIndex_) return {};
  return std::string(xmlTagName(text_, record(currentPos_).start));
}

std::string XmlDocument::elementText(int index) const {
  if (index <= 0 || index >= freeIndex_) return {};
  const ElementRecord& r = record(index);
  if (r.firstChild != 0 || r.endTagLength == 0) return {};
  // For <a>hi</a> the content runs from 3 to 9 - 4 = 5.
  const std::size_t cs = std::size_t{r.start} + r.startTagLength;
  const std::size_t ce = std::size_t{r.start} + r.length - r.endTagLength;
  if (ce <= cs || ce > text_.size()) return {};
  const std::string_view content = std::string_view(text_).substr(cs, ce - cs);
  if (content.find('<') == npos) return decodeXmlReferences(content);
  std::string out;
  std::size_t pos = cs;
  while (pos < ce) {
    const XmlNode node = scanXmlNode(text_, pos, nullptr);
    if (node.kind == kNodeEnd) break;
    const std::size_t end = std::min(ce, node.start + node.length);
    if (node.kind == kNodeText) {
      out += decodeXmlReferences(std::string_view(text_).substr(node.start, end - node.start));
    } else if (node.kind == kNodeCdata && end - node.start >= 12) {
      // Drops the 9 bytes that open a CDATA section and the 3 that close it. The content is taken
      // as it stands, since references are not decoded there.
      out.append(text_, node.start + 9, end - node.start - 12);
    }
    pos = end;
  }
  return out;
}

// ---- writing ----

void XmlDocument::startWriteMode(XmlFile& file, std::string_view prologue) {
  writeFile_ = &file;
  text_.assign(prologue.data(), prologue.size());
  result_.clear();
  table_->reset(4);
  table_->add();
  freeIndex_ = 1;
  freeList_.clear();
  parentPos_ = currentPos_ = childPos_ = 0;
  rec(0).length = static_cast<std::uint32_t>(text_.size());
}

bool XmlDocument::finishWriteMode() {
  if (!writeFile_) return false;
  const bool ok = writeFile_->flushText(text_, text_.size(), true);
  result_ = writeFile_->resultText();
  // A failed flush leaves write mode on, so setText() keeps refusing; the file's result text has
  // been copied either way.
  if (!ok) return false;
  writeFile_ = nullptr;
  table_->reset(1);
  table_->add();
  freeIndex_ = 1;
  freeList_.clear();
  parentPos_ = currentPos_ = childPos_ = 0;
  return true;
}

// Writes the first `length` bytes of the text to the file and moves the live record back.
bool XmlDocument::writeOut(std::size_t length) {
  const bool ok = writeFile_->flushText(text_, length, false);
  result_ = writeFile_->resultText();
  if (!ok) return false;
  // The offsets count on flushText() having taken the written bytes off the front of text_: a live
  // element at 500 starts at 20 after 480 bytes went out. The caller must not write past that
  // start, or the subtraction would wrap.
  if (const int live = rec(0).firstChild) rec(live).start = static_cast<std::uint32_t>(rec(live).start - length);
  rec(0).length = static_cast<std::uint32_t>(text_.size());
  return true;
}

// Corrects the offsets of the records except skip1 and skip2, which the caller repairs. shift
// tells how many bytes went out to the file, and a caller must subtract it from offsets it
// computed earlier. inserted must not point into text_, whose buffer may move before the text is
// copied in.
bool XmlDocument::splice(std::size_t pos, std::size_t removed, std::string_view inserted, int skip1, int skip2,
                         std::size_t* shift) {
  if (shift) *shift = 0;
  std::size_t needed = text_.size() - removed + inserted.size();
  if (writeFile_ && needed > writeFile_->writeSize && needed > text_.capacity()) {
    // The element being edited (the only one in the table) stays, so its offsets remain valid.
    std::size_t out = pos;
    if (const int live = rec(0).firstChild) out = std::min<std::size_t>(out, rec(live).start);
    if (out > 0) {
      if (!writeOut(out)) return false;
      pos -= out;
      needed -= out;
      if (shift) *shift = out;
    }
  }
  if (needed > text_.capacity()) text_.reserve(needed + needed / 2 + 128);
  text_.replace(pos, removed, inserted);
  const long long delta = static_cast<long long>(inserted.size()) - static_cast<long long>(removed);
  for (int i = 1; i < freeIndex_; ++i) {
    if (i == skip1 || i == skip2) continue;
    ElementRecord& r = rec(i);
    // An element at or behind the cut moves, one that spans it changes length, and one ending
    // exactly at pos stays. Inserting 4 bytes at 10 moves a start of 10 to 14 and turns a length
    // of 20 from offset 0 into 24.
    if (r.start >= pos + removed) r.start = static_cast<std::uint32_t>(r.start + delta);
    else if (r.start < pos && std::size_t{r.start} + r.length > pos) r.length = static_cast<std::uint32_t>(r.length + delta);
  }
  rec(0).length = static_cast<std::uint32_t>(text_.size());
  return true;
}

bool XmlDocument::appendElement(std::string_view name, std::optional<std::string_view> text, unsigned options) {
  if (text && (options & kAppendStartTagOnly)) return false;
  const bool asChild = options & kAppendAsChild;
  if (asChild && (currentPos_ == 0 || writeFile_)) return false;
  if (text_.size() > std::numeric_limits<std::uint32_t>::max() / 2) return false;

  std::string e = "<";
  e.append(name);
  if (text) {
    e += '>';
    e += (options & kAppendCdata) ? xmlCdataForm(*text) : escapeXmlText(*text, options & kAppendKeepReferences);
    e += "</";
    e.append(name);
    e += '>';
  } else if (options & kAppendStartTagOnly) {
    e += '>';
  } else {
    e += (options & kAppendSpaceBeforeSlash) ? " />" : "/>";
  }

  int parent;
  int after = 0;
  bool first = false;
  std::size_t ip;
  bool placedInContent;  // at the start or end of the parent's content
  if (asChild) {
    parent = currentPos_;
    // childPos_ counts only while it belongs to the current element; then the new child goes right
    // behind it.
    const int cp = childPos_ && rec(childPos_).parent == parent ? childPos_ : 0;
    if (cp) {
      ip = std::size_t{rec(cp).start} + rec(cp).length;
      after = cp;
      placedInContent = false;
    } else {
      ip = 0;
      placedInContent = true;
    }
  } else if (currentPos_) {
    parent = parentPos_;
    const ElementRecord& c = rec(currentPos_);
    if (options & kAppendBefore) {
      ip = c.start;
      // A first child has no left neighbour, its prevSibling being the last child, so this case is
      // passed on as first.
      if (rec(parent).firstChild == currentPos_) first = true;
      else after = c.prevSibling;
    } else {
      ip = std::size_t{c.start} + c.length;
      after = currentPos_;
    }
    placedInContent = false;
  } else {
    parent = parentPos_;
    first = options & (kAppendAtContentStart | kAppendBefore);
    ip = 0;
    placedInContent = true;
  }

  const ElementRecord& p = rec(parent);
  const bool parentHasEnd = parent == 0 || p.endTagLength != 0;
  const bool lineBreak = !(options & kAppendNoLineBreak);
  std::size_t pos;
  std::size_t removed = 0;
  std::string ins;
  std::size_t newStart;
  int skip = 0;
  if (placedInContent && !parentHasEnd) {
    // <a/> becomes <a>, line feed, <new/>, line feed, </a>; an unended <a> gets the same text
    // before its '>'.
    const bool empty = !(p.flags & kElementUnended);
    const std::string pname(xmlTagName(text_, p.start));
    // Points at the '/' of <a/>, which is replaced, or at the '>' of an unended <a>, which is
    // kept. Either way the old '>' ends up closing the new end tag, which is why ins stops after
    // the name.
    pos = std::size_t{p.start} + p.startTagLength - (empty ? 2 : 1);
    if (empty && text_[pos] != '/') return false;
    removed = empty ? 1 : 0;
    ins = lineBreak ? ">\n" : ">";
    newStart = pos + ins.size();
    ins += e;
    if (lineBreak) ins += '\n';
    ins += "</";
    ins += pname;
    skip = parent;
  } else {
    if (placedInContent) {
      if (parent == 0) ip = first ? 0 : text_.size();
      else ip = first ? std::size_t{p.start} + p.startTagLength : std::size_t{p.start} + p.length - p.endTagLength;
    }
    // Moves past white space that leads to the next tag or the text's end, so the new element
    // lands behind its neighbour's line feed. White space before character data is left alone.
    if (!(options & (kAppendNoLineBreak | kAppendAtContentStart))) {
      std::size_t q = ip;
      while (q < text_.size() && isXmlSpace(static_cast<unsigned char>(text_[q]))) ++q;
      if (q == text_.size() || text_[q] == '<') ip = q;
    }
    // Start and end tag with nothing between them: the added line feed puts the new element on its
    // own line, and newStart has to count it.
    const bool emptyContent = parent != 0 && p.startTagLength + p.endTagLength == p.length;
    if (emptyContent) ins = "\n";
    newStart = ip + ins.size();
    ins += e;
    if (lineBreak) ins += '\n';
    pos = ip;
  }

  std::size_t shift = 0;
  if (!splice(pos, removed, ins, skip, 0, &shift)) return false;
  // newStart was worked out before a possible write-out took bytes off the front.
  newStart -= shift;
  if (skip) {
    ElementRecord& pr = rec(parent);
    const std::string pname(xmlTagName(text_, pr.start));
    // splice() left the parent alone, so its lengths are set here. If <a/> gets a 6-byte child
    // with line breaks, the start tag is 3, the end tag 4 and the length 3 + 2 + 6 + 4 = 15.
    pr.startTagLength -= static_cast<std::uint32_t>(removed);
    pr.endTagLength = static_cast<std::uint32_t>(pname.size() + 3);
    pr.length = static_cast<std::uint32_t>(pr.startTagLength + (lineBreak ? 2 : 0) + e.size() + pr.endTagLength);
    pr.flags &= ~kElementUnended;
  }

  // Created after the splice, which could otherwise shift the new record too.
  const int idx = newRecord();
  ElementRecord& n = rec(idx);
  n.start = static_cast<std::uint32_t>(newStart);
  n.length = static_cast<std::uint32_t>(e.size());
  if (text) {
    n.startTagLength = static_cast<std::uint32_t>(name.size() + 2);
    n.endTagLength = static_cast<std::uint32_t>(name.size() + 3);
  } else {
    n.startTagLength = n.length;
  }
  n.level = parent ? rec(parent).level + 1 : 0;
  if (options & kAppendStartTagOnly) n.flags |= kElementUnended;
  if (writeFile_) {
    // No tree in write mode: the new element is the only record and the one it displaces is reused.
    n.level = static_cast<std::uint32_t>(writeFile_->names().size());
    n.prevSibling = idx;
    n.flags |= kElementFirstChild;
    rec(0).firstChild = idx;
    const int displaced = placedInContent ? parent : currentPos_;
    // The old slot is given back after the new one was taken, so the two differ and setAttribute()
    // can refuse the old index.
    if (displaced && displaced != idx) {
      rec(displaced) = ElementRecord{};
      freeList_.push_back(displaced);
    }
    currentPos_ = idx;
    parentPos_ = 0;
    childPos_ = 0;
    return true;
  }
  link(parent, idx, after, first);

  if (asChild) {
    childPos_ = idx;
  } else {
    currentPos_ = idx;
    parentPos_ = parent;
    childPos_ = 0;
  }
  return true;
}

// Replaces the value of the first attribute with this name, or adds the attribute behind the last
// token. The start tag is read token by token up to its closing characters, the edit is tried on a
// copy, and the text changes only if that copy still scans as the same kind of tag.
bool XmlDocument::setAttribute(int index, std::string_view name, std::string_view value) {
  if (index <= 0 || index >= freeIndex_) return false;
  if (writeFile_ && index != rec(0).firstChild) return false;  // a reused or written-out element
  const ElementRecord& r = rec(index);
  const std::size_t tagEnd = std::min(text_.size(), std::size_t{r.start} + r.startTagLength);
  std::size_t pos = r.start + 1 + xmlTagName(text_, r.start).size();
  std::size_t lastTokenEnd = pos;
  bool found = false;
  std::size_t vs = 0, ve = 0;
  bool needEquals = false;
  while (true) {
    while (pos < tagEnd && isXmlSpace(static_cast<unsigned char>(text_[pos]))) ++pos;
    if (pos >= tagEnd) break;
    const char c = text_[pos];
    if (c == '>' || c == '?' || c == '/') break;
    // A bare '=' is a value without a name, as the node scanner reads it.
    std::string_view token;
    if (c != '=') {
      token = xmlNameToken(text_, pos, tagEnd);
      lastTokenEnd = pos;
    }
    std::size_t q = pos;
    while (q < tagEnd && isXmlSpace(static_cast<unsigned char>(text_[q]))) ++q;
    if (q < tagEnd && text_[q] == '=') {
      ++q;
      while (q < tagEnd && isXmlSpace(static_cast<unsigned char>(text_[q]))) ++q;
      std::size_t b = q, e = q;
      if (q < tagEnd && (text_[q] == '"' || text_[q] == '\'')) {
        std::size_t close = text_.find(text_[q], q + 1);
        if (close == npos || close >= tagEnd) close = tagEnd - 1;
        e = close + 1;
      } else {
        // A bare value runs to white space or the tag's end, as the node scanner reads it: "x=v/"
        // keeps its '/', while in "x=/>" and "x=v\"/>" the '/' closes an empty element.
        while (e < tagEnd && !isXmlSpace(static_cast<unsigned char>(text_[e])) && text_[e] != '>') ++e;
        if (e > b && text_[e - 1] == '/' && (e == b + 1 || text_[e - 2] == '"' || text_[e - 2] == '\''))
          --e;
      }
      pos = e;
      lastTokenEnd = e;
      if (!found && token == name) {
        found = true;
        vs = b;
        ve = e;
      }
    } else if (!found && token == name) {
      found = true;
      vs = ve = pos;
      // A name without '=' gets both the sign and the value: checked becomes checked="v".
      needEquals = true;
    }
  }
  const std::string escaped = escapeXmlAttribute(value);
  std::string ins;
  std::size_t at, removed;
  if (found) {
    if (needEquals) ins = "=";
    ins += '"';
    ins += escaped;
    ins += '"';
    at = vs;
    removed = ve - vs;
  } else {
    ins = " ";
    ins.append(name);
    ins += "=\"";
    ins += escaped;
    ins += '"';
    // Behind the last token rather than at the tag's end, so white space and a closing '/' stay
    // behind the new attribute.
    at = lastTokenEnd;
    removed = 0;
  }
  // The edited start tag must still read as the same kind of tag ending at its own '>': a tag whose
  // tokens the scan above cannot place is refused rather than changed into something else.
  const std::string_view oldTag(text_.data() + r.start, tagEnd - r.start);
  std::string newTag(oldTag);
  newTag.replace(at - r.start, removed, ins);
  const XmlNode before = scanXmlNode(oldTag, 0, nullptr);
  const XmlNode after = scanXmlNode(newTag, 0, nullptr);
  if (after.kind != before.kind || after.emptyElement != before.emptyElement || after.length != newTag.size() ||
      before.length != oldTag.size())
    return false;
  const long long delta = static_cast<long long>(ins.size()) - static_cast<long long>(removed);
  if (!splice(at, removed, ins, 0, 0)) return false;
  ElementRecord& w = rec(index);
  // splice() has already changed length, as the edit lies within the element; adding delta there
  // too would count it twice. startTagLength is left for this method to adjust.
  w.startTagLength = static_cast<std::uint32_t>(w.startTagLength + delta);
  return true;
}

}  // namespace airplay
