// The queue player on media made by the ffmpeg tool: HLS served by nginx (FFmpeg's HLS demuxer),
// an MP4 file, and broken inputs. Observation and notifications are checked on the main run loop
// that the test drives; pictures are read back from llvmpipe.
#include "platform/queue_player.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/gl_layer.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "support/media.h"
#include "support/nginx_server.h"

using namespace platform;

namespace {

// 4 s of red 160x120 video with a tone, cut by the ffmpeg tool into 1 s HLS segments.
std::string hls_dir() {
  return testsupport::ensure_file(
      "qp-hls-red-4s",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=red:size=160x120:rate=25:duration=4"
      " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p"
      " -c:a aac -ac 2 -shortest -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
}

// 10 s of the same, in 1 s segments (opening reads about 5 s ahead: its stream probe).
std::string long_hls_dir() {
  return testsupport::ensure_file(
      "qp-hls-red-10s",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=red:size=160x120:rate=25:duration=10"
      " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p"
      " -c:a aac -ac 2 -shortest -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
}

std::string blue_mp4() {
  return testsupport::ensure_media(
      "qp-blue-2s.mp4",
      "-f lavfi -i color=c=blue:size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=880:sample_rate=44100:duration=2"
      " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
}

class QueuePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = hls_dir();
    ASSERT_FALSE(dir.empty());
    for (const char* f : {"v.m3u8", "s0.ts", "s1.ts", "s2.ts", "s3.ts"}) nginx.add_file(std::string("hls/") + f, dir + "/" + f);
    nginx.add_file("blue.mp4", blue_mp4());
    const std::string slow = long_hls_dir();
    ASSERT_FALSE(slow.empty());
    nginx.add_file("slow/v.m3u8", slow + "/v.m3u8");
    for (int i = 0; i < 10; ++i) nginx.add_file("slow/s" + std::to_string(i) + ".ts", slow + "/s" + std::to_string(i) + ".ts");
    nginx.add_server_config("location = /slow/s8.ts { limit_rate 1k; }");
    nginx.write_file("bad/garbage.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:abc\n#EXTINF:-5,\n../../../../etc/passwd\n#EXTINF:1e999,\n\x01\x02\n");
    nginx.write_file("bad/empty.m3u8", "");
    ASSERT_TRUE(nginx.start());
  }
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObservers(this);
    drain_main_queue();
  }

  bool runUntil(const std::function<bool()>& done, int64_t ms = 60000) { return run_main_until(done, ms); }

  testsupport::NginxServer nginx;
};

}  // namespace

// An HLS item plays to its end: status ready with duration and size, buffer flags, loaded ranges,
// periodic times that grow, the end notification on the main thread, then the queue empties.
TEST_F(QueuePlayerTest, PlaysHlsToTheEnd) {
  auto item = PlayerItem::create(nginx.url("/hls/v.m3u8"));
  ASSERT_NE(item, nullptr);
  std::vector<std::string> events;
  bool ended = false, offMain = false;
  item->addObserver("status", [&](const KeyChange& c) {
    offMain |= !is_main_thread();
    events.push_back("status " + std::to_string(static_cast<int>(c.number)));
  });
  item->addObserver("playbackLikelyToKeepUp", [&](const KeyChange& c) { offMain |= !is_main_thread(); if (c.flag) events.push_back("likely"); });
  int loadedChanges = 0;
  item->addObserver("loadedTimeRanges", [&](const KeyChange&) { ++loadedChanges; });
  NotificationCenter::defaultCenter().addObserver(this, kPlayerItemDidPlayToEndTimeNotification, [&](const Notification& n) {
    offMain |= !is_main_thread();
    EXPECT_EQ(n.sender, item.get());
    ended = true;
  });
  auto player = QueuePlayer::create({item});
  std::vector<std::shared_ptr<PlayerItem>> currents;
  player->addObserver("currentItem", [&](const KeyChange& c) { currents.push_back(c.newItem); }, true);
  ASSERT_EQ(currents.size(), 1u);
  EXPECT_EQ(currents[0], item);

  ASSERT_TRUE(runUntil([&] { return item->status() != PlayerStatus::kUnknown && item->playbackLikelyToKeepUp(); }));
  ASSERT_EQ(item->status(), PlayerStatus::kReadyToPlay) << item->errorText();
  EXPECT_NEAR(item->duration(), 4.0, 0.1);
  EXPECT_EQ(item->presentationWidth(), 160);
  EXPECT_EQ(item->presentationHeight(), 120);
  EXPECT_FALSE(item->playbackBufferEmpty());
  EXPECT_EQ(item->currentTime(), 0.0);  // paused: the clock stays at the start

  std::vector<double> times;
  player->addPeriodicTimeObserver(0.5, [&](double t) { times.push_back(t); });
  player->play();
  EXPECT_EQ(player->rate(), 1.0f);
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_FALSE(offMain);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "status 1");
  EXPECT_GT(loadedChanges, 0);
  auto ranges = item->loadedTimeRanges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_NEAR(ranges[0].start + ranges[0].duration, 4.0, 0.1);
  ASSERT_GE(times.size(), 2u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]);
  EXPECT_NEAR(item->currentTime(), 4.0, 0.1);
  EXPECT_EQ(player->currentItem(), nullptr);
  ASSERT_EQ(currents.size(), 2u);
  EXPECT_EQ(currents[1], nullptr);
}

