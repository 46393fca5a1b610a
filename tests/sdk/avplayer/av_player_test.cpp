// The scheme 3 player on the platform's queue player: HLS and MP4 made by the ffmpeg tool and
// served by nginx, a server that never answers, and a delegate that records what it is told and
// plays once the item is prepared, as the internal player does.
#include "sdk/dv_core_av_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace {

std::string makeHls(const std::string& name, const std::string& color, int seconds) {
  const std::string d = std::to_string(seconds);
  return testsupport::ensure_file(
      name, "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=" + color +
                ":size=160x120:rate=25:duration=" + d + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + d +
                " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest -f hls -hls_time 1"
                " -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
}

std::string mp4(const std::string& name, const std::string& color, int seconds) {
  const std::string d = std::to_string(seconds);
  return testsupport::ensure_media(name, "-f lavfi -i color=c=" + color + ":size=160x120:rate=25:duration=" + d +
                                             " -f lavfi -i sine=frequency=880:sample_rate=44100:duration=" + d +
                                             " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
}

// Records the player's reports as short lines; plays when prepared, as the internal player does.
class RecordingDelegate : public DVCoreSchemePlayerDelegate {
 public:
  std::vector<std::string> events;  // prepared, start t i, finish t i, stop c [..], seekdone, begin t, end
  std::vector<double> positions;
  std::vector<double> loaded;
  int stops = 0;
  bool playOnPrepared = true;

  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  // What it was told, for a failure's message.
  std::string said() const {
    std::string out = "events:";
    for (const auto& e : events) out += " [" + e + "]";
    return out;
  }
  // The events without the loading ones, which depend on how fast the machine is.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("begin", 0) != 0 && e != "end") out.push_back(e);
    }
    return out;
  }

  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature& p) override {
    events.push_back("prepared");
    if (playOnPrepared) p.play();
  }
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature&, uint64_t code,
                                     const DVCoreExtraInfo& info) override {
    ++stops;
    std::string e = "stop " + std::to_string(code);
    if (info) {
      e += " [";
      for (size_t i = 0; i < info->size(); ++i) e += (i ? "," : "") + std::to_string((*info)[i]);
      e += "]";
    }
    events.push_back(e);
  }
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature&, double s) override { loaded.push_back(s); }
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature&, double s) override { positions.push_back(s); }
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature&, double) override {}
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature&, uint64_t t) override {
    events.push_back("begin " + std::to_string(t));
  }
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature&) override { events.push_back("end"); }
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature&) override { events.push_back("seekdone"); }
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t t, int64_t i) override {
    events.push_back("start " + std::to_string(t) + " " + std::to_string(i));
  }
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t t, int64_t i) override {
    events.push_back("finish " + std::to_string(t) + " " + std::to_string(i));
  }
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string&, const std::string&) override {}
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) override {}
};

std::shared_ptr<DVCoreURLItem> urlSegment(std::optional<std::string> url, double seconds,
                                       std::optional<std::string> m3u8 = std::nullopt) {
  auto s = DVCoreURLItem::create();
  s->setUrl(std::move(url));
  s->setSeconds(seconds);
  s->setM3u8URL(std::move(m3u8));
  return s;
}

class AVPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [dir, name, color, secs] : {std::tuple{"video4", "av-hls-green-4s", "green", 4},
                                          std::tuple{"video12", "av-hls-gray-12s", "gray", 12},
                                          std::tuple{"pre", "av-hls-red-2s", "red", 2}}) {
      const std::string made = makeHls(name, color, secs);
      ASSERT_FALSE(made.empty());
      nginx.add_file(std::string(dir) + "/v.m3u8", made + "/v.m3u8");
      for (int i = 0; i < secs; ++i) {
        nginx.add_file(std::string(dir) + "/s" + std::to_string(i) + ".ts", made + "/s" + std::to_string(i) + ".ts");
      }
    }
    // The 12 s video once more, where every segment comes at full speed.
    for (const char* f : {"v.m3u8", "s0.ts", "s1.ts", "s2.ts", "s3.ts", "s4.ts", "s5.ts", "s6.ts", "s7.ts", "s8.ts",
                          "s9.ts", "s10.ts", "s11.ts"}) {
      nginx.add_file(std::string("fast12/") + f, nginx.root() + "/video12/" + f);
    }
    const std::string post = mp4("av-blue-2s.mp4", "blue", 2);
    ASSERT_FALSE(post.empty());
    nginx.add_file("post.mp4", post);
    // A segment that arrives at 1 KiB/s: playback runs dry there and stays dry.
    nginx.add_server_config("location = /video12/s6.ts { limit_rate 1k; }");
    ASSERT_TRUE(nginx.start());
  }
  void TearDown() override {
    for (auto& p : players) {
      if (p) p->deinit();
    }
    players.clear();
    platform::drain_main_queue();
  }

  std::shared_ptr<DVCoreAVPlayer> make(const std::shared_ptr<DVCorePlayerItemInternal>& item,
                                       const std::shared_ptr<RecordingDelegate>& d, DVCoreAVPlayerTiming timing = {}) {
    auto p = DVCoreAVPlayer::create(item, DVCorePlayerSchemeAVPlayer, timing);
    if (p) {
      p->setDelegate(d);
      players.push_back(p);
    }
    return p;
  }
  std::shared_ptr<DVCorePlayerItemInternal> videoItem(const std::string& path) {
    auto item = DVCorePlayerItemInternal::create();
    item->setVideoURLs({urlSegment(nginx.url(path), 0, nginx.url(path))});
    return item;
  }
  bool runUntil(const std::function<bool()>& done, int64_t ms = 60000) { return platform::run_main_until(done, ms); }

  testsupport::NginxServer nginx;
  std::vector<std::shared_ptr<DVCoreAVPlayer>> players;
};

}  // namespace

