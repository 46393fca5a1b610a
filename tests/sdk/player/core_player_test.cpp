// The public player end to end: segments made by the ffmpeg tool and served by nginx (or by our
// fault server) played through the internal player and the software player into the driver's
// window. A whole play, a missing segment, a peer that never answers, a stalled body, a quality
// change, playbacks that cannot start, and rotation matrices sent from another thread while the
// main thread replaces the internal player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/controller/pelto_player.h"
#include "engine/quvix_test_support.h"
#include "platform/run_loop.h"
#include "recording_core_player_delegate.h"
#include "source_hold.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_playlist.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/view/view_test_support.h"
#include "streamcache/settings.h"
#include "support/fault_server.h"
#include "support/media.h"

namespace {

using playertest::RecordingCorePlayerDelegate;
using playertest::TestPlayerItem;
using playertest::urlItem;

std::string segment(const std::string& colour, int seconds) {
  return quvixtest::serveMedia("core_player_" + colour + std::to_string(seconds) + ".mp4",
                               "-f lavfi -i color=c=" + colour + ":s=256x128:r=25:d=" + std::to_string(seconds) +
                                   " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p");
}

// A listening socket whose connections are accepted by the kernel and never answered.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v.mp4"; }
};

// One public player in the driver's window, its delegate and what its two blocks received.
struct Play {
  platform::ui::testing::Driver& d;
  std::shared_ptr<RecordingCorePlayerDelegate> rec = std::make_shared<RecordingCorePlayerDelegate>();
  std::shared_ptr<DVCorePlayer> player = DVCorePlayer::create();
  std::shared_ptr<TestPlayerItem> item = std::make_shared<TestPlayerItem>();
  std::mutex mutex;
  std::vector<std::string> blocks;

  explicit Play(platform::ui::testing::Driver& driver) : d(driver) {
    player->setDelegate(rec);
    player->view()->setFrame({0, 0, 256, 128});
    d.window()->addSubview(player->view());
  }
  ~Play() {
    player->deinit();
    player->stop();
    d.runUntil([] { return platform::main_queue_size() == 0; }, 10);
  }
  void play(uint64_t scheme = DVCorePlayerSchemeHardwareDecoding, uint64_t quality = DVCorePlayerQualityHd2) {
    player->playWithItem(
        item, scheme, quality, false, false, false,
        [this](bool playing) {
          std::lock_guard<std::mutex> lock(mutex);
          blocks.push_back(std::string("success ") + (playing ? "1" : "0"));
        },
        [this](uint64_t code) {
          std::lock_guard<std::mutex> lock(mutex);
          blocks.push_back("failure " + std::to_string(code));
        });
  }
  std::vector<std::string> blockCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return blocks;
  }
  bool waitFor(const std::string& prefix, double seconds = 120) {
    return d.runUntil([&] { return rec->hasPrefix(prefix); }, seconds);
  }
  bool waitForTime(double t, double seconds = 120) {
    return d.runUntil(
        [&] {
          const auto ts = rec->times();
          return !ts.empty() && ts.back() >= t;
        },
        seconds);
  }
  std::vector<std::string> stops() {
    std::vector<std::string> out;
    for (const auto& c : rec->calls())
      if (c.rfind("stop", 0) == 0) out.push_back(c);
    return out;
  }
};

class CorePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeltoPlayer::resetLimits();
    DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  }
  void TearDown() override { PeltoPlayer::resetLimits(); }
};