// Two items play one after the other; an end handler that moves on itself is not followed by a
// second move.
TEST_F(QueuePlayerTest, EndHandlerThatAdvancesIsNotDoubled) {
  auto first = PlayerItem::create(nginx.url("/blue.mp4"));
  auto second = PlayerItem::create(nginx.url("/hls/v.m3u8"));
  auto third = PlayerItem::create(nginx.url("/blue.mp4"));
  auto player = QueuePlayer::create({first, second, third});
  EXPECT_FALSE(player->canInsertItem(second, nullptr));
  std::vector<std::shared_ptr<PlayerItem>> currents;
  player->addObserver("currentItem", [&](const KeyChange& c) { currents.push_back(c.newItem); });
  int ends = 0;
  NotificationCenter::defaultCenter().addObserver(this, kPlayerItemDidPlayToEndTimeNotification, [&](const Notification& n) {
    ++ends;
    if (n.sender == first.get()) player->advanceToNextItem();  // as an owner that chains items does
  });
  player->play();
  ASSERT_TRUE(runUntil([&] { return ends == 1; }));
  ASSERT_TRUE(runUntil([&] { return player->currentItem() == second; }));
  drain_main_queue();
  EXPECT_EQ(player->currentItem(), second);
  EXPECT_EQ(player->items().size(), 2u);
  player->removeAllItems();
  EXPECT_EQ(player->currentItem(), nullptr);
  ASSERT_FALSE(currents.empty());
  EXPECT_EQ(currents.front(), second);
  EXPECT_EQ(currents.back(), nullptr);
}

