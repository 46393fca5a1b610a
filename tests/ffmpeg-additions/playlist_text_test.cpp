// The playlist text as the reader reads it: items, durations, bases and the target; the item a
// position falls in; where each seek attempt goes.
#include "ffmpeg_additions/playlist_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ffmpeg_additions/playlist_reader.h"

namespace ffmpeg_additions {
namespace {

constexpr char kWorked[] =
    "#PLSEXTM3U\n#EXT-X-TARGETDURATION:7000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n"
    "#EXTINF:3\nhttp://a/1.mp4\n#EXTINF:4.5\nhttp://a/2.mp4\n#EXT-X-ENDLIST\n";

TEST(PlaylistText, WorkedPlaylistGivesDurationsBasesAndTarget) {
  ParsedPlaylist p;
  ASSERT_EQ(parse_playlist_text(kWorked, &p), 0);
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].url, "http://a/1.mp4");
  EXPECT_EQ(p.items[0].duration_us, 3000000);
  EXPECT_EQ(p.items[0].base_us, 0);
  EXPECT_EQ(p.items[1].url, "http://a/2.mp4");
  EXPECT_EQ(p.items[1].index, 1);
  EXPECT_EQ(p.items[1].duration_us, 4500000);
  EXPECT_EQ(p.items[1].base_us, 3000000);
  // 7000 s is more than 1.1 times 7.5 s: the sum is the total.
  EXPECT_EQ(p.target_duration_us, 7500000);
}

TEST(PlaylistText, ValidityOfTextsAndLines) {
  const std::string url5000 = "http://a/" + std::string(4991, 'x');
  const std::string url4094 = "http://a/" + std::string(4094 - 9, 'x');
  struct Case {
    std::string text;
    int want;
    size_t items;
    int64_t first_duration_us;
  };
  const Case cases[] = {
      {"#PLSEXTM3U", kPlaylistInvalid, 0, 0},                          // first line without newline
      {"#PLSEXTM3U#EXTINF:3 http://a", kPlaylistInvalid, 0, 0},
      {"#EXTM3U\n#EXTINF:3\nhttp://a\n", kPlaylistInvalid, 0, 0},      // not our magic
      {" #PLSEXTM3U\n#EXTINF:3\nhttp://a\n", kPlaylistInvalid, 0, 0},
      {"#PLSEXTM3U\n#EXTINF:abc\nhttp://a\n", kPlaylistInvalid, 0, 0},  // value starts with a letter
      {"#PLSEXTM3U\n#EXTINF: x5\nhttp://a\n", kPlaylistInvalid, 0, 0},
      {"#PLSEXTM3U\n#EXT-X-TARGETDURATION:n\n#EXTINF:3\nhttp://a\n", kPlaylistInvalid, 0, 0},
      {"#PLSEXTM3U\n#EXTINF:5 and a word\nhttp://a\n", 0, 1, 5000000},
      {"#PLSEXTM3U\n#EXTINF:5 PRE_AD 0\nhttp://a\n", 0, 1, 5000000},
      {"#PLSEXTM3U\n#EXTINF:  2.25\nhttp://a\n", 0, 1, 2250000},
      {"#PLSEXTM3U\n#EXTINF:0.0000019\nhttp://a\n", 0, 1, 1},        // truncated to microseconds
      {"#PLSEXTM3U\nhttp://a\n", 0, 1, 0},                             // no #EXTINF before: 0
      {"#PLSEXTM3U\n#EXTINF:3\n  http://a  \n\n#comment\n", 0, 1, 3000000},
      {"#PLSEXTM3U\n#EXTINF:3\n" + url4094 + "\n", 0, 1, 3000000},
      {"#PLSEXTM3U\n#EXTINF:3\n" + url5000 + "\n", kPlaylistInvalid, 0, 0},  // refused, not cut
      {"#PLSEXTM3U\n#EXTINF:3\nhttp://a/\x01x\n", kPlaylistInvalid, 0, 0},  // control character
      {"#PLSEXTM3U\n#EXTINF:3\nhttp://a/\tx\n", kPlaylistInvalid, 0, 0},
      {"#PLSEXTM3U\n#EXTINF:3\nhttp://a/" + std::string(150, 'x') + "\x7f" + std::string(100, 'y') + "\n",
       kPlaylistInvalid, 0, 0},  // far into a long url
      {"#PLSEXTM3U\n#EXTINF:99999999999999999999\nhttp://a\n", kPlaylistInvalid, 0, 0},
      {"#PLSEXTM3U\n#EXT-X-ENDLIST\n", 0, 0, 0},                       // no item: the reader's EOF
  };
  for (const auto& c : cases) {
    ParsedPlaylist p;
    EXPECT_EQ(parse_playlist_text(c.text, &p), c.want) << c.text.substr(0, 80);
    ASSERT_EQ(p.items.size(), c.items) << c.text.substr(0, 80);
    if (c.items) {
      EXPECT_EQ(p.items[0].duration_us, c.first_duration_us) << c.text.substr(0, 80);
    }
  }
}