TEST_F(CorePlayerTest, AWholePlayReportsPreparedStartRisingPositionsAndTheEnd) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 2), 2, 0), urlItem(segment("blue", 2), 2, 1)};
  p.play();
  auto internal = p.player->internalPlayer();
  ASSERT_TRUE(internal);
  ASSERT_TRUE(p.waitFor("stop"));
  // The end drops the internal player on the main queue.
  ASSERT_TRUE(d.runUntil([&] { return p.player->internalPlayer() == nullptr; }, 30));
  const std::vector<std::string> calls = p.rec->calls();
  const std::string all = p.rec->joined();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 100"}) << all;
  EXPECT_EQ(calls.back(), "stop 100") << "nothing of the playback after its stop: " << all;
  // The engine's end message and its two parameters reach the application as numbers.
  EXPECT_EQ(p.rec->stopInfos(), (std::vector<DVCoreExtraInfo>{std::vector<int64_t>{1019, 0, 0}}));
  const auto prepared = std::find(calls.begin(), calls.end(), "prepared");
  const auto start = std::find(calls.begin(), calls.end(), "start 1 0");
  ASSERT_NE(prepared, calls.end()) << all;
  ASSERT_NE(start, calls.end()) << all;
  EXPECT_LT(prepared, start) << all;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start 1 0"), 1) << all;
  const std::vector<double> times = p.rec->times();
  ASSERT_GE(times.size(), 3u) << all;
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << all;
  EXPECT_NEAR(times.back(), 4.0, 0.15) << "the end reports the duration: " << all;
  EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"success 1"});
  EXPECT_NEAR(p.player->duration(), 4.0, 0.15);
  EXPECT_TRUE(p.rec->hasPrefix("clip 127.0.0.1 1")) << all;
  auto view = std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView());
  ASSERT_TRUE(view);
  EXPECT_GT(view->eaglLayer()->presentedFrames(), 0u);
  EXPECT_FALSE(p.player->videoStart());
  // Stopping a playback that already ended reports nothing more.
  p.player->stop();
  EXPECT_EQ(p.stops().size(), 1u);
}

// A long play's segments are made and checked once, by the item on a thread of its own; the main
// thread used to copy the list three times and read every segment's address to check it at the
// hand-over, work that grew with the play and held the main thread longest on a loaded machine.
// Now it reads no address and takes no copy, and the play still starts from the source thread.
namespace {

// A segment record that counts how often the main thread reads its address.
class CountedSegment : public DVCoreURLItem {
 public:
  explicit CountedSegment(std::atomic<size_t>* mainReads) : mainReads_(mainReads) {}
  const std::optional<std::string>& url() const override {
    if (platform::is_main_thread()) mainReads_->fetch_add(1);
    return DVCoreURLItem::url();
  }

 private:
  std::atomic<size_t>* mainReads_;
};

// An item that keeps its lists made, as the application's does: made and checked off the main
// thread, then handed out as they are; a copy asked for on the main thread is counted.
class MadeItem : public TestPlayerItem {
 public:
  std::map<DVCorePlayerQuality, std::shared_ptr<const DVCoreVideoSegments>> made;
  std::atomic<size_t> mainCopies{0};

  std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality quality) override {
    if (platform::is_main_thread()) mainCopies.fetch_add(1);
    return TestPlayerItem::videoURLsWithQuality(quality);
  }
  std::shared_ptr<const DVCoreVideoSegments> videoSegmentsWithQuality(DVCorePlayerQuality quality) override {
    auto it = made.find(quality);
    return it == made.end() ? nullptr : it->second;
  }
};

}  // namespace

TEST_F(CorePlayerTest, ALongPlayIsHandedOverWithoutTheMainThreadGoingThroughItsSegments) {
  constexpr size_t kSegments = 20000;
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  auto item = std::make_shared<MadeItem>();
  std::atomic<size_t> mainReads{0};
  const std::string url = segment("green", 1);
  std::thread([&] {
    DVCoreURLItemList list;
    for (size_t i = 0; i < kSegments; ++i) {
      auto u = std::make_shared<CountedSegment>(&mainReads);
      u->setUrl(url);
      u->setSeconds(1);
      u->setItemid(static_cast<int64_t>(i));
      list.push_back(std::move(u));
    }
    item->made[DVCorePlayerQualityHd2] = DVCoreVideoSegments::of(list);
    DVCoreCheckVideoSegments(*item->made[DVCorePlayerQualityHd2]);
    item->qualities[DVCorePlayerQualityHd2] = std::move(list);
  }).join();
  p.item = item;
  p.play();
  EXPECT_LT(mainReads.load(), 10u) << "segment addresses read on the main thread at the hand-over";
  EXPECT_EQ(item->mainCopies.load(), 0u) << "segment lists copied on the main thread at the hand-over";
  ASSERT_TRUE(p.waitFor("prepared")) << p.rec->joined();
  EXPECT_TRUE(p.stops().empty()) << p.rec->joined();
}