// Items that give no platform item make no player: no item, no segments, video segments without an
// "m3u8" address and no pre-roll, segments without a url.
TEST_F(AVPlayerTest, ItemsWithoutPlayableAddressMakeNoPlayer) {
  EXPECT_EQ(DVCoreAVPlayer::create(nullptr, 3), nullptr);
  EXPECT_EQ(DVCoreAVPlayer::createWithAVPlayerItems({}), nullptr);
  struct Case {
    const char* name;
    DVCoreSchemeURLItemList video, pre;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"mp4 video without m3u8", {urlSegment(nginx.url("/post.mp4"), 2)}, {}},
      {"no url", {urlSegment(std::nullopt, 4, nginx.url("/video4/v.m3u8"))}, {urlSegment(std::nullopt, 2)}},
      {"empty url", {urlSegment(std::string(), 4, std::string())}, {urlSegment(std::string(), 2)}},
  };
  for (const auto& c : cases) {
    auto item = DVCorePlayerItemInternal::create();
    item->setVideoURLs(c.video);
    item->setPreAdURLs(c.pre);
    EXPECT_EQ(DVCoreAVPlayer::create(item, 3), nullptr) << c.name;
  }
}

// An HLS video plays to its end: prepared, the video start, positions in whole seconds that grow,
// loaded time, then one stop 100 with [100, 0]; the delegate is cleared after it.
TEST_F(AVPlayerTest, HlsVideoPlaysToItsEnd) {
  auto d = std::make_shared<RecordingDelegate>();
  auto item = videoItem("/video4/v.m3u8");
  item->videoURLs()[0]->setSeconds(4);
  auto p = make(item, d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->currentShowType(), DVCoreShowTypeVideo);
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 1 0", "stop 100 [100,0]"}));
  EXPECT_EQ(d->stops, 1);
  EXPECT_EQ(p->delegate(), nullptr);
  ASSERT_GE(d->positions.size(), 2u);
  for (size_t i = 0; i < d->positions.size(); ++i) {
    EXPECT_EQ(d->positions[i], std::floor(d->positions[i]));
    if (i) {
      EXPECT_GE(d->positions[i], d->positions[i - 1]);
    }
  }
  EXPECT_LE(d->positions.back(), 4.0);
  ASSERT_FALSE(d->loaded.empty());
  for (double l : d->loaded) EXPECT_EQ(l, std::floor(l));
  EXPECT_GE(d->loaded.back(), 3.0);  // the whole seconds of a 4 s item loaded to its end
  EXPECT_LE(d->loaded.back(), 4.0);
  EXPECT_EQ(p->duration(), 4.0);
  p->deinit();
  p->deinit();  // a second deinit does nothing
  EXPECT_EQ(p->queuePlayer(), nullptr);
}

