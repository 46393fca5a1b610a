#pragma once

// Read mode: walks a document in a file through a text window that is refilled block by block as
// the scanner advances, so a document far larger than memory walks like a loaded one while the
// window stays near the size of the largest element read. The walk is forward only: the element
// table holds just the open elements, and an element whose end is not in the window yet is
// followed through refills.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "airplay/xml_document.h"
#include "airplay/xml_file.h"

namespace airplay {

class XmlFileReader {
 public:
  XmlFileReader(XmlFile& file, std::size_t firstBlock = 4096);

  bool nextElement(std::string_view path = {});
  bool enterElement();
  std::string elementName() const { return current_ ? current_->name : std::string(); }
  std::string elementText();

  // Result records of the walk (damage met while scanning) and of the last block read.
  const std::string& resultText() const { return result_; }
  std::size_t peakWindow() const { return peakWindow_; }

 private:
  struct Current {
    std::string name;
    std::uint64_t start = 0;       // the '<'
    std::uint64_t contentStart = 0;
    bool empty = false;
    std::optional<std::uint64_t> end;  // past its end tag, once known
  };

  XmlNode scanAt(std::uint64_t pos);
  bool refill();
  // Past the end of the element whose content starts at `from`; the element is `name`.
  std::uint64_t skipElement(const std::string& name, std::uint64_t from);

  XmlFile& file_;
  std::string window_;
  std::uint64_t windowStart_ = 0;   // file-text offset of window_[0]
  std::uint64_t consumed_ = 0;      // the scanner will not look before this again
  std::size_t blockSize_;
  std::size_t peakWindow_ = 0;
  std::vector<std::string> open_;  // names of the entered elements
  bool levelEnded_ = false;        // the entered element has no more children
  std::optional<Current> current_;
  std::string result_;
};

}  // namespace airplay