// A change of source gives the records of a list the item keeps checked addresses the playlist
// writer refuses: the internal player for them is refused as it is made (1007 at once, the
// failure told once), not made with the verdict found before the change and failed later on its
// source thread.
TEST_F(CorePlayerTest, ASourceChangeToAddressesTheWriterRefusesIsRefusedWhenThePlayerIsMade) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  auto item = std::make_shared<MadeItem>();
  const std::string red = segment("red", 8);
  DVCoreURLItemList list;
  for (int i = 0; i < 2; ++i) {
    auto u = urlItem(red, 8, i);
    u->setCdnUrl(red);
    u->setP2pUrl(red + "\n#EXTINF:1\n" + red);  // a line feed: the writer refuses it
    list.push_back(u);
  }
  item->made[DVCorePlayerQualityHd2] = DVCoreVideoSegments::of(list);
  DVCoreCheckVideoSegments(*item->made[DVCorePlayerQualityHd2]);
  item->qualities[DVCorePlayerQualityHd2] = list;
  p.item = item;
  p.play();
  ASSERT_TRUE(p.waitFor("prepared")) << p.rec->joined();
  p.player->setPlayerSourceType(1);
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1007"}) << p.rec->joined();
  EXPECT_FALSE(p.player->internalPlayer());
  // Nothing more comes later.
  ASSERT_TRUE(d.runUntil([] { return platform::main_queue_size() == 0; }, 30));
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1007"}) << p.rec->joined();
}

// Scheme 3: HLS made by the ffmpeg tool plays through the platform player from the public player:
// prepared before the start, positions in whole seconds that only grow, the end with 100.
TEST_F(CorePlayerTest, SchemeThreePlaysHlsToItsEndInWholeSeconds) {
  const std::string made = testsupport::ensure_file(
      "core_player_hls6",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=yellow:size=160x120:"
      "rate=25:duration=6 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 -c:v libx264 -preset veryfast"
      " -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest -f hls -hls_time 1 -hls_playlist_type vod"
      " -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
  ASSERT_FALSE(made.empty());
  auto& server = quvixtest::mediaServer();
  for (const auto& f : std::filesystem::directory_iterator(made)) {
    const std::string name = f.path().filename().string();
    if (!std::filesystem::exists(server.root() + "/core-player-hls6/" + name))
      server.add_file("core-player-hls6/" + name, f.path().string());
  }
  const std::string playlist = server.url("/core-player-hls6/v.m3u8");

  // The platform player's observers run on the main loop's real clock: no view driver here.
  auto rec = std::make_shared<RecordingCorePlayerDelegate>();
  auto player = DVCorePlayer::create();
  player->setDelegate(rec);
  auto item = std::make_shared<TestPlayerItem>();
  auto segment = urlItem(playlist, 6, 0);
  segment->setM3u8URL(playlist);
  item->qualities[DVCorePlayerQualityHd2] = {segment};
  std::vector<std::string> blocks;
  player->playWithItem(
      item, DVCorePlayerSchemeAVPlayer, DVCorePlayerQualityHd2, false, false, false,
      [&](bool playing) { blocks.push_back(std::string("success ") + (playing ? "1" : "0")); },
      [&](uint64_t code) { blocks.push_back("failure " + std::to_string(code)); });
  ASSERT_TRUE(platform::run_main_until([&] { return rec->hasPrefix("stop"); }, 120000)) << rec->joined();
  const std::vector<std::string> calls = rec->calls();
  const std::string all = rec->joined();
  std::vector<std::string> stops;
  for (const auto& c : calls)
    if (c.rfind("stop", 0) == 0) stops.push_back(c);
  EXPECT_EQ(stops, std::vector<std::string>{"stop 100"}) << all;
  const auto prepared = std::find(calls.begin(), calls.end(), "prepared");
  const auto start = std::find(calls.begin(), calls.end(), "start 1 0");
  ASSERT_NE(prepared, calls.end()) << all;
  ASSERT_NE(start, calls.end()) << all;
  EXPECT_LT(prepared, start) << all;
  const std::vector<double> times = rec->times();
  ASSERT_GE(times.size(), 3u) << all;
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << all;
  for (double t : times) EXPECT_EQ(t, std::floor(t)) << all;
  EXPECT_EQ(blocks, std::vector<std::string>{"success 1"});
  player->deinit();
  player->stop();
  platform::drain_main_queue();
}

TEST_F(CorePlayerTest, AMissingSegmentStopsWith1006AndCallsTheFailureBlockOnce) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(quvixtest::mediaServer().url("/no-such-segment.mp4"), 4)};
  p.play();
  ASSERT_TRUE(p.waitFor("stop"));
  ASSERT_TRUE(d.runUntil([&] { return p.player->internalPlayer() == nullptr; }, 30));
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1006"}) << p.rec->joined();
  EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"failure 1006"});
  EXPECT_FALSE(p.rec->hasPrefix("prepared"));
}