// A control character is found wherever it stands in a long text: inside a block the text is gone
// through by, on either side of a block's edge, in the last bytes after the blocks; line breaks
// count only when they are not allowed, and the bytes of UTF-8 never count.
TEST(PlaylistText, ControlCharactersAreFoundAnywhereInALongText) {
  const std::string plain(1000, 'a');
  struct Case {
    const char* name;
    size_t at;      // where the byte is put into `plain` (npos: nowhere)
    char byte;
    bool breaksAllowed;
    bool want;
  };
  const Case cases[] = {
      {"none", std::string::npos, 0, false, false},
      {"at the start", 0, '\x01', false, true},
      {"last byte of the first block", 63, '\x1f', false, true},
      {"first byte of the second block", 64, '\x1f', false, true},
      {"inside a later block", 517, '\x7f', false, true},
      {"in the bytes after the last block", 999, '\x1b', false, true},
      {"NUL", 300, '\0', false, true},
      {"line feed, not allowed", 130, '\n', false, true},
      {"line feed, allowed", 130, '\n', true, false},
      {"carriage return, allowed", 990, '\r', true, false},
      {"tab, allowed", 64, '\t', true, false},
      {"escape where breaks are allowed", 700, '\x1b', true, true},
      {"DEL where breaks are allowed", 998, '\x7f', true, true},
      {"a byte of UTF-8", 200, '\xc3', false, false},
      {"0xff", 999, '\xff', false, false},
      {"space", 63, ' ', false, false},
  };
  for (const auto& c : cases) {
    std::string text = plain;
    if (c.at != std::string::npos) text[c.at] = c.byte;
    EXPECT_EQ(has_control_character(text, c.breaksAllowed), c.want) << c.name;
    // The same byte in a text shorter than a block, and in one that ends right after it.
    if (c.at != std::string::npos) {
      EXPECT_EQ(has_control_character(std::string_view(text).substr(c.at), c.breaksAllowed), c.want) << c.name;
      EXPECT_EQ(has_control_character(std::string_view(text).substr(0, c.at + 1), c.breaksAllowed), c.want) << c.name;
    }
  }
  EXPECT_FALSE(has_control_character(""));
}

