// The internal playlist text ("#PLSEXTM3U") as the playlist reader reads it, and the reader's
// rules for positions and seek attempts over what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ffmpeg_additions/playlist_text.h"
#include "fuzz_check.h"
#include "platform/log.h"

using namespace ffmpeg_additions;

// The fuzzing engine calls this once, before the first input, so the log setting holds for the
// whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedPlaylist playlist;
  if (parse_playlist_text(text, &playlist) != 0) {
    // A refused text must leave no items behind, even when the error comes after some entries.
    FUZZ_CHECK(playlist.items.empty());
    return 0;
  }
  int64_t previous_base = 0;
  for (size_t i = 0; i < playlist.items.size(); ++i) {
    const PlaylistItem& item = playlist.items[i];
    FUZZ_CHECK(item.index == static_cast<int>(i));
    FUZZ_CHECK(!item.url.empty() && item.url.size() <= kMaxItemUrlLength);
    // Read as unsigned, bytes from 0x80 up pass; a signed char would make them negative and fail
    // the lower bound.
    for (unsigned char c : item.url) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(item.duration_us >= 0);
    // Playlist time never steps back from one item to the next.
    FUZZ_CHECK(item.base_us >= previous_base);
    previous_base = item.base_us;
  }
  // A text can be accepted with no items; back() below and the index checks need at least one.
  if (playlist.items.empty()) return 0;

  // Edge positions: before the start, at zero, at the declared target, and exactly at the last
  // item's end.
  const int64_t probes[] = {-1,
                            0,
                            playlist.target_duration_us,
                            playlist.items.back().base_us + playlist.items.back().duration_us};
  for (const PlaylistItem& item : playlist.items) {
    // Start and midpoint of each item: base 10 s with duration 4 s probes 10 s and 12 s.
    for (int64_t t : {item.base_us, item.base_us + item.duration_us / 2}) {
      ItemChoice c = choose_item(playlist.items, t);
      FUZZ_CHECK(c.index >= 0 && c.index < static_cast<int>(playlist.items.size()));
      // The offset may equal the duration, so a position at an item's very end is allowed.
      FUZZ_CHECK(c.offset_us >= 0 && c.offset_us <= playlist.items[c.index].duration_us);
    }
  }
  for (int64_t t : probes) {
    ItemChoice c = choose_item(playlist.items, t);
    FUZZ_CHECK(c.index >= 0 && c.index < static_cast<int>(playlist.items.size()));
    FUZZ_CHECK(c.offset_us >= 0 && c.offset_us <= playlist.items[c.index].duration_us);
    // Attempts count from 1 to kSeekAttempts inclusive, and even the -1 probe must give a target
    // of zero or more.
    for (int attempt = 1; attempt <= kSeekAttempts; ++attempt) {
      FUZZ_CHECK(seek_attempt_target(attempt, t, 1000000) >= 0);
      FUZZ_CHECK(seek_attempt_target(attempt, t, 90000) >= 0);
    }
  }
  return 0;
}