// Playbacks that cannot start at all say so once, at once, instead of never starting.
TEST_F(CorePlayerTest, APlaybackThatCannotStartReportsAStopAndCallsTheFailureBlockOnce) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  const std::string url = quvixtest::mediaServer().url("/never-read.mp4");
  struct Case {
    const char* name;
    bool withItem;
    bool withSegments;
    uint64_t scheme;
    uint64_t quality;
    uint64_t code;
  };
  const Case cases[] = {
      {"no item", false, false, 1, 2, 1006},
      {"no segments for the quality", true, true, 1, 4, 1006},
      {"an empty segment list", true, false, 1, 2, 1006},
      {"scheme 4", true, true, 4, 2, 1007},
      {"a segment without an address", true, false, 1, 2, 1007},
      {"scheme 2^63", true, true, uint64_t{1} << 63, 2, 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Play p(d);
    if (c.withSegments)
      p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(url, 4)};
    else if (c.code == 1007)
      p.item->qualities[DVCorePlayerQualityHd2] = {DVCoreURLItem::create()};
    else
      p.item->qualities[DVCorePlayerQualityHd2] = {};
    if (!c.withItem) p.item.reset();
    p.play(c.scheme, c.quality);
    EXPECT_EQ(p.stops(), std::vector<std::string>{"stop " + std::to_string(c.code)}) << p.rec->joined();
    EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"failure " + std::to_string(c.code)});
    EXPECT_FALSE(p.player->internalPlayer());
    // A later stop has nothing more to say.
    p.player->stop();
    EXPECT_EQ(p.stops().size(), 1u);
  }
}

// The download's own open time-out (6 s by default) would race the player's prepare time-out and
// end the open as a data source error (1006); here it is kept well beyond it.
TEST_F(CorePlayerTest, APeerThatNeverAnswersGives1007AfterTheShortenedPrepareTimeOut) {
  streamcache::scoped_setting_t openTimeout(streamcache::kStreamOpenTimeout, 120000);
  PeltoPlayer::limits().prepareTimeoutUs = 1500000;
  platform::ui::testing::Driver d(viewtest::driverOptions());
  SilentPeer peer;
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(peer.url(), 6)};
  p.play();
  ASSERT_TRUE(p.waitFor("stop", 60));
  // The failure block is called right after the stop, on the thread that reports it.
  ASSERT_TRUE(d.runUntil([&] { return !p.blockCalls().empty(); }, 30));
  d.settle();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1007"}) << p.rec->joined();
  EXPECT_EQ(p.rec->stopInfos(), (std::vector<DVCoreExtraInfo>{std::vector<int64_t>{1010, 108, 0}}));
  EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"failure 1007"});
  EXPECT_FALSE(p.rec->hasPrefix("prepared"));
}

// The same with the prepare time-out the system ships with.
TEST_F(CorePlayerTest, APeerThatNeverAnswersGives1007AfterTheRealPrepareTimeOut) {
  streamcache::scoped_setting_t openTimeout(streamcache::kStreamOpenTimeout, 120000);
  platform::ui::testing::Driver d(viewtest::driverOptions());
  SilentPeer peer;
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(peer.url(), 6)};
  p.play();
  ASSERT_TRUE(p.waitFor("stop", 120));
  // The failure block is called right after the stop, on the thread that reports it.
  ASSERT_TRUE(d.runUntil([&] { return !p.blockCalls().empty(); }, 30));
  d.settle();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1007"}) << p.rec->joined();
  EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"failure 1007"});
}