// Pre-roll, then the video, then a post-roll added later: start and finish of each in order, one
// stop 100 after the last post-roll. An end notification posted again for the video, once the
// post-roll plays, is not the current item's and ends nothing.
TEST_F(AVPlayerTest, PreRollThenVideoThenPostRoll) {
  auto d = std::make_shared<RecordingDelegate>();
  auto item = videoItem("/video4/v.m3u8");
  item->videoURLs()[0]->setSeconds(4);
  item->setPreAdURLs({urlSegment(nginx.url("/pre/v.m3u8"), 2)});
  auto p = make(item, d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->currentShowType(), DVCoreShowTypePreAd);
  EXPECT_FALSE(p->addPostAdURLItems({}));
  EXPECT_TRUE(p->addPostAdURLItems({urlSegment(nginx.url("/post.mp4"), 2)}));

  std::shared_ptr<platform::PlayerItem> videoPlayed;
  ASSERT_TRUE(runUntil([&] {
    if (p->currentShowType() == DVCoreShowTypeVideo && p->queuePlayer() && p->queuePlayer()->currentItem()) {
      videoPlayed = p->queuePlayer()->currentItem();
    }
    return p->currentShowType() == DVCoreShowTypePostAd && d->has("start 4 0");
  }));
  ASSERT_NE(videoPlayed, nullptr);
  ASSERT_NE(p->queuePlayer()->currentItem(), videoPlayed);
  // A late end of the video: ignored.
  platform::NotificationCenter::defaultCenter().post(platform::kPlayerItemDidPlayToEndTimeNotification, videoPlayed.get());
  EXPECT_FALSE(d->has("finish 4 0"));
  EXPECT_EQ(d->stops, 0);

  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 2 0", "finish 2 0", "start 1 0", "finish 1 0",
                                                       "start 4 0", "finish 4 0", "stop 100 [100,0]"}));
  for (double pos : d->positions) EXPECT_EQ(pos, std::floor(pos));
}

// Seeks in a 12 s video: forward inside the loaded range and far ahead both report seek done once
// the queue player is there, positions follow the target; a seek to the duration or beyond moves on
// to the post-roll once; the video's own end, posted twice meanwhile, ends nothing more.
TEST_F(AVPlayerTest, SeeksInsideAndOutsideTheLoadedRange) {
  auto d = std::make_shared<RecordingDelegate>();
  auto item = videoItem("/fast12/v.m3u8");
  item->videoURLs()[0]->setSeconds(12);
  auto p = make(item, d);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0") && p->loadedTime() >= 5.0; }));
  ASSERT_EQ(d->stops, 0) << d->events.back();

  p->seekToTime(3);
  ASSERT_TRUE(runUntil([&] { return d->has("seekdone"); }));
  EXPECT_FALSE(p->isSeeking());
  d->positions.clear();
  ASSERT_TRUE(runUntil([&] { return !d->positions.empty(); }));
  EXPECT_GE(d->positions.front(), 3.0);

  // Past the slow segment's start: nothing up to there needs loading.
  auto doneBefore = std::count(d->events.begin(), d->events.end(), "seekdone");
  const bool outsideLoaded = !(10.7 < p->loadedTime() - 1.0);
  p->seekToTime(10.7);
  EXPECT_EQ(p->isSeeking(), outsideLoaded);
  ASSERT_TRUE(runUntil([&] { return std::count(d->events.begin(), d->events.end(), "seekdone") > doneBefore; }));
  d->positions.clear();
  ASSERT_TRUE(runUntil([&] { return !d->positions.empty(); }));
  EXPECT_GE(d->positions.front(), 10.0);
  for (double pos : d->positions) EXPECT_EQ(pos, std::floor(pos));

  EXPECT_TRUE(p->addPostAdURLItems({urlSegment(nginx.url("/post.mp4"), 2)}));
  auto video = p->queuePlayer()->currentItem();
  ASSERT_NE(video, nullptr);
  p->seekToTime(12);
  p->seekToTime(40);  // the post-rolls are reached already
  platform::NotificationCenter::defaultCenter().post(platform::kPlayerItemDidPlayToEndTimeNotification, video.get());
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::NotificationCenter::defaultCenter().post(platform::kPlayerItemDidPlayToEndTimeNotification, video.get());
  platform::drain_main_queue();
  const auto m = d->milestones();
  EXPECT_EQ(std::count(m.begin(), m.end(), "finish 1 0"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "start 4 0"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "finish 4 0"), 1);
  EXPECT_EQ(m.back(), "stop 100 [100,0]");
  EXPECT_EQ(d->stops, 1);
}

// A server that accepts and never answers: nothing is prepared, and the loading check (shortened
// here) gives up with 1007 [1007, 0]. Another player that plays meanwhile keeps its own count: its
// healthy ticks do not hold the stalled one back, and it is not stopped.
TEST_F(AVPlayerTest, ServerThatNeverAnswersGives1007BeforePrepared) {
  testsupport::FaultServer silent([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.stall_until_closed();
  });
  ASSERT_TRUE(silent.start());
  const DVCoreAVPlayerTiming shortCheck{1.0, 0.01, 150};

  auto healthyDelegate = std::make_shared<RecordingDelegate>();
  // Its own check at the usual cadence: with one count for both, each of its healthy ticks would
  // start the stalled player's count again.
  auto healthy = make(videoItem("/fast12/v.m3u8"), healthyDelegate);
  ASSERT_NE(healthy, nullptr);
  ASSERT_TRUE(runUntil([&] { return healthyDelegate->has("start 1 0") && healthy->isPlaying(); }));

  auto d = std::make_shared<RecordingDelegate>();
  auto item = DVCorePlayerItemInternal::create();
  item->setVideoURLs({urlSegment(silent.url("/v.m3u8"), 10, silent.url("/v.m3u8"))});
  auto p = make(item, d, shortCheck);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  EXPECT_EQ(d->events, (std::vector<std::string>{"stop 1007 [1007,0]"}));
  EXPECT_GE(silent.requests_seen(), 1);
  p->deinit();
  EXPECT_EQ(healthyDelegate->stops, 0) << healthyDelegate->events.back();
  healthy->deinit();
  silent.stop();
}

