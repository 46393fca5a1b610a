/*
 * Turns extended M3U text into a list of items with start times on one shared timeline, and maps a
 * time on that timeline back to an item and an offset inside it. Parsing goes line by line: a
 * duration tag sets the value that the next url line takes, and a second pass then adds the
 * durations up into each item's base. The item lookup relies on those bases being in ascending
 * order. The functions keep no state between calls; results go out through return values and
 * output pointers.
 */
#include "ffmpeg_additions/playlist_text.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "platform/log.h"
#include "time_math.h"

namespace ffmpeg_additions {
namespace {

constexpr std::string_view kMagic = "#PLSEXTM3U";
constexpr std::string_view kExtinf = "#EXTINF:";
constexpr std::string_view kTarget = "#EXT-X-TARGETDURATION:";

// Leaves out '\n', which trim() adds itself, so skipping blanks before a number does not cross a
// line break.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Whether one block of kControlBlock bytes holds a control character. No branch inside: the
// compiler makes a few vector compares of it.
constexpr size_t kControlBlock = 64;
template <bool kLineBreaksAllowed>
bool block_has_control(const unsigned char* p) {
  unsigned char found = 0;
  for (size_t i = 0; i < kControlBlock; ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and count as control
    // characters.
    const unsigned char c = p[i];
    bool control = c < 0x20;
    if constexpr (kLineBreaksAllowed) control = control & (c != '\n') & (c != '\r') & (c != '\t');
    found |= static_cast<unsigned char>(control | (c == 0x7f));
  }
  return found != 0;
}

template <bool kLineBreaksAllowed>
bool any_control(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Takes whole blocks only; the loop below checks the remaining 0 to 63 bytes one at a time, so
  // no read passes the end of the text.
  for (; i + kControlBlock <= n; i += kControlBlock)
    if (block_has_control<kLineBreaksAllowed>(p + i)) return true;
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    bool control = c < 0x20;
    if constexpr (kLineBreaksAllowed) control = control && c != '\n' && c != '\r' && c != '\t';
    if (control || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool has_control_character(std::string_view text, bool line_breaks_allowed) {
  return line_breaks_allowed ? any_control<true>(text) : any_control<false>(text);
}

// Reads a decimal number of seconds and ignores whatever follows it, such as the comma and title
// of an #EXTINF line. A sign or a leading '.' is refused. The output is written only on success.
bool parse_seconds_as_us(std::string_view text, int64_t* out_us) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size() || !is_digit(text[i])) return false;
  constexpr int64_t kMaxSeconds = kMaxPlaylistDurationUs / 1000000;
  int64_t seconds = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    seconds = seconds * 10 + (text[i] - '0');
    // Checked after each digit, so a long run of digits is refused before the multiplication can
    // overflow.
    if (seconds > kMaxSeconds) return false;
  }
  int64_t micros = 0;
  if (i < text.size() && text[i] == '.') {
    // The first decimal is worth 100000 us and each later one a tenth of that: "2.5" gives 2 *
    // 1000000 + 5 * 100000 = 2500000. After six decimals the scale is 0, so further digits are
    // read but add nothing.
    int64_t scale = 100000;
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      micros += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  const int64_t us = seconds * 1000000 + micros;
  if (us > kMaxPlaylistDurationUs) return false;
  *out_us = us;
  return true;
}

int parse_playlist_text(std::string_view text, ParsedPlaylist* out) {
  out->items.clear();
  out->target_duration_us = 0;
  size_t first_end = text.find('\n');
  // The first line needs only to begin with the magic, but it must end in a line break.
  if (first_end == std::string_view::npos || text.substr(0, kMagic.size()) != kMagic)
    return kPlaylistInvalid;

  // Counted first, so that a list of tens of thousands is not moved each time it outgrows itself.
  size_t url_lines = 0;
  for (size_t pos = first_end + 1; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Has to pick the same lines as the parsing loop below for the reservation to fit.
    if (text[pos] != '#' && !trim(text.substr(pos, end - pos)).empty()) ++url_lines;
    pos = end + 1;
  }
  out->items.reserve(url_lines);

  // Kept across lines, because the tag comes before the url it describes.
  int64_t duration = 0;
  size_t pos = first_end + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line break still counts; pos then lands past the end and stops the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    if (line.substr(0, kExtinf.size()) == kExtinf) {
      if (!parse_seconds_as_us(line.substr(kExtinf.size()), &duration)) {
        platform::log_error("playlist: #EXTINF value does not start with a number");
        out->items.clear();
        return kPlaylistInvalid;
      }
    } else if (line.substr(0, kTarget.size()) == kTarget) {
      if (!parse_seconds_as_us(line.substr(kTarget.size()), &out->target_duration_us)) {
        platform::log_error("playlist: #EXT-X-TARGETDURATION value does not start with a number");
        out->items.clear();
        return kPlaylistInvalid;
      }
    } else if (!line.empty() && line.front() == '#') {
      continue;
    } else {
      // Trimming first keeps the '\r' of a CRLF line ending out of the url and its length.
      std::string_view url = trim(line);
      if (url.empty()) continue;
      if (url.size() > kMaxItemUrlLength) {
        // Cutting it would make a different, unintended address.
        platform::log_error("playlist: url line of %zu characters is longer than %zu", url.size(),
                            kMaxItemUrlLength);
        out->items.clear();
        return kPlaylistInvalid;
      }
      if (has_control_character(url)) {
        platform::log_error("playlist: url line holds a control character");
        out->items.clear();
        return kPlaylistInvalid;
      }
      PlaylistItem item;
      item.url = url;
      item.index = static_cast<int>(out->items.size());
      item.duration_us = duration;
      out->items.push_back(std::move(item));
    }
  }

