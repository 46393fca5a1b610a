// What the SDK writes, the playlist reader reads back as written: every text the writer accepts
// parses into the same items (url byte for byte, the whole seconds written) in the same order, and
// the writer refuses what the reader would refuse or read differently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "ffmpeg_additions/playlist_text.h"
#include "sdk/dv_core_playlist.h"

namespace {
namespace playlist_round_trip_test {

using ffmpeg_additions::kMaxItemUrlLength;
using ffmpeg_additions::ParsedPlaylist;

// The url is optional so that a record without any address can be built too.
std::shared_ptr<DVCoreURLItem> segment(const std::optional<std::string>& url, double seconds) {
  auto s = DVCoreURLItem::create();
  s->setUrl(url);
  s->setSeconds(seconds);
  return s;
}

// The video list comes first here although the text puts the pre-rolls first, so callers compare
// against concat(pre, video).
std::shared_ptr<DVCorePlayerItemInternal> make_item(const DVCoreURLItemList& video,
                                                    const DVCoreURLItemList& pre, int64_t start) {
  auto it = DVCorePlayerItemInternal::create();
  it->setVideoURLs(DVCoreSchemeURLItems(video));
  it->setPreAdURLs(DVCoreSchemeURLItems(pre));
  it->setStartTime(start);
  return it;
}

// The items the reader must find in a text written from these segments (pre-rolls first).
void expect_reads_back(const std::string& text, const DVCoreURLItemList& expected, const std::string& what) {
  ParsedPlaylist parsed;
  // A failed ASSERT leaves only this helper, not the calling test. The size check below must stay
  // an ASSERT, as the loop indexes the parsed items by the expected count.
  ASSERT_EQ(ffmpeg_additions::parse_playlist_text(text, &parsed), 0) << what;
  ASSERT_EQ(text.rfind("#PLSEXTM3U\n", 0), 0u) << what;
  ASSERT_NE(text.find("#EXTINF"), std::string::npos) << what;
  ASSERT_EQ(parsed.items.size(), expected.size()) << what;
  // Each item's base is the sum of the whole seconds before it, not of the exact ones: 2.5 s
  // followed by another item puts that item at 2,000,000 us.
  int64_t base = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed.items[i].url, *expected[i]->url()) << what << " item " << i;
    const auto whole = static_cast<int64_t>(std::trunc(expected[i]->seconds()));
    EXPECT_EQ(parsed.items[i].duration_us, whole * 1000000) << what << " item " << i;
    EXPECT_EQ(parsed.items[i].base_us, base) << what << " item " << i;
    base += whole * 1000000;
  }
}

