// Reading the internal playlist text ("#PLSEXTM3U") as the playlist reader sees it: items with
// durations and bases in microseconds, and the pure rules the reader applies to them (which item a
// position falls in, where the n-th seek attempt goes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ffmpeg_additions {

// Longest URL line an item takes. Longer lines make the whole text invalid rather than being cut
// to a different URL.
inline constexpr size_t kMaxItemUrlLength = 4094;
// Result of a text that is not a valid playlist.
inline constexpr int kPlaylistInvalid = -1;
// Longest time a text may give, for one value and for all its items together: 2^31 - 1 seconds,
// the most the writer's 32-bit numbers can say. It keeps every later sum of bases, offsets and
// container times far from the ends of 64 bits; a text beyond it is invalid.
inline constexpr int64_t kMaxPlaylistDurationUs = int64_t{2147483647} * 1000000;

struct PlaylistItem {
  // The URL line as it stands in the text parsed (a view into it, valid while that text is): a
  // play's text lists tens of thousands of items, and each URL is kept once, in the text.
  std::string_view url;
  int index = 0;             // position in the text, from 0
  int64_t duration_us = 0;   // from "#EXTINF:", replaced by the real duration once opened
  int64_t base_us = 0;       // where the item starts on the playlist time line
};

struct ParsedPlaylist {
  std::vector<PlaylistItem> items;
  int64_t target_duration_us = 0;  // the total, after the 1.1 rule
};

// Parses `text`. 0 with the items and bases filled; kPlaylistInvalid when the first line is not a
// newline-terminated "#PLSEXTM3U", a "#EXTINF:" or "#EXT-X-TARGETDURATION:" value does not start
// with a digit or exceeds kMaxPlaylistDurationUs, the items' durations add up to more than that,
// or a URL line is longer than kMaxItemUrlLength or holds a control character. An empty item list
// is not an error here (the reader answers AVERROR_EOF for it). A URL line is cut of white space
// at both ends; a line that starts with "#" is a tag or a comment, never a URL.
int parse_playlist_text(std::string_view text, ParsedPlaylist* out);

// Whether `text` holds a control character: a byte below 0x20, or 0x7f (bytes from 0x80 on, which
// UTF-8 is made of, are not). With `line_breaks_allowed`, line feed, carriage return and tab do not
// count. A play's text runs to megabytes: it is gone through in blocks, not byte by byte.
bool has_control_character(std::string_view text, bool line_breaks_allowed = false);

// A decimal number ("5", "4.5", "5 words" reads 5) as microseconds, truncated. False when `text`
// does not start with a digit (after leading white space) or the value exceeds
// kMaxPlaylistDurationUs.
bool parse_seconds_as_us(std::string_view text, int64_t* out_us);

struct ItemChoice {
  int index = 0;
  int64_t offset_us = 0;  // position inside the item, cut to its duration
};

// The item a playlist position `t_us` falls in and the offset inside it. `items` must not be empty.
ItemChoice choose_item(const std::vector<PlaylistItem>& items, int64_t t_us);

// Number of nested seek attempts a seek makes before it gives up.
inline constexpr int kSeekAttempts = 21;
// Target of seek attempt `attempt` (1..kSeekAttempts) for a first target `first` in a time base
// where one second is `one_second` ticks: the target, then 1..9 s before it, then 1..11 s after it;
// never below 0, and never past INT64_MAX however close to it `first` lies.
int64_t seek_attempt_target(int attempt, int64_t first, int64_t one_second);

}  // namespace ffmpeg_additions