  // Bases are running sums: durations of 10 s and 5 s give bases 0 and 10 s and a sum of 15 s. A
  // target of 20 s is at least 1.1 times that and becomes 15 s, while one of 16 s stays.
  int64_t sum = 0;
  for (auto& item : out->items) {
    item.base_us = sum;
    // Each duration is within the limit, so the sum of two never overflows before this check.
    sum += item.duration_us;
    if (sum > kMaxPlaylistDurationUs) {
      platform::log_error("playlist: items add up to more than %" PRId64 " s",
                          kMaxPlaylistDurationUs / 1000000);
      out->items.clear();
      return kPlaylistInvalid;
    }
  }
  // The writer gives the target in milliseconds, which always exceeds the sum in seconds: then the
  // sum is the total.
  if (static_cast<long double>(out->target_duration_us) >= 1.1L * static_cast<long double>(sum))
    out->target_duration_us = sum;
  return 0;
}

// Times before the start count as 0, and times past the end give the end of the last item. An
// empty list returns the default choice.
ItemChoice choose_item(const std::vector<PlaylistItem>& items, int64_t t_us) {
  ItemChoice choice;
  if (items.empty()) return choice;
  if (t_us < 0) t_us = 0;
  const size_t n = items.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    // The start is inclusive and the end exclusive, so a time on a boundary belongs to the later
    // item. An item of zero length shares its base with the next one and is passed over.
    if (items[i].base_us <= t_us && t_us < items[i + 1].base_us) {
      int64_t offset = t_us - items[i].base_us;
      // Takes effect only when the next base lies further away than this item's duration, which
      // bases made by plain summing do not produce.
      if (offset > items[i].duration_us) {
        platform::log_info("ts %" PRId64 " > duration %" PRId64, offset, items[i].duration_us);
        offset = items[i].duration_us;
      }
      choice.index = static_cast<int>(i);
      choice.offset_us = offset;
      platform::log_info("item %d is chosen, base %" PRId64 ", duration %" PRId64, choice.index,
                         items[i].base_us, items[i].duration_us);
      return choice;
    }
  }
  const PlaylistItem& last = items.back();
  choice.index = static_cast<int>(n - 1);
  if (t_us < last.base_us) {
    platform::log_info("ts %" PRId64 " > duration %" PRId64, t_us, last.duration_us);
    choice.offset_us = 0;
  } else {
    // With bases 0 and 10 s and a last duration of 5 s, 12 s gives offset 2 s and 20 s gives 5 s.
    choice.offset_us = std::min(last.duration_us, t_us - last.base_us);
  }
  platform::log_info("item %d is chosen, base %" PRId64 ", duration %" PRId64, choice.index,
                     last.base_us, last.duration_us);
  return choice;
}

// Attempts up to 1 use the first target, 2 to 10 step back by one to nine seconds, and later ones
// step forward from it. With a first target of 5 s, attempt 3 gives 3 s, attempt 8 would give -2 s
// and is raised to 0, and attempt 12 gives 7 s.
int64_t seek_attempt_target(int attempt, int64_t first, int64_t one_second) {
  int64_t t = first;
  if (attempt >= 2 && attempt <= 10)
    t = sat_sub(first, sat_mul(attempt - 1, one_second));
  else if (attempt >= 11)
    t = sat_add(first, sat_mul(attempt - 10, one_second));
  return std::max<int64_t>(0, t);
}

}  // namespace ffmpeg_additions