// Times past what a 64-bit microsecond count can hold, in one value or added up, make the text
// invalid; sums never overflow on the way (the asan preset's UBSan would stop the test there).
TEST(PlaylistText, TimesBeyondTheLimitAreRefusedNotWrapped) {
  const auto entries = [](const std::string& value, int n) {
    std::string t = "#PLSEXTM3U\n";
    for (int i = 0; i < n; ++i) t += "#EXTINF:" + value + "\nhttp://a/" + std::to_string(i) + "\n";
    return t;
  };
  const std::string max_s = std::to_string(kMaxPlaylistDurationUs / 1000000);
  struct Case {
    std::string text;
    int want;
    int64_t last_base_us;
  };
  const Case cases[] = {
      {entries(max_s, 1), 0, 0},
      {entries(max_s + ".000001", 1), kPlaylistInvalid, 0},
      {entries(max_s, 2), kPlaylistInvalid, 0},                           // the sum is too long
      {entries("9223372036854", 1), kPlaylistInvalid, 0},                 // fits in 64 bits alone
      {entries("9223372036854", 3), kPlaylistInvalid, 0},                 // ... not three of them
      {entries("1073741823", 2), 0, int64_t{1073741823} * 1000000},
      {entries("1", 100000), 0, int64_t{99999} * 1000000},
      {entries("3", 1) + "#EXT-X-TARGETDURATION:" + max_s + "\n", 0, 0},
      {entries("3", 1) + "#EXT-X-TARGETDURATION:99999999999999999999999\n", kPlaylistInvalid, 0},
  };
  for (const auto& c : cases) {
    ParsedPlaylist p;
    EXPECT_EQ(parse_playlist_text(c.text, &p), c.want) << c.text.substr(0, 80);
    if (c.want == 0) {
      ASSERT_FALSE(p.items.empty());
      EXPECT_EQ(p.items.back().base_us, c.last_base_us) << c.text.substr(0, 80);
      EXPECT_LE(p.target_duration_us, kMaxPlaylistDurationUs);
    } else {
      EXPECT_TRUE(p.items.empty());
    }
  }
}

TEST(PlaylistText, ProbeRule) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {kWorked, true},
      {"#PLSEXTM3U\nhttp://a\n", false},
      {"#PLSEXTM3#EXTINF", false},
      {"#PLSEXTM3U#EXTINF", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaylistReader::probe(c.text), c.want) << c.text;
}

TEST(PlaylistText, PositionChoosesItemAndOffset) {
  ParsedPlaylist p;
  ASSERT_EQ(parse_playlist_text(kWorked, &p), 0);
  struct Case {
    int64_t t_us;
    int index;
    int64_t offset_us;
  };
  const Case cases[] = {
      {0, 0, 0},
      {2999999, 0, 2999999},
      {3000000, 1, 0},
      {3500000, 1, 500000},    // "start time" 3500
      {9000000, 1, 4500000},   // "start time" 9000: the last item at its duration
      {-5, 0, 0},
  };
  for (const auto& c : cases) {
    ItemChoice choice = choose_item(p.items, c.t_us);
    EXPECT_EQ(choice.index, c.index) << c.t_us;
    EXPECT_EQ(choice.offset_us, c.offset_us) << c.t_us;
  }
  // A position before the last item's base that no earlier item holds lands at its start.
  std::vector<PlaylistItem> gap = p.items;
  gap[1].base_us = 4000000;
  ItemChoice c = choose_item(gap, 3500000);
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.offset_us, 3000000);  // cut to the first item's duration
}

TEST(PlaylistText, SeekAttemptsGoBackNineSecondsThenForwardEleven) {
  const int64_t s = 1000000;
  std::vector<int64_t> got;
  for (int k = 1; k <= kSeekAttempts; ++k) got.push_back(seek_attempt_target(k, 20 * s, s));
  const std::vector<int64_t> want = {20 * s, 19 * s, 18 * s, 17 * s, 16 * s, 15 * s, 14 * s,
                                     13 * s, 12 * s, 11 * s, 21 * s, 22 * s, 23 * s, 24 * s,
                                     25 * s, 26 * s, 27 * s, 28 * s, 29 * s, 30 * s, 31 * s};
  EXPECT_EQ(got, want);
  EXPECT_EQ(kSeekAttempts, 21);
  EXPECT_EQ(seek_attempt_target(5, 2 * s, s), 0);  // never below 0
  // Near the ends of the range the attempts stop there instead of wrapping around.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(seek_attempt_target(21, kMax, s), kMax);
  EXPECT_EQ(seek_attempt_target(11, kMax - s / 2, s), kMax);
  EXPECT_EQ(seek_attempt_target(10, -kMax, s), 0);
  EXPECT_EQ(seek_attempt_target(21, kMax, kMax), kMax);
  EXPECT_EQ(seek_attempt_target(10, kMax, kMax), 0);
}

}  // namespace
}  // namespace ffmpeg_additions