// A server that sends the headers and the first part of a segment and then nothing more.
TEST_F(CorePlayerTest, AStalledBodyGives1008AfterPreparation) {
  PeltoPlayer::limits().stallLimitUs = 2000000;
  platform::ui::testing::Driver d(viewtest::driverOptions());
  const std::string path = testsupport::ensure_media(
      "core_player_stall.mp4", "-f lavfi -i testsrc=s=320x160:r=25:d=12 -c:v libx264 -preset veryfast -g 25 "
                               "-pix_fmt yuv420p -movflags +faststart");
  ASSERT_FALSE(path.empty());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 10000u);
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    const size_t part = bytes.size() * 3 / 10;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(bytes.size()) +
           "\r\n\r\n");
    c.send(bytes.data(), part);
    c.stall_until_closed();
  });
  ASSERT_TRUE(server.start());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(server.url("/stall.mp4"), 12)};
  p.play();
  ASSERT_TRUE(p.waitFor("stop", 120));
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1008"}) << p.rec->joined();
  EXPECT_TRUE(p.rec->hasPrefix("prepared")) << p.rec->joined();
  // Prepared: the blocks were settled then, so the failure block is not called.
  EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"success 1"});
  server.stop();
}

TEST_F(CorePlayerTest, AQualityChangeReportsWillThenDidWithNoLoadingReportsBetween) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.item->qualities[DVCorePlayerQualityMp4] = {urlItem(segment("green", 8), 8)};
  p.play();
  ASSERT_TRUE(p.waitForTime(1.0));
  auto before = p.player->internalPlayer();
  p.player->setQuality(DVCorePlayerQualityMp4);
  EXPECT_TRUE(p.player->isQualityChanging());
  EXPECT_EQ(p.player->quality(), DVCorePlayerQualityMp4);
  ASSERT_TRUE(p.waitFor("did "));
  ASSERT_TRUE(p.waitFor("stop", 120));
  const std::vector<std::string> calls = p.rec->calls();
  const std::string all = p.rec->joined();
  const auto will = std::find(calls.begin(), calls.end(), "will 1 0");
  const auto did = std::find(calls.begin(), calls.end(), "did 1 0");
  ASSERT_NE(will, calls.end()) << all;
  ASSERT_NE(did, calls.end()) << all;
  EXPECT_LT(will, did);
  for (auto it = will; it != did; ++it) {
    EXPECT_NE(it->rfind("loading", 0), 0u) << "a loading report during the change: " << all;
    EXPECT_NE(*it, "prepared") << "no second prepared after a quality change: " << all;
  }
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 100"}) << all;
  EXPECT_FALSE(p.player->isQualityChanging());
  EXPECT_NE(p.player->internalPlayer(), before);
  // Positions go on from where the change began.
  std::vector<double> after;
  for (auto it = did; it != calls.end(); ++it)
    if (it->rfind("time ", 0) == 0) after.push_back(std::stod(it->substr(5)));
  ASSERT_FALSE(after.empty()) << all;
  EXPECT_GE(after.front(), 0.9) << all;
}

// A quality with no segments ends the playback; the loading reports it switched off come back
// for the next playback.
TEST_F(CorePlayerTest, AQualityChangeThatCannotFinishEndsThePlaybackAndClearsItsState) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.play();
  ASSERT_TRUE(p.waitForTime(0.5));
  p.player->setQuality(DVCorePlayerQuality3gphd);
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1006"}) << p.rec->joined();
  EXPECT_FALSE(p.player->isQualityChanging());
  EXPECT_EQ(p.player->playstate() & DVCorePlayer::kLoading, 0u);
  EXPECT_TRUE(p.rec->hasPrefix("will 3 0"));
  EXPECT_FALSE(p.rec->hasPrefix("did "));
}

TEST_F(CorePlayerTest, SourceTypeKeepsTheAddressWhenTheAlternativeIsEmpty) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  const std::string red = segment("red", 8), blue = segment("blue", 8);
  auto a = urlItem(red, 8);
  a->setCdnUrl(std::string());
  a->setP2pUrl(blue);
  p.item->qualities[DVCorePlayerQualityHd2] = {a};
  p.play();
  ASSERT_TRUE(p.waitFor("prepared"));
  p.player->setPlayerSourceType(0);
  EXPECT_EQ(a->url(), red) << "an empty CDN address keeps the segment's address";
  p.player->setPlayerSourceType(1);
  EXPECT_EQ(a->url(), blue);
  ASSERT_TRUE(p.waitForTime(0.5));
  EXPECT_TRUE(p.stops().empty()) << p.rec->joined();
}

