#pragma once

// A lenient XML reader and writer for the receiver's property lists and our own result records.
// It never refuses a text: damage becomes a result record and the element table is built around it.
// Positions are byte offsets into the UTF-8 text; names compare byte for byte.
//
// Path conditions ("dict[2]", "a[@x='1']", further steps) are checked for syntax only: an element
// matches when its name equals the first step's name, so "dict[2]" finds the first dict. No caller
// needs more; paths from the top ("/a") and anywhere paths ("//a") match nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace airplay {

class XmlFile;

// Node kinds of the scanner.
enum XmlNodeKind : int {
  kNodeEndTag = 0,
  kNodeStartTag = 1,
  kNodeText = 2,
  kNodeWhitespace = 4,
  kNodeCdata = 8,
  kNodeProcessingInstruction = 16,
  kNodeComment = 32,
  kNodeDocumentType = 64,
  kNodeError = -1,
  kNodeEnd = -2,
};

struct XmlNode {
  int kind = kNodeEnd;
  std::size_t start = 0;
  std::size_t length = 0;
  bool emptyElement = false;   // start tag closed by "/>"
  bool cutOff = false;         // the end of the text ended the node (or a text run)
};

// Every field is full width: offsets and tag lengths of large documents and deep trees must not
// spill into neighbouring bits.
struct ElementRecord {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t startTagLength = 0;
  std::uint32_t endTagLength = 0;
  std::uint32_t level = 0;
  std::uint32_t flags = 0;
  std::int32_t parent = 0;
  std::int32_t firstChild = 0;
  std::int32_t nextSibling = 0;
  std::int32_t prevSibling = 0;  // of a first child: the last child of the same parent
};

inline constexpr std::uint32_t kElementFirstChild = 0x80000;
inline constexpr std::uint32_t kElementUnended = 0x100000;
inline constexpr std::uint32_t kElementErrorInside = 0x200000;
inline constexpr std::uint32_t kDocumentHasErrors = 0x800000;  // record 0 only

// appendElement options.
inline constexpr unsigned kAppendCdata = 0x1;
inline constexpr unsigned kAppendNoLineBreak = 0x2;
inline constexpr unsigned kAppendSpaceBeforeSlash = 0x4;
inline constexpr unsigned kAppendKeepReferences = 0x8;
inline constexpr unsigned kAppendStartTagOnly = 0x10;
inline constexpr unsigned kAppendAtContentStart = 0x1000;
inline constexpr unsigned kAppendBefore = 0x2000;
inline constexpr unsigned kAppendAsChild = 0x4000;

// Result records stop growing at this size (bytes of result text).
inline constexpr std::size_t kResultTextLimit = 1000;
// The longest attribute value of one record, escaped: a record never outgrows the cap by more
// than a few of these.
inline constexpr std::size_t kRecordValueLimit = 96;

struct RecordAttribute {
  std::string_view name;
  std::string value;
};

// Appends "<word a="v" .../>" to a result text unless it already holds kResultTextLimit bytes.
void writeResultRecord(std::string& result, std::string_view word,
                       std::initializer_list<RecordAttribute> attributes);
// Sets attributes of the first record named `word`; appends the record when there is none.
void updateResultRecord(std::string& result, std::string_view word,
                        std::initializer_list<RecordAttribute> attributes);

// Scans the node that starts at `from`. A syntax problem makes an error node and, when `record` is
// given, writes its result record there.
XmlNode scanXmlNode(std::string_view text, std::size_t from, std::string* record = nullptr);

// The tag name of the tag at `start` ('<' there): up to white space, '/' or '>'.
std::string_view xmlTagName(std::string_view text, std::size_t start);

std::string decodeXmlReferences(std::string_view text);
std::string escapeXmlText(std::string_view text, bool keepReferences = false);
std::string escapeXmlAttribute(std::string_view text, bool keepReferences = false);
std::string xmlCdataForm(std::string_view text);

// The code point of a character entity name, or 0 when the name is unknown. The exact name wins;
// a name in other case letters folds to the entry of that name (the capital form for names with two).
unsigned xmlEntityCodePoint(std::string_view name);
// The entity names known to the reader (for checks against other tables).
std::vector<std::pair<std::string, unsigned>> xmlEntityTable();

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // A null text gives an empty document.
  bool setText(const char* text);
  bool setText(std::string_view text);
  bool checkTree() const;

  bool nextElement(std::string_view path = {});
  bool enterElement();
  std::string elementName() const;
  std::string elementText(int index) const;

  // `text` absent: an empty element (or a start tag under kAppendStartTagOnly).
  bool appendElement(std::string_view name, std::optional<std::string_view> text, unsigned options);
  bool setAttribute(int index, std::string_view name, std::string_view value);

  // Write mode: the document is written to `file` as it grows, so a document far larger than memory
  // can be built with appendElement and setAttribute. The text starts as `prologue` (a declaration
  // there names the file's encoding). Before an insertion that would grow the text past the file's
  // writeSize and past the text's room, everything before the insertion point is written out; the
  // element being edited stays in memory. The table keeps no tree: the newest element is the only
  // record under record 0 and the record it displaces is reused; entered elements' names go to the
  // file's name stack. setText and the child form of appendElement are refused and checkTree is
  // always true. After a failed write the result text holds the file's records and the document
  // keeps its text.
  void startWriteMode(XmlFile& file, std::string_view prologue = {});
  // Writes the rest of the text, flushes the file and leaves write mode (stays in it on failure).
  bool finishWriteMode();
  bool inWriteMode() const { return writeFile_ != nullptr; }

  const std::string& resultText() const { return result_; }
  std::string& mutableResultText() { return result_; }
  const std::string& text() const { return text_; }

  int parentPos() const { return parentPos_; }
  int currentPos() const { return currentPos_; }
  int childPos() const { return childPos_; }
  // One past the last element index in use (1 after loading a text without elements).
  int freeIndex() const { return freeIndex_; }
  const ElementRecord& record(int index) const;

 private:
  class Table;

  void load();
  ElementRecord& rec(int index);
  int newRecord();
  void closeUnended(std::vector<int>& stack, std::size_t keep, std::size_t offset2);
  void relevel();
  // Replaces text; in write mode it may first write out the text before `pos` (never the element
  // being edited) and answers in `shift` how many bytes left the front. False when that write failed.
  bool splice(std::size_t pos, std::size_t removed, std::string_view inserted, int skip1, int skip2,
              std::size_t* shift = nullptr);
  bool writeOut(std::size_t length);
  void link(int parent, int node, int after, bool first);
  bool matchesFirstStep(int index, std::string_view step) const;

  std::string text_;
  std::string result_;
  std::unique_ptr<Table> table_;
  int parentPos_ = 0;
  int currentPos_ = 0;
  int childPos_ = 0;
  int freeIndex_ = 1;
  XmlFile* writeFile_ = nullptr;
  std::vector<int> freeList_;  // write mode: displaced records for reuse
};

}  // namespace airplay
