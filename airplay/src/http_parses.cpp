#include "airplay/http_parses.h"

#include <cstdint>

#include "airplay/airplay_constants.h"
#include "xml_text.h"

namespace airplay {

namespace {

constexpr std::string_view kLengthName = "content-length";

struct Length {
  bool present = false;
  bool valid = true;
  std::uint64_t value = 0;
};

// The Content-Length of a header block (start line excluded). A value that is not plain digits,
// or two lines that disagree, make the message unusable: guessing a length would misframe every
// message after it.
Length contentLength(std::string_view head) {
  Length out;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    pos = end < head.size() ? end : std::string_view::npos;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringAsciiCase(line.substr(0, colon), kLengthName)) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint64_t value = 0;
    bool ok = !v.empty();
    for (char c : v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      // Anything past the cap is larger than any buffer anyway; the cap keeps it from wrapping.
      if (value < (std::uint64_t{1} << 40)) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || (out.present && out.value != value)) {
      out.valid = false;
      return out;
    }
    out.present = true;
    out.value = value;
  }
  return out;
}

}  // namespace

std::size_t HttpParses::findHeaderEnd(std::string_view bytes) {
  const std::size_t at = bytes.find(kHeaderTerminator);
  return at == std::string_view::npos ? npos : at + 4;
}

bool HttpParses::hasNoBody(std::string_view bytes) {
  const std::size_t end = findHeaderEnd(bytes);
  const Length len = contentLength(bytes.substr(0, end == npos ? bytes.size() : end));
  return len.valid && (!len.present || len.value == 0);
}

HttpParses::Framing HttpParses::isComplete(std::string_view bytes, std::size_t capacity,
                                           std::size_t& messageStart, std::size_t& messageEnd) {
  const std::size_t headerEnd = findHeaderEnd(bytes);
  if (headerEnd == npos || headerEnd > capacity) {
    return bytes.size() >= capacity ? Framing::kBroken : Framing::kIncomplete;
  }
  const Length len = contentLength(bytes.substr(0, headerEnd));
  if (!len.valid || len.value > capacity - headerEnd) return Framing::kBroken;
  const std::size_t end = headerEnd + static_cast<std::size_t>(len.value);
  if (bytes.size() < end) return Framing::kIncomplete;
  messageStart = headerEnd;
  messageEnd = end;
  return Framing::kComplete;
}

bool HttpParses::isStatusLine(std::string_view bytes) { return bytes.substr(0, 5) == "HTTP/"; }

bool HttpParses::parse(std::string_view text, std::size_t headerEnd, std::size_t messageEnd) {
  status = 0;
  body.clear();
  headers.clear();
  if (headerEnd > text.size()) headerEnd = text.size();
  if (messageEnd > text.size()) messageEnd = text.size();
  if (headerEnd < messageEnd) body.assign(text.substr(headerEnd, messageEnd - headerEnd));
  const std::string_view head = text.substr(0, headerEnd);

  std::size_t i = head.find("HTTP");
  if (i == std::string_view::npos) return false;
  i += 4;
  auto skipBlanks = [&] {
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
  };
  // "/", a version digit 1-9, any dots, one digit, then the status digits; blanks anywhere between.
  enum { kSlash, kMajor, kDots, kStatus } step = kSlash;
  bool ended = false;
  while (!ended) {
    skipBlanks();
    if (i >= head.size()) break;
    const char c = head[i];
    switch (step) {
      case kSlash:
        if (c != '/') return false;
        step = kMajor;
        break;
      case kMajor:
        if (c < '1' || c > '9') return false;
        step = kDots;
        break;
      case kDots:
        if (c == '.') break;
        if (c < '0' || c > '9') return false;
        step = kStatus;
        break;
      case kStatus:
        if (c >= '0' && c <= '9') {
          // Four digits already make it unacceptable; stop before the number can overflow.
          if (status > 999) return false;
          status = status * 10 + (c - '0');
        } else {
          ended = true;
          continue;
        }
        break;
    }
    ++i;
  }
  if (status < 100 || status > 999) return false;

  // Header lines: each name ends at its line's ':' and each value keeps its leading blank. A line
  // without ':' is skipped rather than joined to the next one's name.
  std::size_t pos = head.find('\r');
  while (pos != std::string_view::npos && pos < head.size()) {
    while (pos < head.size() &&
           (head[pos] == '\t' || head[pos] == '\n' || head[pos] == '\r' || head[pos] == ' ')) {
      ++pos;
    }
    if (pos >= head.size()) break;
    const std::size_t cr = head.find('\r', pos);
    if (cr == std::string_view::npos) break;
    const std::string_view line = head.substr(pos, cr - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    pos = cr;
  }
  return true;
}

}  // namespace airplay