// The loading check of the tests where playback stalls once it has started: it counts from the
// start, when the video is not yet prepared, so it must leave the preparing time to spare. Under the
// thread checker on a busy machine a video took over 1.5 s to be prepared, and that check gave up
// before the stall the test makes.
const DVCoreAVPlayerTiming kStallGiveUp{1.0, 0.02, 500};

// Playback that runs dry after it was prepared (a segment served at 1 KiB/s) begins loading and then
// gives up with 1008 [1008, 0].
TEST_F(AVPlayerTest, StallAfterPreparedGives1008) {
  auto d = std::make_shared<RecordingDelegate>();
  auto p = make(videoItem("/video12/v.m3u8"), d, kStallGiveUp);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }, 120000));
  const auto& e = d->events;
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.front(), "prepared");
  EXPECT_EQ(e.back(), "stop 1008 [1008,0]");
  EXPECT_TRUE(d->has("begin 1"));
  EXPECT_EQ(d->stops, 1);
}

// The video is over once the post-rolls play: a post-roll whose server never answers loads (begin
// loading with the advertisement's type) until the check gives up, and that ends as 100, not as an
// error.
TEST_F(AVPlayerTest, StallDuringPostRollEndsAsFinished) {
  testsupport::FaultServer silent([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.stall_until_closed();
  });
  ASSERT_TRUE(silent.start());
  auto d = std::make_shared<RecordingDelegate>();
  auto item = videoItem("/video4/v.m3u8");
  item->videoURLs()[0]->setSeconds(4);
  auto p = make(item, d, kStallGiveUp);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->addPostAdURLItems({urlSegment(silent.url("/ad.mp4"), 5)}));
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0"); })) << d->said();
  p->seekToTime(4);
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; })) << d->said();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 1 0", "finish 1 0", "stop 100 [100,0]"}));
  EXPECT_TRUE(d->has("begin 2"));
  p->deinit();
  silent.stop();
}

// Every seek with a handler has it answered once, from the main loop, never inside the call: YES
// when the queue player is at the target; NO for a target that is not a number, for a seek that a
// later one replaced, for one still under way when the player is ended, during an advertisement,
// and for a target at the end (which moves on instead of seeking).
TEST_F(AVPlayerTest, SeekHandlersAreAnsweredOnceFromTheMainLoop) {
  std::vector<std::string> answers;
  auto handler = [&answers](const char* name) {
    return [&answers, name](bool done) {
      answers.push_back(std::string(name) + (done ? " yes" : " no") + (platform::is_main_thread() ? "" : " off main"));
    };
  };

  auto d = std::make_shared<RecordingDelegate>();
  auto item = videoItem("/fast12/v.m3u8");
  item->videoURLs()[0]->setSeconds(12);
  auto p = make(item, d);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0"); }));
  p->seekToTime(std::nan(""), handler("nan"));
  p->seekToTime(3, handler("replaced"));
  p->seekToTime(5, handler("done"));
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(runUntil([&] { return answers.size() >= 3; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"nan no", "replaced no", "done yes"}));
  answers.clear();
  p->seekToTime(8, handler("ended"));
  p->deinit();
  EXPECT_TRUE(answers.empty());
  platform::drain_main_queue();
  EXPECT_EQ(answers, (std::vector<std::string>{"ended no"}));

  answers.clear();
  auto d2 = std::make_shared<RecordingDelegate>();
  auto withAd = videoItem("/video4/v.m3u8");
  withAd->videoURLs()[0]->setSeconds(4);
  withAd->setPreAdURLs({urlSegment(nginx.url("/pre/v.m3u8"), 2)});
  auto q = make(withAd, d2);
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(runUntil([&] { return d2->has("start 2 0"); }));
  q->seekToTime(1, handler("advertisement"));
  ASSERT_TRUE(runUntil([&] { return d2->has("start 1 0"); }));
  q->seekToTime(4, handler("at the end"));
  ASSERT_TRUE(runUntil([&] { return answers.size() >= 2 && d2->stops > 0; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"advertisement no", "at the end no"}));
  EXPECT_EQ(d2->milestones().back(), "stop 100 [100,0]");
}
