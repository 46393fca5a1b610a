#include "airplay/xml_file.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "airplay/text_converter.h"
#include "airplay/xml_document.h"
#include "xml_text.h"

namespace airplay {

namespace {

constexpr std::size_t kBoundaryReach = 39;  // bytes searched back for a character boundary
constexpr std::size_t kErrorTextLimit = 100;
constexpr std::size_t kTailUnits = 40;  // more than the boundary reach in units of any size

bool isMultibyteCodePage(int cp) {
  switch (cp) {
    case 874: case 932: case 936: case 949: case 950: case 1361: case 10001: case 10002: case 10003:
    case 10008: case 10021: case 20000: case 20001: case 20002: case 20003: case 20004: case 20833:
    case 20932: case 20936: case 20949: case 50220: case 50221: case 50222: case 50225: case 50227:
    case 50930: case 50931: case 50933: case 50935: case 50937: case 50939: case 51932: case 51936:
    case 51949: case 52936: case 54936:
      return true;
    default:
      return false;
  }
}

bool isStatefulCodePage(int cp) {
  switch (cp) {
    case 50220: case 50221: case 50222: case 50225: case 50227: case 52936: case 65000:
      return true;
    default:
      return false;
  }
}

std::string number(std::size_t v) { return std::to_string(v); }

}  // namespace

struct XmlFile::ShiftState {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::uint64_t position = 0;  // the file offset whose bytes the converter's state leads up to
  ~ShiftState() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

XmlFile::XmlFile(std::FILE* file, std::uint64_t length, std::string encoding, unsigned flags)
    : file_(file), length_(length), encoding_(std::move(encoding)), flags_(flags) {}

XmlFile::~XmlFile() = default;

bool XmlFile::readStateful(std::string& text) {
  // A read that does not go on where the last one ended starts from the initial shift state,
  // which is right at the file's start and the best that can be done elsewhere.
  if (!shift_ || shift_->position != position_) {
    shift_ = std::make_unique<ShiftState>();
    shift_->cd = iconv_open("UTF-8", iconvEncodingName(encoding_).c_str());
    if (shift_->cd == reinterpret_cast<iconv_t>(-1)) {
      shift_.reset();
      return false;
    }
  }
  const std::uint64_t start = position_;
  const std::size_t requested = blockLength;
  std::string block;
  char* in = nullptr;
  std::size_t inLeft = 0;
  std::size_t lossy = 0;
  bool last = false;
  char out[4096];
  text.clear();
  // A block too short to hold one whole shift sequence or character grows until it does.
  for (std::size_t len = blockLength;; ++len) {
    position_ = start;
    blockLength = len;
    const bool read = readBlock(block);
    blockLength = requested;
    if (!read) return false;
    last = atEnd();
    in = block.data();
    inLeft = block.size();
    while (inLeft > 0) {
      char* o = out;
      std::size_t oLeft = sizeof out;
      const std::size_t r = iconv(shift_->cd, &in, &inLeft, &o, &oLeft);
      text.append(out, static_cast<std::size_t>(o - out));
      if (r != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      if (errno == EINVAL && !last && inLeft <= kBoundaryReach) break;  // cut by the block's end
      // A byte the encoding cannot hold here, or a sequence the file's end cuts.
      text += '?';
      ++lossy;
      ++in;
      --inLeft;
    }
    if (inLeft < block.size() || last) break;
  }
  char* o = out;
  std::size_t oLeft = sizeof out;
  if (last) iconv(shift_->cd, nullptr, nullptr, &o, &oLeft);  // back to the initial state
  text.append(out, static_cast<std::size_t>(o - out));
  if (inLeft > 0) {
    // The carried bytes are read again, with the state the converter has reached.
    position_ = start + tailOffsets_[(block.size() - inLeft + 1) % kTailUnits];
    units_ = block.size() - inLeft;
    updateResultRecord(result_, "read", {{"length", number(units_)}});
  }
  shift_->position = position_;
  writeResultRecord(result_, "converted_to", {{"encoding", "UTF-8"}, {"length", number(text.size())}});
  if (lossy) writeResultRecord(result_, "conversion_loss", {});
  return true;
}

std::size_t XmlFile::unitSize() const {
  if (isUtf16()) return 2;
  const int cp = encodingCodePage(encoding_);
  if (cp == kCodePageUtf16 || cp == 1201) return 2;
  if (cp == kCodePageUtf32 || cp == 12000 || cp == 12001) return 4;
  return 1;
}

void XmlFile::recordFileError() {
  const int err = errno;
  std::string msg = strerror(err);
  msg = msg.substr(0, kErrorTextLimit);
  msg = msg.substr(0, msg.find_first_of("\r\n"));
  writeResultRecord(result_, "file_error", {{"msg", msg}, {"n", std::to_string(err)}});
}

bool XmlFile::readBlock(std::string& buffer) {
  const std::size_t unit = unitSize();
  buffer.assign(blockLength, '\0');
  errno = 0;
  if (file_ == nullptr || fseeko(file_, static_cast<off_t>(position_), SEEK_SET) != 0) {
    if (errno == 0) errno = EBADF;
    recordFileError();
    return false;
  }
  const std::size_t got = blockLength ? fread(buffer.data(), 1, blockLength, file_) : 0;
  if (got != blockLength) {
    // A file shorter than its stated length reads short without an error number of its own.
    if (!ferror(file_) || errno == 0) errno = EIO;
    recordFileError();
    buffer.clear();
    return false;
  }
  position_ += got;
  units_ = got / unit;
  writeResultRecord(result_, "read", {{"encoding", recordEncoding()}, {"length", number(units_)}});

  // NUL units carry no text; removing them whole keeps 16- and 32-bit characters intact.
  std::size_t kept = 0, removed = 0;
  tailOffsets_.assign(kTailUnits, 0);
  for (std::size_t i = 0; i + unit <= units_ * unit; i += unit) {
    bool zero = true;
    for (std::size_t k = 0; k < unit; ++k) zero &= buffer[i + k] == '\0';
    if (zero) {
      ++removed;
      continue;
    }
    if (kept != i) std::memmove(buffer.data() + kept, buffer.data() + i, unit);
    kept += unit;
    // Where the last units came from in the file, for moving back over a carried tail.
    tailOffsets_[(kept / unit) % kTailUnits] = i;
  }
  buffer.resize(kept);
  if (removed) {
    units_ -= removed;
    writeResultRecord(result_, "nulls_removed", {{"count", number(removed)}});
  }
  if (flags_ & kXmlFileUtf16Swapped) {
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) std::swap(buffer[i], buffer[i + 1]);
    writeResultRecord(result_, "endian_swap", {});
  }
  return true;
}

std::optional<std::size_t> XmlFile::trailingIncomplete(const std::string& block) const {
  if (block.empty()) return 0;
  const int cp = isUtf16() ? kCodePageUtf16 : encodingCodePage(encoding_);
  const std::size_t n = block.size();
  if (cp == kCodePageUtf16 || cp == 1201) {
    if (n < 2) return 0;
    std::uint16_t last;
    std::memcpy(&last, block.data() + n - 2, 2);
    if (cp == 1201) last = static_cast<std::uint16_t>((last >> 8) | (last << 8));  // big-endian units
    return last >= 0xD800 && last <= 0xDBFF ? 2 : 0;
  }
  if (cp == kCodePageUtf8) {
    // Step back to the start of the last character: carry it when it is a valid start cut by the
    // end of the block.
    for (std::size_t k = 1; k <= std::min(n, kBoundaryReach); ++k) {
      const auto* p = reinterpret_cast<const unsigned char*>(block.data()) + n - k;
      if ((*p & 0xC0) == 0x80) continue;
      std::size_t len;
      if (decodeUtf8(p, k, len)) return 0;
      const std::size_t want = *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : 2;
      return (len == k && want > k) ? k : 0;
    }
    return n <= kBoundaryReach ? std::optional<std::size_t>(0) : std::nullopt;
  }
  if (isMultibyteCodePage(cp)) {
    // iconv knows the character boundaries from the start of the block: where it stops on an
    // incomplete sequence, the rest is carried.
    iconv_t cd = iconv_open("UTF-16LE", iconvEncodingName(encoding_).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char out[4096];
    char* in = const_cast<char*>(block.data());
    std::size_t inLeft = n;
    std::optional<std::size_t> carry = 0;
    while (inLeft > 0) {
      char* o = out;
      std::size_t oLeft = sizeof out;
      if (iconv(cd, &in, &inLeft, &o, &oLeft) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      if (errno == EILSEQ) {
        ++in;
        --inLeft;
        continue;
      }
      carry = inLeft <= kBoundaryReach ? std::optional<std::size_t>(inLeft) : std::nullopt;
      break;
    }
    iconv_close(cd);
    return carry;
  }
  return 0;
}

// Reads a block and places its end on a character boundary. A block too short to hold one whole
// character grows until it does (or until the reach is spent).
bool XmlFile::readFixed(std::string& block, bool& truncated) {
  truncated = false;
  const std::size_t unit = unitSize();
  const std::uint64_t start = position_;
  const std::size_t requested = blockLength;
  std::size_t len = blockLength;
  while (true) {
    blockLength = len;
    if (!readBlock(block)) {
      blockLength = requested;
      return false;
    }
    blockLength = requested;
    if (atEnd()) return true;
    const std::optional<std::size_t> carry = trailingIncomplete(block);
    if (!carry) {
      writeResultRecord(result_, "truncation_error", {{"encoding", recordEncoding()}});
      truncated = true;
      return true;
    }
    if (*carry == 0) return true;
    if (*carry < block.size()) {
      // Move back to where the carried units were in the file (NUL units may have been removed).
      const std::size_t carriedUnits = (*carry + unit - 1) / unit;
      position_ = start + tailOffsets_[(block.size() / unit - carriedUnits + 1) % kTailUnits];
      block.resize(block.size() - *carry);
      units_ = block.size() / unit;
      updateResultRecord(result_, "read", {{"length", number(units_)}});
      return true;
    }
    if (len > requested + kBoundaryReach) {
      writeResultRecord(result_, "truncation_error", {{"encoding", recordEncoding()}});
      truncated = true;
      return true;
    }
    // No boundary inside the block: read it again, longer.
    position_ = start;
    result_.clear();
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len + unit, length_ - start));
  }
}

bool XmlFile::readText(std::string& text) {
  result_.clear();
  const std::uint64_t left = length_ > position_ ? length_ - position_ : 0;
  if (blockLength == 0 || left == 0) {
    writeResultRecord(result_, "read", {{"encoding", recordEncoding()}, {"length", "0"}});
    text.clear();
    return true;
  }
  // Whole units only: a UTF-16 or UTF-32 unit is never split between blocks.
  const std::size_t unit = unitSize();
  blockLength = static_cast<std::size_t>(std::min<std::uint64_t>(blockLength, left));
  blockLength = std::max(unit, blockLength / unit * unit);
  std::string block;
  bool truncated;
  std::size_t lossy = 0;
  if (isUtf16()) {
    if (!readFixed(block, truncated)) return false;
    text = convertText(block, "UTF-8", "UTF-16", &lossy);
    writeResultRecord(result_, "converted_to", {{"encoding", "UTF-8"}, {"length", number(text.size())}});
    if (lossy) writeResultRecord(result_, "conversion_loss", {});
    return true;
  }
  bool detect = false;
  if (encoding_.empty()) {
    encoding_ = "UTF-8";
    detect = true;
  }
  // UTF-8 is taken as it is (after detection when the encoding was not known); other encodings
  // convert.
  if (isStatefulCodePage(encodingCodePage(encoding_)) && canConvert("UTF-8", encoding_)) return readStateful(text);
  if (encodingCodePage(encoding_) != kCodePageUtf8 && canConvert("UTF-8", encoding_)) {
    if (!readFixed(block, truncated)) return false;
    text = convertText(block, "UTF-8", encoding_, &lossy);
    writeResultRecord(result_, "converted_to", {{"encoding", "UTF-8"}, {"length", number(text.size())}});
    if (lossy) writeResultRecord(result_, "conversion_loss", {});
    return true;
  }
  if (!readFixed(block, truncated)) return false;
  if (detect) {
    // The block is UTF-8 when every non-ASCII character decodes, or only the last one is cut by a
    // block end that is not the file's end (readFixed already carried such a tail over).
    bool utf8 = true;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    for (std::size_t i = 0; i < block.size();) {
      std::size_t len;
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      if (!decodeUtf8(p + i, block.size() - i, len)) {
        utf8 = false;
        break;
      }
      i += len;
    }
    if (utf8) {
      updateResultRecord(result_, "read", {{"encoding", "UTF-8"}});
    } else {
      encoding_.clear();
    }
  }
  bool ascii = true;
  for (unsigned char c : block) ascii &= c < 0x80;
  if (!ascii && encoding_.empty()) {
    text = convertText(block, "UTF-8", "", &lossy);
    writeResultRecord(result_, "converted_to", {{"encoding", "UTF-8"}, {"length", number(text.size())}});
    if (lossy) writeResultRecord(result_, "conversion_loss", {});
  } else {
    text = std::move(block);
  }
  if (detect) writeResultRecord(result_, "utf8_detection", {});
  return true;
}

bool XmlFile::writeBlock(const void* data, std::size_t length) {
  const std::size_t unit = unitSize();
  std::string copy;
  if (flags_ & kXmlFileUtf16Swapped) {
    copy.assign(static_cast<const char*>(data), length);
    for (std::size_t i = 0; i + 1 < copy.size(); i += 2) std::swap(copy[i], copy[i + 1]);
    data = copy.data();
    writeResultRecord(result_, "endian_swap", {});
  }
  errno = 0;
  if (file_ == nullptr || (length && fwrite(data, 1, length, file_) != length)) {
    if (errno == 0) errno = EIO;
    recordFileError();
    return false;
  }
  position_ += length;
  writeResultRecord(result_, "write", {{"encoding", recordEncoding()}, {"length", number(length / unit)}});
  return true;
}

bool XmlFile::writeText(std::string_view text, std::size_t length) {
  result_.clear();
  text = text.substr(0, std::min(length, text.size()));
  if (text.empty()) {
    writeResultRecord(result_, "write", {{"encoding", recordEncoding()}, {"length", "0"}});
    return true;
  }
  std::size_t lossy = 0;
  if (isUtf16()) {
    const std::string units = convertText(text, "UTF-16", "UTF-8", &lossy);
    writeResultRecord(result_, "converted_from", {{"encoding", "UTF-8"}, {"length", number(text.size())}});
    return writeBlock(units.data(), units.size());
  }
  if (encodingCodePage(encoding_) == kCodePageUtf8 || !canConvert(encoding_, "UTF-8"))
    return writeBlock(text.data(), text.size());
  const std::string out = convertText(text, encoding_, "UTF-8", &lossy);
  writeResultRecord(result_, "converted_from", {{"encoding", "UTF-8"}, {"length", number(text.size())}});
  if (lossy) writeResultRecord(result_, "conversion_loss", {});
  return writeBlock(out.data(), out.size());
}

bool XmlFile::flushText(std::string& text, std::size_t length, bool flush) {
  if (position_ == 0 && encoding_.empty() && !isUtf16()) {
    encoding_ = declaredEncoding(text);
    if (encoding_.empty()) encoding_ = "UTF-8";
  }
  length = std::min(length, text.size());
  if (!writeText(text, length)) return false;
  text.erase(0, length);
  if (flush) {
    errno = 0;
    if (std::fflush(file_) != 0) {
      if (errno == 0) errno = EIO;
      recordFileError();
      return false;
    }
  }
  return true;
}

}  // namespace airplay
