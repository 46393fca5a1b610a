#pragma once

// A file bound to an XML document, moved block by block between the file's encoding and the
// document's UTF-8. Every block operation leaves result records ("read", "converted_to",
// "file_error", ...) in the file's result text.
//
// Units: UTF-16 files are read and written in 16-bit units and UTF-32 files in 32-bit units, so
// that removing NUL units never cuts a character apart.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace airplay {

inline constexpr unsigned kXmlFileUtf16Native = 0x1;   // UTF-16 in the machine's byte order
inline constexpr unsigned kXmlFileUtf16Swapped = 0x2;  // UTF-16 in the other byte order

class XmlFile {
 public:
  // `file` stays the caller's (not closed here). `length` is the file length the caller stated.
  XmlFile(std::FILE* file, std::uint64_t length, std::string encoding, unsigned flags = 0);
  ~XmlFile();
  XmlFile(const XmlFile&) = delete;
  XmlFile& operator=(const XmlFile&) = delete;

  // Reads the next `blockLength` bytes as file units: NUL units removed, swapped UTF-16 put in
  // machine order. False (after a "file_error" record) on a short read.
  bool readBlock(std::string& buffer);
  // Reads the next block into `text` as UTF-8 (replacing it). A character cut by the block's end is
  // carried over to the next read.
  bool readText(std::string& text);
  bool writeBlock(const void* data, std::size_t length);
  // Writes the first `length` bytes of the UTF-8 `text` in the file's encoding.
  bool writeText(std::string_view text, std::size_t length);
  // Write mode: writes the first `length` bytes of `text` and removes them; with `flush` the file is
  // flushed too.
  bool flushText(std::string& text, std::size_t length, bool flush);
  void recordFileError();

  const std::string& resultText() const { return result_; }
  const std::string& encoding() const { return encoding_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }
  bool atEnd() const { return position_ >= length_; }

  std::size_t blockLength = 4096;  // bytes to read next
  // Write mode: the document text may grow to this size before its finished part is written out.
  std::size_t writeSize = 4096;

  // Names of the open elements a document in write mode has written, outermost first. Their
  // records are gone from the document's table; the names keep their depth and order.
  void pushName(std::string_view name) { names_.emplace_back(name); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::size_t unitSize() const;
  bool isUtf16() const { return flags_ & (kXmlFileUtf16Native | kXmlFileUtf16Swapped); }
  // Bytes of an incomplete character at the end of `block` (file units already in machine order);
  // nullopt when no character boundary lies within reach.
  std::optional<std::size_t> trailingIncomplete(const std::string& block) const;
  bool readFixed(std::string& block, bool& truncated);
  // Encodings whose bytes mean something only after the shift sequences before them (ISO-2022,
  // HZ, UTF-7): one converter reads the whole file in order, so its shift state carries from block
  // to block.
  bool readStateful(std::string& text);
  std::string recordEncoding() const { return encoding_.empty() ? "ANSI" : encoding_; }

  std::FILE* file_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::string encoding_;
  unsigned flags_;
  std::string result_;
  std::size_t units_ = 0;  // units in the last block
  std::vector<std::size_t> tailOffsets_;  // block offsets of the last units kept by readBlock
  std::vector<std::string> names_;
  struct ShiftState;
  std::unique_ptr<ShiftState> shift_;  // the stateful converter and where it expects to go on
};

}  // namespace airplay
