// The text the SDK writes from an item is read back by the playlist reader into the same items.
#include <gtest/gtest.h>

#include "ffmpeg_additions/name_resolver.h"
#include "ffmpeg_additions/playlist_reader.h"
#include "ffx_media.h"
#include "sdk/dv_core_playlist.h"
#include "support/nginx_server.h"

namespace ffmpeg_additions {
namespace {

TEST(PlaylistRoundTrip, WrittenTextReadsBackAsTheSameItems) {
  set_default_name_resolver_timing({20000, 10000000});
  auto segs = ffxtest::segments("flv");
  ASSERT_EQ(segs.size(), 3u);
  testsupport::NginxServer nginx;
  ASSERT_TRUE(nginx.start());
  DVCoreURLItemList video, pre;
  const double seconds[] = {2.6, 2.0, 1.99};
  for (int i = 0; i < 3; ++i) {
    nginx.add_file("s/" + std::to_string(i) + ".flv", segs[static_cast<size_t>(i)]);
    auto s = DVCoreURLItem::create();
    // Query text with percent signs and spaces that must reach the reader unchanged.
    s->setUrl(nginx.url("/s/" + std::to_string(i) + ".flv?k=a%20b&t= x"));
    s->setSeconds(seconds[i]);
    s->setItemid(i);
    (i == 0 ? pre : video).push_back(s);
  }
  auto item = DVCorePlayerItemInternal::create();
  item->setPreAdURLs(DVCoreSchemeURLItems(pre));
  item->setVideoURLs(DVCoreSchemeURLItems(video));
  item->setStartTime(0);
  auto text = DVCoreCreatePlaylistURL(item.get());
  ASSERT_TRUE(text.has_value());

  ParsedPlaylist parsed;
  ASSERT_EQ(parse_playlist_text(*text, &parsed), 0);
  std::vector<std::shared_ptr<DVCoreURLItem>> all = {pre[0], video[0], video[1]};
  ASSERT_EQ(parsed.items.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(parsed.items[i].url, *all[i]->url());
    EXPECT_EQ(parsed.items[i].duration_us, static_cast<int64_t>(all[i]->seconds()) * 1000000);
  }
  // The total the text carries counts the video only (2.0 + 1.99 s) but the reader takes the sum of
  // every entry it reads.
  EXPECT_NE(text->find("#EXT-X-TARGETDURATION:3990\n"), std::string::npos);

  PlaylistReader reader;
  ASSERT_EQ(reader.open(*text, {}), 0);
  PlaylistPacket pkt;
  int last_item = -1, r;
  while ((r = reader.read(pkt)) == 0) last_item = pkt.item_index;
  EXPECT_EQ(r, AVERROR_EOF);
  EXPECT_EQ(last_item, 2);
}

}  // namespace
}  // namespace ffmpeg_additions