// A change of source rewrites the application's segment records, which the internal player's
// source thread may still be writing its text from. That thread is let go from each of its steps
// as two changes in a row begin (the change replaces the player, whose release on the main thread
// joins the thread, so it cannot be held across the change itself): under the thread checker
// nothing reads a record while it is rewritten, and the last player made is prepared.
TEST_F(CorePlayerTest, SourceSwitchesInARowAsTheSourceThreadGoesOnFromEachStep) {
  using Step = DVCoreSoftwarePlayer::SourceStep;
  const std::string red = segment("red", 8), blue = segment("blue", 8);
  for (const Step step : {Step::Write, Step::HandOver, Step::Prepare}) {
    SCOPED_TRACE(static_cast<int>(step));
    platform::ui::testing::Driver d(viewtest::driverOptions());
    Play p(d);
    // Released for good before the play's players are released and their threads joined.
    playertest::SourceHold hold({step});
    DVCoreURLItemList segments;
    for (int i = 0; i < 4; ++i) {
      auto u = urlItem(red, 8, i);
      u->setCdnUrl(red);
      u->setP2pUrl(blue);
      segments.push_back(u);
    }
    p.item->qualities[DVCorePlayerQualityHd2] = segments;
    p.play();
    ASSERT_TRUE(hold.waitHeldAt(step));
    hold.release();
    p.player->setPlayerSourceType(1);
    p.player->setPlayerSourceType(0);
    for (const auto& u : segments) EXPECT_EQ(u->url(), red);
    ASSERT_TRUE(p.waitFor("prepared")) << p.rec->joined();
    EXPECT_TRUE(p.stops().empty()) << p.rec->joined();
  }
}

TEST_F(CorePlayerTest, ASeekPastTheEndEndsThePlaybackAndAnswersTheHandler) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.play();
  ASSERT_TRUE(p.waitForTime(0.5));
  std::vector<int> answers;
  p.player->seekToTime(1000, [&](bool ok) { answers.push_back(ok ? 1 : 0); });
  EXPECT_EQ(answers, std::vector<int>{0});
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 100"}) << p.rec->joined();
  // Stop twice: nothing more after the end.
  p.player->stop();
  p.player->stop();
  EXPECT_EQ(p.stops().size(), 1u);
}

TEST_F(CorePlayerTest, StopTwiceReports101Once) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.play();
  ASSERT_TRUE(p.waitForTime(0.3));
  p.player->stop();
  p.player->stop();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 101"}) << p.rec->joined();
  EXPECT_TRUE(p.player->internalPlayer()) << "kept until the next playback";
}

// The application's motion queue sends matrices (and angles) while the main thread replaces the
// internal player again and again; the delegate is cleared while engine events arrive.
TEST_F(CorePlayerTest, RotationFromAnotherThreadWhileTheInternalPlayerIsReplaced) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.player->setSpheer(true);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread motion([&] {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    while (!done.load()) {
      p.player->setRotationMatrix(m, 16);
      p.player->setGyroscopeRotationXAngle(10.0f * (sent % 36), 5.0f, 0.0f, 1);
      p.player->setRotationMatrix(nullptr, 16);
      m[1] = static_cast<float>(sent % 7) / 10.0f;
      ++sent;
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 4; ++round) {
    const size_t before = p.rec->calls().size();
    p.play();
    ASSERT_TRUE(d.runUntil([&] { return p.rec->size() > before && p.rec->hasPrefix("prepared"); }, 120));
    if (round % 2 == 0)
      p.player->setPlayerSourceType(0);  // a new internal player for the same playback
    else
      p.player->releaseCorePlayer();
  }
  ASSERT_TRUE(d.runUntil([&] { return sent.load() > 50; }, 60));
  done = true;
  motion.join();

  // Events go on arriving while the delegate is dropped; none reaches it once deinit returned.
  p.play();
  ASSERT_TRUE(p.waitForTime(0.2));
  p.player->deinit();
  const size_t after = p.rec->size();
  ASSERT_TRUE(d.runUntil([] { return platform::main_queue_size() == 0; }, 30));
  EXPECT_EQ(p.rec->size(), after) << p.rec->joined();
}

}  // namespace

// ---- head and tail skipping, keeping the last frame, background audio ----------------------------