// Seeks: an exact seek completes with the item at the target; a seek replaced by another reports
// false; the time-jumped notification follows a seek.
TEST_F(QueuePlayerTest, SeeksCompleteOnTheMainLoop) {
  auto item = PlayerItem::create(nginx.url("/hls/v.m3u8"));
  auto player = QueuePlayer::create({item});
  ASSERT_TRUE(runUntil([&] { return item->status() == PlayerStatus::kReadyToPlay; }));
  int jumps = 0;
  NotificationCenter::defaultCenter().addObserver(this, kPlayerItemTimeJumpedNotification, [&](const Notification&) { ++jumps; });
  std::vector<int> results;
  player->seekToTime(1.0, 0, 0, [&](bool f) { results.push_back(f ? 11 : 10); });
  player->seekToTime(3.0, 0, 0, [&](bool f) {
    EXPECT_TRUE(is_main_thread());
    results.push_back(f ? 31 : 30);
  });
  ASSERT_TRUE(runUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<int>{10, 31}));
  EXPECT_DOUBLE_EQ(item->currentTime(), 3.0);
  ASSERT_TRUE(runUntil([&] { return jumps == 1; }));
  // A loose seek lands on a picture near the target.
  bool done = false;
  player->seekToTime(2.0, 1e9, 1e9, [&](bool f) { done = f; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_NEAR(item->currentTime(), 2.0, 1.0);
  player->play();
  ASSERT_TRUE(runUntil([&] { return item->currentTime() > 2.5; }));
}

// Inputs that cannot play fail with status 2 (observed on the main loop), never crash.
TEST_F(QueuePlayerTest, BrokenInputsFail) {
  for (const char* path : {"/missing.m3u8", "/bad/garbage.m3u8", "/bad/empty.m3u8"}) {
    SCOPED_TRACE(path);
    auto item = PlayerItem::create(nginx.url(path));
    bool failed = false;
    item->addObserver("status", [&](const KeyChange& c) { failed = c.number == 2; });
    auto player = QueuePlayer::create({item});
    ASSERT_TRUE(runUntil([&] { return failed; }));
    EXPECT_EQ(item->status(), PlayerStatus::kFailed);
  }
  EXPECT_EQ(PlayerItem::create(""), nullptr);
  auto local = PlayerItem::create("ftp://127.0.0.1/x");
  bool failed = false;
  local->addObserver("status", [&](const KeyChange& c) { failed = c.number == 2; });
  auto player = QueuePlayer::create({local});
  ASSERT_TRUE(runUntil([&] { return failed; }));
}

// The layer shows the picture: fitted with black bars (aspect kept) or stretched over the layer.
TEST_F(QueuePlayerTest, LayerDrawsThePictureWithItsGravity) {
  auto item = PlayerItem::create(nginx.url("/hls/v.m3u8"));
  auto player = QueuePlayer::create({item});
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(runUntil([&] { return item->copyCurrentPicture(rgba, w, h); }));
  auto gl = GlLayer::create(200, 100);
  ASSERT_NE(gl, nullptr);
  PlayerLayer layer;
  layer.setPlayer(player);
  EXPECT_EQ(layer.videoGravity(), VideoGravity::kResizeAspect);
  ASSERT_EQ(layer.render(*gl), 0);
  GlImage fitted = gl->readPresented();
  ASSERT_FALSE(fitted.empty());
  auto centre = fitted.at(100, 50);
  EXPECT_GT(centre.r, 200);
  EXPECT_LT(centre.g, 60);
  auto side = fitted.at(5, 50);
  EXPECT_LT(side.r, 20);
  layer.setVideoGravity(VideoGravity::kResize);
  ASSERT_EQ(layer.render(*gl), 0);
  GlImage stretched = gl->readPresented();
  EXPECT_GT(stretched.at(5, 50).r, 200);
  EXPECT_EQ(layer.presentedPictures(), 2u);
}

// The ninth segment comes at 1 KiB/s: once the first eight have played the buffer runs out: buffer
// empty, not likely to keep up, and a stalled notification, on the main loop. A machine too slow
// to decode in time (a thread checker beside a load) may stall earlier as well, and play on: the
// stall that lasts comes where the data ran out.
TEST_F(QueuePlayerTest, RunningOutOfDataStalls) {
  auto item = PlayerItem::create(nginx.url("/slow/v.m3u8"));
  std::vector<std::string> events;
  item->addObserver("playbackBufferEmpty", [&](const KeyChange& c) { events.push_back(c.flag ? "empty" : "filled"); });
  std::vector<double> stalledAt;
  NotificationCenter::defaultCenter().addObserver(this, kPlayerItemPlaybackStalledNotification, [&](const Notification& n) {
    EXPECT_EQ(n.sender, item.get());
    EXPECT_TRUE(is_main_thread());
    stalledAt.push_back(item->currentTime());
  });
  auto player = QueuePlayer::create({item});
  ASSERT_TRUE(runUntil([&] { return item->playbackLikelyToKeepUp(); }));
  player->play();
  ASSERT_TRUE(runUntil([&] { return !stalledAt.empty() && stalledAt.back() > 7.0; })) << stalledAt.size() << " stalls";
  EXPECT_TRUE(item->playbackBufferEmpty());
  EXPECT_FALSE(item->playbackLikelyToKeepUp());
  EXPECT_LT(stalledAt.back(), 8.5);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "filled");
  EXPECT_EQ(events.back(), "empty");
  player->removeAllItems();  // the slow download is interrupted, not waited for
}
