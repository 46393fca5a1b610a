// The internal playlist text as the software player writes it from an item, byte for byte.
#include "sdk/dv_core_playlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace {
namespace playlist_text_writer_test {

std::shared_ptr<DVCoreURLItem> segment(const std::string& url, double seconds, int64_t id = 0) {
  auto s = DVCoreURLItem::create();
  s->setUrl(url);
  s->setSeconds(seconds);
  s->setItemid(id);
  return s;
}

std::shared_ptr<DVCorePlayerItemInternal> item(DVCoreURLItemList video, DVCoreURLItemList pre = {},
                                               int64_t start = 0) {
  auto it = DVCorePlayerItemInternal::create();
  it->setVideoURLs(DVCoreSchemeURLItems(video));
  it->setPreAdURLs(DVCoreSchemeURLItems(pre));
  it->setStartTime(start);
  return it;
}

const std::string kHead = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:";
const std::string kMid = "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";

TEST(PlaylistTextWriter, WrittenByteForByte) {
  struct Case {
    const char* name;
    std::shared_ptr<DVCorePlayerItemInternal> item;
    std::string want;
  };
  const Case cases[] = {
      {"worked example",
       item({segment("http://v/1.mp4", 120.4), segment("http://v/2.mp4", 98.7)},
            {segment("http://ad/1.mp4", 15.5), segment("http://ad/2.mp4", 75.0)}, 30),
       kHead + "219100" + kMid +
           "#EXTINF:15 PRE_AD\nhttp://ad/1.mp4\n#EXTINF:75 PRE_AD 0\nhttp://ad/2.mp4\n"
           "#EXTINF:120 START_TIME 30000\nhttp://v/1.mp4\n#EXTINF:98\nhttp://v/2.mp4\n"
           "#EXT-X-ENDLIST\n"},
      {"one segment, no pre-roll", item({segment("http://v/a.flv?x=1&y=%20", 10.9)}),
       kHead + "10900" + kMid + "#EXTINF:10\nhttp://v/a.flv?x=1&y=%20\n#EXT-X-ENDLIST\n"},
      {"pre-roll of exactly 60 s and of 60.5 s",
       item({segment("/local/v.mp4", 1.0)}, {segment("a", 60.0), segment("b", 60.5)}),
       kHead + "1000" + kMid + "#EXTINF:60 PRE_AD\na\n#EXTINF:60 PRE_AD 0\nb\n#EXTINF:1\n/local/v.mp4\n"
                               "#EXT-X-ENDLIST\n"},
      {"start time 1 marks only the first video entry",
       item({segment("v1", 2.0), segment("v2", 3.0)}, {segment("ad", 5.0)}, 1),
       kHead + "5000" + kMid + "#EXTINF:5 PRE_AD\nad\n#EXTINF:2 START_TIME 1000\nv1\n#EXTINF:3\nv2\n"
                               "#EXT-X-ENDLIST\n"},
      {"start time 0", item({segment("v1", 2.0)}, {}, 0),
       kHead + "2000" + kMid + "#EXTINF:2\nv1\n#EXT-X-ENDLIST\n"},
      {"negative start time", item({segment("v1", 2.0)}, {}, -5),
       kHead + "2000" + kMid + "#EXTINF:2\nv1\n#EXT-X-ENDLIST\n"},
      {"119.9 truncates to 119", item({segment("v1", 119.9)}),
       kHead + "119900" + kMid + "#EXTINF:119\nv1\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& c : cases) {
    auto text = DVCoreCreatePlaylistURL(c.item.get());
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// Nothing to play, and segments that cannot be written as exactly one line, give no text.
TEST(PlaylistTextWriter, RefusesItemsThatCannotBeWrittenSafely) {
  auto nil_url = DVCoreURLItem::create();
  nil_url->setSeconds(2);
  struct Case {
    const char* name;
    std::shared_ptr<DVCorePlayerItemInternal> item;
  };
  const Case cases[] = {
      {"no video segment", item({}, {segment("ad", 5)})},
      {"line feed in a url", item({segment("http://v/1.mp4\n#EXTINF:1\nhttp://evil/x", 2)})},
      {"carriage return in a url", item({segment("http://v/1.mp4\r", 2)})},
      {"NUL in a url", item({segment(std::string("http://v/1\0x", 12), 2)})},
      {"control character in a pre-roll url", item({segment("v", 2)}, {segment("ad\x1b", 5)})},
      {"nil url", item({nil_url})},
      {"empty url", item({segment("", 2)})},
      {"duration not a number", item({segment("v", std::nan(""))})},
      {"duration beyond 32 bits", item({segment("v", 3e9)})},
      {"total beyond 32 bits of ms", item({segment("v", 2.2e6), segment("w", 2.2e6)})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DVCoreCreatePlaylistURL(c.item.get()).has_value()) << c.name;
  EXPECT_FALSE(DVCoreCreatePlaylistURL(nullptr).has_value());
}

// A list's verdict follows its records: one checked while they could be written, whose record is
// then given an address or a duration the writer refuses (as a change of source rewrites every
// segment's address), is refused as a fresh list of the same records is, and can be written again
// once the record is set back.
TEST(PlaylistTextWriter, ACheckedListFollowsItsRecordsWhenOneIsRewritten) {
  struct Case {
    const char* name;
    std::function<void(DVCoreURLItem&)> rewrite;
  };
  const Case cases[] = {
      {"line feed in the address", [](DVCoreURLItem& u) { u.setUrl("http://p2p/2.mp4\n#EXTINF:1\nhttp://evil/x"); }},
      {"address read as a tag", [](DVCoreURLItem& u) { u.setUrl("#p2p"); }},
      {"no address", [](DVCoreURLItem& u) { u.setUrl(std::nullopt); }},
      {"negative duration", [](DVCoreURLItem& u) { u.setSeconds(-3); }},
      {"duration not a number", [](DVCoreURLItem& u) { u.setSeconds(std::nan("")); }},
  };
  const auto itemOf = [](std::shared_ptr<const DVCoreVideoSegments> list) {
    auto it = DVCorePlayerItemInternal::create();
    it->setVideoSegments(std::move(list));
    return it;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DVCoreURLItemList records = {segment("http://v/1.mp4", 2, 1), segment("http://v/2.mp4", 3, 2)};
    const auto shared = DVCoreVideoSegments::of(records);
    DVCoreCheckVideoSegments(*shared);
    const auto item = itemOf(shared);
    ASSERT_TRUE(DVCoreCanCreatePlaylistURL(item.get()));

    c.rewrite(*records[1]);
    EXPECT_FALSE(DVCoreCanCreatePlaylistURL(itemOf(DVCoreVideoSegments::of(records)).get())) << "a fresh list";
    EXPECT_FALSE(DVCoreCanCreatePlaylistURL(item.get())) << "the list checked before the rewrite";
    EXPECT_FALSE(DVCoreCreatePlaylistURL(item.get()).has_value());

    records[1]->setUrl("http://v/2.mp4");
    records[1]->setSeconds(3);
    EXPECT_TRUE(DVCoreCanCreatePlaylistURL(item.get())) << "set back";
    EXPECT_EQ(DVCoreCreatePlaylistURL(item.get()),
              kHead + "5000" + kMid + "#EXTINF:2\nhttp://v/1.mp4\n#EXTINF:3\nhttp://v/2.mp4\n#EXT-X-ENDLIST\n");
  }
}

// A long play's text, written from its list's own check, is the text written entry by entry: the
// pre-rolls first, the start tag on the first video entry only, every address as it is, whether
// the list was checked by its maker before or is checked by the writer.
TEST(PlaylistTextWriter, ALongListIsWrittenEntryByEntry) {
  DVCoreURLItemList video;
  std::string want = "#EXTINF:15 PRE_AD\nhttp://ad/1.mp4\n#EXTINF:61 PRE_AD 0\nhttp://ad/2.mp4\n";
  double sum = 0;
  for (int i = 0; i < 3000; ++i) {
    // Addresses of many lengths, some far longer than the rest; durations with and without a fraction.
    const std::string url = "http://v/" + std::to_string(i) + std::string(static_cast<size_t>(i % 7 == 0 ? 900 : i % 50), 'u');
    const double seconds = i % 3 == 0 ? 2.0 : 4.75;
    video.push_back(segment(url, seconds, i));
    sum += seconds;
    want += "#EXTINF:" + std::to_string(static_cast<int>(seconds)) + (i == 0 ? " START_TIME 42000" : "") + "\n" + url + "\n";
  }
  want = kHead + std::to_string(static_cast<int64_t>(sum * 1000)) + kMid + want + "#EXT-X-ENDLIST\n";
  const DVCoreURLItemList pre = {segment("http://ad/1.mp4", 15.5), segment("http://ad/2.mp4", 61)};
  for (const bool checkedByMaker : {false, true}) {
    SCOPED_TRACE(checkedByMaker ? "checked by its maker" : "checked by the writer");
    auto it = DVCorePlayerItemInternal::create();
    const auto list = DVCoreVideoSegments::of(video);
    if (checkedByMaker) DVCoreCheckVideoSegments(*list);
    it->setVideoSegments(list);
    it->setPreAdURLs(DVCoreSchemeURLItems(pre));
    it->setStartTime(42);
    ASSERT_TRUE(DVCoreCanCreatePlaylistURL(it.get()));
    const auto text = DVCoreCreatePlaylistURL(it.get());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), want.size());
    EXPECT_TRUE(*text == want);
    // A stop asked for before the writing gives no text.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(DVCoreCreatePlaylistURL(it.get(), &stop).has_value());
  }
}

TEST(PlaylistTextWriter, MidRollTextHasOnlyMidAdEntries) {
  auto text = DVCoreCreateMidAdPlaylistText(
      DVCoreSchemeURLItems({segment("m1", 10.5), segment("m2", 4.6)}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kHead + "15100" + kMid + "#EXTINF:10 MID_AD\nm1\n#EXTINF:4 MID_AD\nm2\n#EXT-X-ENDLIST\n");
  EXPECT_FALSE(DVCoreCreateMidAdPlaylistText({}).has_value());
  EXPECT_FALSE(DVCoreCreateMidAdPlaylistText(DVCoreSchemeURLItems({segment("m\n", 1)})).has_value());
}

TEST(SegmentRecords, ApplicationRecordWithUrlIdAndSecondsHasNothingElse) {
  auto s = DVCoreURLItem::create();
  s->setUrl("http://v/1.mp4");
  s->setItemid(3);
  s->setSeconds(12.5);
  EXPECT_EQ(s->size(), 0);
  EXPECT_FALSE(s->m3u8URL().has_value());
  EXPECT_FALSE(s->m3u8FilePath().has_value());
  EXPECT_FALSE(s->p2pUrl().has_value());
  EXPECT_FALSE(s->cdnUrl().has_value());
  // Read through the scheme players' protocol, it is the same record.
  std::shared_ptr<DVCoreSchemeURLItem> seen = s;
  EXPECT_EQ(seen->url(), "http://v/1.mp4");
  EXPECT_EQ(seen->itemid(), 3);
  EXPECT_DOUBLE_EQ(seen->seconds(), 12.5);
  // An empty address is not an unset one.
  s->setM3u8URL("");
  EXPECT_TRUE(s->m3u8URL().has_value());
}

// The seldom set addresses: each one set keeps its own value and leaves the others unset, an empty
// one is not an unset one, a copy has them as they were (and its own, apart from the original's), and
// one set back to unset reads unset.
TEST(SegmentRecords, SeldomSetAddressesAreKeptEachApart) {
  using Get = const std::optional<std::string>& (*)(const DVCoreURLItem&);
  using Set = void (*)(DVCoreURLItem&, std::optional<std::string>);
  struct Field {
    const char* name;
    Get get;
    Set set;
  };
  const Field fields[] = {
      {"m3u8URL", [](const DVCoreURLItem& u) -> const std::optional<std::string>& { return u.m3u8URL(); },
       [](DVCoreURLItem& u, std::optional<std::string> v) { u.setM3u8URL(std::move(v)); }},
      {"m3u8FilePath", [](const DVCoreURLItem& u) -> const std::optional<std::string>& { return u.m3u8FilePath(); },
       [](DVCoreURLItem& u, std::optional<std::string> v) { u.setM3u8FilePath(std::move(v)); }},
      {"p2pUrl", [](const DVCoreURLItem& u) -> const std::optional<std::string>& { return u.p2pUrl(); },
       [](DVCoreURLItem& u, std::optional<std::string> v) { u.setP2pUrl(std::move(v)); }},
      {"cdnUrl", [](const DVCoreURLItem& u) -> const std::optional<std::string>& { return u.cdnUrl(); },
       [](DVCoreURLItem& u, std::optional<std::string> v) { u.setCdnUrl(std::move(v)); }},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    auto s = segment("http://v/1.mp4", 2, 7);
    f.set(*s, std::nullopt);
    EXPECT_FALSE(f.get(*s).has_value());
    f.set(*s, std::string("http://other/") + f.name);
    EXPECT_EQ(f.get(*s), std::string("http://other/") + f.name);
    for (const Field& other : fields) {
      if (&other != &f) {
        EXPECT_FALSE(other.get(*s).has_value()) << other.name;
      }
    }

    DVCoreURLItem copy(*s);
    EXPECT_EQ(copy.url(), "http://v/1.mp4");
    EXPECT_EQ(copy.itemid(), 7);
    EXPECT_EQ(f.get(copy), std::string("http://other/") + f.name);
    f.set(copy, std::string());
    EXPECT_EQ(f.get(copy), std::string()) << "an empty address is set";
    EXPECT_EQ(f.get(*s), std::string("http://other/") + f.name) << "the original keeps its own";

    DVCoreURLItem assigned;
    assigned = copy;
    EXPECT_EQ(f.get(assigned), std::string());
    assigned = *segment("http://v/2.mp4", 3);
    EXPECT_FALSE(f.get(assigned).has_value()) << "assigned from a record without it";
    EXPECT_EQ(assigned.url(), "http://v/2.mp4");

    f.set(*s, std::nullopt);
    EXPECT_FALSE(f.get(*s).has_value());
  }
}

TEST(CodeTables, NumbersAndErrorRule) {
  EXPECT_EQ(DVCorePlayerSchemeHardwareDecoding, 1u);
  EXPECT_EQ(DVCorePlayerSchemeAVPlayer, 3u);
  EXPECT_EQ(DVCoreShowTypeStandardAd, 5u);
  EXPECT_EQ(DVCorePlayerErrorCodeNetworkError, 1008u);
  EXPECT_EQ(DVCorePlayerErrorCodeMidAdError, 2201u);
  EXPECT_EQ(DVCorePlayerErrorCodeAirPlayPasswordRejected, 9002u);
  EXPECT_EQ(DVCoreNetworkStatusReachableViaWiFi, 2u);
  EXPECT_FALSE(DVCorePlayerErrorCodeIsError(DVCorePlayerErrorCodeFinished));
  EXPECT_FALSE(DVCorePlayerErrorCodeIsError(DVCorePlayerErrorCodeStopped));
  EXPECT_TRUE(DVCorePlayerErrorCodeIsError(102));
  EXPECT_TRUE(DVCorePlayerErrorCodeIsError(DVCorePlayerErrorCodePrepareError));
}

}  // namespace playlist_text_writer_test
}  // namespace