DVCoreURLItemList concat(const DVCoreURLItemList& a, const DVCoreURLItemList& b) {
  DVCoreURLItemList out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(PlaylistRoundTrip, WriterRefusesWhatTheReaderWouldNotReadBackAsWritten) {
  const std::string longest = "http://v/" + std::string(kMaxItemUrlLength - 9, 'x');
  const double max_seconds = static_cast<double>(std::numeric_limits<int32_t>::max());
  struct Case {
    const char* name;
    DVCoreURLItemList video;
    DVCoreURLItemList pre;
    bool accepted;
    // Follows accepted unless a row gives a fifth value. Only "longest pre-roll" does: the main
    // text's total counts the video alone, here 0, while the mid-roll total counts every entry,
    // and 2147483647 s in milliseconds does not fit 32 bits.
    bool mid_accepted = accepted;  // the mid-roll text's total is in 32-bit milliseconds
  };
  const Case cases[] = {
      {"plain", {segment("http://v/1.ts", 2.5)}, {}, true},
      {"negative seconds", {segment("http://v/1.ts", -3)}, {}, false},
      {"negative seconds above -1", {segment("http://v/1.ts", -0.5)}, {}, false},
      {"negative pre-roll", {segment("http://v/1.ts", 2)}, {segment("http://ad/1.ts", -1)}, false},
      {"negative zero", {segment("http://v/1.ts", -0.0)}, {}, true},
      {"infinite seconds", {segment("http://v/1.ts", INFINITY)}, {}, false},
      {"blank url", {segment("   ", 2)}, {}, false},
      {"url starting with #", {segment("#EXT-X-ENDLIST", 2)}, {}, false},
      {"url with # inside", {segment("http://v/1.ts#frag", 2)}, {}, true},
      {"leading blank", {segment(" http://v/1.ts", 2)}, {}, false},
      {"trailing blank", {segment("http://v/1.ts ", 2)}, {}, false},
      {"blank inside", {segment("http://v/1.ts?a= b", 2)}, {}, true},
      {"url of the longest length", {segment(longest, 2)}, {}, true},
      {"url one byte longer", {segment(longest + "x", 2)}, {}, false},
      {"pre-roll url too long", {segment("v", 2)}, {segment(longest + "x", 2)}, false},
      {"non-ASCII url", {segment("http://v/\xe8\xa7\x86\xe9\xa2\x91.ts", 2)}, {}, true},
      {"longest pre-roll", {segment("v", 0)}, {segment("ad", max_seconds)}, true, false},
      {"pre-rolls longer than the reader takes", {segment("v", 1)},
       {segment("ad1", max_seconds), segment("ad2", 1)}, false},
  };
  for (const auto& c : cases) {
    auto text = DVCoreCreatePlaylistURL(make_item(c.video, c.pre, 0).get());
    EXPECT_EQ(text.has_value(), c.accepted) << c.name;
    // Reads back any text given, even one the row expected to be refused, so a wrong acceptance
    // also shows what the reader makes of it.
    if (text) expect_reads_back(*text, concat(c.pre, c.video), c.name);
    // The mid-roll text holds the same entries under the same rules.
    auto mid = DVCoreCreateMidAdPlaylistText(DVCoreSchemeURLItems(concat(c.pre, c.video)));
    EXPECT_EQ(mid.has_value(), c.mid_accepted) << c.name << " (mid-roll)";
    if (mid) expect_reads_back(*mid, concat(c.pre, c.video), std::string(c.name) + " (mid-roll)");
  }
}

// Random items, many of them hostile (control characters, blanks, "#", lengths around the limit,
// negative, huge and non-finite durations): whatever the writer accepts reads back as written, and
// an item that nothing is wrong with is always accepted.
TEST(PlaylistRoundTrip, WhateverTheWriterAcceptsReadsBackAsWritten) {
  // The fixed seed repeats the same rounds, so the round number in a failure message is enough to
  // find it again.
  std::mt19937_64 rng(20261214);
  const auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
  // The order matters: the first 20 characters, up to '+', are harmless, and the picks below rely
  // on that. Blank, '#' and the control bytes come after them.
  const std::string alphabet =
      "abcXYZ019:/?&=%.-_~+ #\t\n\r\x01\x7f\x80\xc3\xa9\xff\"'\\";
  const auto random_url = [&]() -> std::optional<std::string> {
    switch (pick(24)) {
      case 0: return std::nullopt;
      case 1: return std::string();
      case 2: {
        // Lengths from two below the limit to two above it.
        const size_t n = kMaxItemUrlLength - 2 + pick(5);
        std::string u = "http://v/";
        while (u.size() < n) u += alphabet[pick(12)];  // letters, digits and ':' '/' only
        return u;
      }
      default: {
        // One url in three has no prefix, so it can be empty or begin with a blank or '#'.
        std::string u = pick(3) ? "http://127.0.0.1/" : "";
        const size_t n = pick(24);
        for (size_t i = 0; i < n; ++i) {
          // Mostly harmless characters, now and then a hostile one.
          u += pick(60) ? alphabet[pick(20)] : alphabet[pick(alphabet.size())];
        }
        return u;
      }
    }
  };
  const auto random_seconds = [&]() -> double {
    switch (pick(24)) {
      case 0: return -std::ldexp(static_cast<double>(pick(1000)), -static_cast<int>(pick(8)));
      case 1: return std::nan("");
      case 2: return pick(2) ? INFINITY : -INFINITY;
      // Powers of two from 1 to 2^39 cross the 32-bit limits, in milliseconds as well as in
      // seconds.
      case 3: return std::ldexp(1.0, static_cast<int>(pick(40)));
      // Gives 59.5, 60 or 60.5, either side of the length above which a pre-roll's tag gains a 0.
      case 4: return 60.0 + (static_cast<double>(pick(3)) - 1) * 0.5;
      case 5: return -0.0;
      default: return static_cast<double>(rng() % 1000000) / 1000.0;
    }
  };
  // Tells only which urls must be accepted; false does not mean the writer has to refuse. The
  // empty check comes first because front() and back() need a character.
  const auto harmless_url = [](const std::optional<std::string>& u) {
    if (!u || u->empty() || u->size() > kMaxItemUrlLength || u->front() == '#' || u->front() == ' ' ||
        u->back() == ' ')
      return false;
    // Read as unsigned, since with a signed char the bytes from 0x80 up would be negative and pass
    // for control characters.
    for (unsigned char c : *u)
      if (c < 0x20 || c == 0x7f) return false;
    return true;
  };
  int accepted = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    DVCoreURLItemList video, pre;
    bool harmless = true;
    double video_sum = 0;
    for (auto* list : {&pre, &video}) {
      const size_t n = pick(list == &video ? 5 : 4);
      for (size_t i = 0; i < n; ++i) {
        auto s = segment(random_url(), random_seconds());
        // A NaN fails both comparisons, so it counts as harmful without a check of its own.
        harmless = harmless && harmless_url(s->url()) && s->seconds() >= 0 && s->seconds() < 1e6;
        if (list == &video) video_sum += s->seconds();
        list->push_back(s);
      }
    }
    const int64_t starts[] = {0, 1, -7, 30, static_cast<int64_t>(rng() % 100000),
                              std::numeric_limits<int64_t>::max()};
    const int64_t start = starts[pick(6)];
    // The sum needs its own bound: four segments just under 1e6 s would make almost 4e9 ms, past
    // 32 bits, while 2e6 s stays below. The largest start is left open, with no verdict demanded
    // either way.
    harmless = harmless && !video.empty() && video_sum < 2e6 &&
               start != std::numeric_limits<int64_t>::max();
    const std::string what = "round " + std::to_string(round);
    auto text = DVCoreCreatePlaylistURL(make_item(video, pre, start).get());
    // Checked in one direction only: a harmful item may still be written, and then it has to read
    // back like any other.
    if (harmless) {
      EXPECT_TRUE(text.has_value()) << what;
    }
    if (!text) {
      ++refused;
      continue;
    }
    ++accepted;
    expect_reads_back(*text, concat(pre, video), what);
    // Stops at the first bad round, so one fault does not flood the log with thousands of rounds.
    if (::testing::Test::HasFailure()) break;
  }
  // Both sides of the rule were exercised.
  EXPECT_GT(accepted, 400);
  // Without these minimums, a generator whose items were all refused would pass with nothing read
  // back.
  EXPECT_GT(refused, 400);
}

}  // namespace playlist_round_trip_test
}  // namespace