// With skipping on the video starts at the item's head and ends at its tail; off, the same item
// plays from the start to its end.
TEST_F(CorePlayerTest, HeadAndTailSkippingFollowTheItemOnlyWhenOn) {
  struct Case {
    bool skip;
    double firstAtLeast, firstBelow;  // the first position reported
    double lastBelow;                 // the last position reported before the end's report
    double reachAtLeast;              // where the play had got when the end was reported
  };
  const Case cases[] = {{true, 0.9, 1.6, 2.5, 1.8}, {false, 0.0, 0.6, 4.0, 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip ? "skipping" : "not skipping");
    platform::ui::testing::Driver d(viewtest::driverOptions());
    Play p(d);
    p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("green", 4), 4)};
    p.item->setHead(1.0);
    p.item->setTail(2.5);
    p.player->setEnableSkip(c.skip);
    EXPECT_EQ(p.player->enableSkip(), c.skip);
    p.play();
    ASSERT_TRUE(p.waitFor("time "));
    EXPECT_EQ(p.player->tailDuration(), c.skip ? 2.5 : p.player->duration());
    ASSERT_TRUE(p.waitFor("stop", 120));
    // Once the main queue dropped the internal player its engine reports nothing more; until then
    // it played on (past the closing titles, to its own end on a loaded machine), and the stop
    // still ends what the delegate hears.
    ASSERT_TRUE(d.runUntil([&] { return p.player->internalPlayer() == nullptr; }, 30));
    const std::vector<std::string> calls = p.rec->calls();
    EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 100"}) << p.rec->joined();
    EXPECT_EQ(calls.back(), "stop 100") << p.rec->joined();
    // The end reports the duration as the last position, before the stop.
    const size_t stopAt = size_t(std::find(calls.begin(), calls.end(), "stop 100") - calls.begin());
    std::vector<double> ts;
    size_t endReport = 0;
    for (size_t i = 0; i < stopAt; ++i) {
      if (calls[i].rfind("time ", 0) != 0) continue;
      ts.push_back(std::stod(calls[i].substr(5)));
      endReport = i;
    }
    ASSERT_GE(ts.size(), 2u) << p.rec->joined();
    EXPECT_NEAR(ts.back(), 4.0, 0.1);
    const double played = ts[ts.size() - 2];
    EXPECT_GE(ts.front(), c.firstAtLeast) << p.rec->joined();
    EXPECT_LT(ts.front(), c.firstBelow) << p.rec->joined();
    EXPECT_LT(played, c.lastBelow) << p.rec->joined();
    // Reports may come late on a loaded machine, so how far the play went is told by the last
    // position reported and the time from it to the end's report, not by that position alone.
    const playertest::ReportedReach reach = p.rec->reachBefore(endReport);
    EXPECT_GE(reach.reach(), c.reachAtLeast) << "last position " << reach.position << ", then " << reach.seconds
                                             << " s until the end\n" << p.rec->joined();
  }
}

// Stopping and keeping the last frame ends the playback with 101 at once, lets the internal player
// go on the main queue and calls neither block.
TEST_F(CorePlayerTest, StopAndKeepingLastFrameEndsWith101) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.play();
  ASSERT_TRUE(p.waitForTime(0.5));
  auto internal = p.player->internalPlayer();
  ASSERT_TRUE(internal);
  p.player->stopAndKeepingLastFrame();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 101"}) << p.rec->joined();
  EXPECT_EQ(internal->view()->superview(), nullptr);
  ASSERT_TRUE(d.runUntil([&] { return p.player->internalPlayer() == nullptr; }, 30));
  const size_t calls = p.rec->calls().size();
  d.runUntil([] { return platform::main_queue_size() == 0; }, 10);
  EXPECT_EQ(p.rec->calls().size(), calls) << p.rec->joined();
  EXPECT_EQ(p.blockCalls(), std::vector<std::string>{"success 1"});
  // A later stop has nothing more to say.
  p.player->stop();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 101"});
}

// Background audio prepared in the foreground: the mode is on and a paused playback plays again.
TEST_F(CorePlayerTest, PrepareBackgroundAudioInTheForegroundPlaysOn) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d);
  p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(segment("red", 8), 8)};
  p.play();
  ASSERT_TRUE(p.waitForTime(0.5));
  p.player->pause();
  EXPECT_TRUE(p.player->isPausing());
  const double at = p.player->currentTime();
  EXPECT_FALSE(p.player->isBackgroundAudioMode());
  p.player->prepareBackgroundAudio();
  EXPECT_TRUE(p.player->isBackgroundAudioMode());
  ASSERT_TRUE(p.waitForTime(at + 1.0)) << p.rec->joined();
  EXPECT_TRUE(p.stops().empty()) << p.rec->joined();
}
