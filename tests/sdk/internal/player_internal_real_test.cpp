// The internal player over the real scheme players: dispatch by scheme number with segments and HLS
// made by the ffmpeg tool and served by nginx, a whole play through the software player with seeks
// that complete, deinit racing the engine's events, the container's layout in a real view tree, and
// the background-audio player.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/controller/pelto_player.h"
#include "engine/quvix_test_support.h"
#include "internal_test_support.h"
#include "platform/run_loop.h"
#include "platform/ui/animator.h"
#include "sdk/dv_core_av_player.h"
#include "sdk/dv_core_player_internal.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/player/recording_scheme_delegate.h"
#include "sdk/view/view_test_support.h"
#include "streamcache/cache_manager.h"
#include "support/media.h"

namespace {

using internaltest::RecordingInternalDelegate;
using internaltest::ScriptedSchemePlayer;

// Colour and length both go into the file name, so two different pictures can't share a file: red
// and 2 give sdk_internal_red2.mp4. At 25 frames a second, -g 25 puts a keyframe at least once a
// second, which gives seeks a place to land.
std::string segment(const std::string& colour, int seconds) {
  return quvixtest::serveMedia("sdk_internal_" + colour + std::to_string(seconds) + ".mp4",
                               "-f lavfi -i color=c=" + colour + ":s=256x128:r=25:d=" + std::to_string(seconds) +
                                   " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p");
}

// A short HLS stream with sound, served by the media server; its playlist's URL.
std::string hls() {
  // What comes back is a directory, not a single file: the command creates it and writes the
  // playlist beside its segments. Three seconds of video with one-second segments and a keyframe
  // every 25 frames give several segments to fetch.
  const std::string made = testsupport::ensure_file(
      "sdk_internal_hls",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=yellow:size=160x120:"
      "rate=25:duration=3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -c:v libx264 -preset veryfast"
      " -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest -f hls -hls_time 1 -hls_playlist_type vod"
      " -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
  // An empty path means the stream could not be made. The empty URL hands that on to the caller's
  // ASSERT, and the directory walk below, which would throw on an empty path, is not reached.
  if (made.empty()) return "";
  auto& server = quvixtest::mediaServer();
  // The playlist names its segments relative to itself, so they have to be served under the same
  // /internal-hls/ prefix.
  for (const auto& f : std::filesystem::directory_iterator(made)) {
    const std::string name = f.path().filename().string();
    // More than one test calls this in the same process, so a file already under the server's root
    // is not added again.
    if (!std::filesystem::exists(server.root() + "/internal-hls/" + name))
      server.add_file("internal-hls/" + name, f.path().string());
  }
  return server.url("/internal-hls/v.m3u8");
}

// The static local runs the set-up once per process, whichever test comes first. Later callers
// check the same stored result again, so a failed set-up shows in each test that needs the engine.
void initEngine() {
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  EXPECT_EQ(init, 0);
}

TEST(PlayerInternalReal, TheSchemeNumberPicksThePlayerAndAnUnknownOneAnswersNothing) {
  initEngine();
  const std::string video = segment("red", 2);
  const std::string playlist = hls();
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(playlist.empty());
  struct Case {
    uint64_t scheme;
    const char* kind;  // "software", "platform" or "none"
  };
  // 0 and 1 both lead to the software player and 3 to the platform one, while 4 and 99 have no
  // player at all. 2 is not covered here.
  const Case cases[] = {{0, "software"}, {1, "software"}, {3, "platform"}, {4, "none"}, {99, "none"}};
  for (const auto& c : cases) {
    auto item = playertest::makeItem({{video, 2}});
    // The item carries the plain file and the playlist in each case, so the scheme number is the
    // one thing that differs between the rows.
    item->videoURLs().front()->setM3u8URL(playlist);
    auto p = DVCorePlayerInternal::create(item, c.scheme);
    ASSERT_TRUE(p);
    auto rec = std::make_shared<RecordingInternalDelegate>();
    p->setDelegate(rec);
    const std::string label = "scheme " + std::to_string(c.scheme);
    // The number is kept as it was given, even when no player belongs to it: 99 still reads back
    // as 99.
    EXPECT_EQ(p->currentScheme(), c.scheme) << label;
    auto scheme = p->schemePlayer();
    EXPECT_EQ(p->currentPlayer(), scheme) << label;
    ASSERT_TRUE(p->view()) << label;
    if (std::string(c.kind) == "software") {
      auto software = std::dynamic_pointer_cast<DVCoreSoftwarePlayer>(scheme);
      ASSERT_TRUE(software) << label;
      EXPECT_EQ(software->currentScheme(), c.scheme) << label;
      EXPECT_EQ(p->view()->schemePlayerView(), scheme->view()) << label;
      // Events climb a chain: the scheme player reports to the internal player, which reports to
      // the recording delegate.
      EXPECT_EQ(software->delegate().get(), p.get()) << label;
    } else if (std::string(c.kind) == "platform") {
      ASSERT_TRUE(std::dynamic_pointer_cast<DVCoreAVPlayer>(scheme)) << label;
      EXPECT_EQ(p->view()->schemePlayerView(), scheme->view()) << label;
      EXPECT_TRUE(p->playerLayer()) << label;
    } else {
      EXPECT_FALSE(scheme) << label;
      // The container view exists without a scheme player too, it just has no child. Callers can
      // therefore put view() on screen without checking the scheme first.
      EXPECT_FALSE(p->view()->schemePlayerView()) << label;
      // Every operation answers 0, false or nothing, and plays nothing.
      p->prepare();
      p->play();
      p->pause();
      p->pause2();
      p->seekToTime(3);
      std::vector<bool> answers;
      // The handler must run before seekToTime returns, because the next line reads the answer
      // without turning the run loop. It is called exactly once, with false.
      p->seekToTime(3, [&](bool ok) { answers.push_back(ok); });
      EXPECT_EQ(answers, std::vector<bool>{false}) << label;
      EXPECT_EQ(p->duration(), 0) << label;
      EXPECT_EQ(p->currentTime(), 0) << label;
      EXPECT_EQ(p->loadedTime(), 0) << label;
      EXPECT_EQ(p->rate(), 0) << label;
      EXPECT_EQ(p->volume(), 0) << label;
      EXPECT_EQ(p->currentShowType(), 0u) << label;
      EXPECT_EQ(p->readSize(), 0) << label;
      EXPECT_FALSE(p->isPlaying()) << label;
      EXPECT_FALSE(p->isSeeking()) << label;
      EXPECT_FALSE(p->isPausing()) << label;
      EXPECT_FALSE(p->spheer()) << label;
      EXPECT_FALSE(p->gyroscope()) << label;
      EXPECT_FALSE(p->addMidAdURLItems({})) << label;
      EXPECT_FALSE(p->addPostAdURLItems({})) << label;
      EXPECT_FALSE(p->smoothSwitchQualityWithItem(item)) << label;
      EXPECT_FALSE(p->captureVideoFrame({})) << label;
      EXPECT_FALSE(p->getVideoInformation()) << label;
      EXPECT_FALSE(p->playerLayer()) << label;
      EXPECT_FALSE(p->isAirPlaying()) << label;
      const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      p->setRotationMatrix(matrix, 16);
      p->setSpheer(true);
      EXPECT_EQ(p->playerViewRect(), platform::ui::Rect{}) << label;
      // None of the calls above may have raised an event, so the recorder is still empty.
      EXPECT_EQ(rec->calls.take(), "") << label;
    }
    // Calling deinit twice has to be harmless, with a scheme player and without one.
    p->deinit();
    p->deinit();
  }
}

TEST(PlayerInternalReal, ASoftwarePlayPassesTheSequenceOnAndSeeksWithAHandlerComplete) {
  initEngine();
  // The driver turns the main run loop inside runUntil. It is declared before the player, so it is
  // destroyed after it.
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto item = playertest::makeItem({{segment("green", 4), 4}});
  auto p = DVCorePlayerInternal::create(item, DVCorePlayerSchemeHardwareDecoding);
  ASSERT_TRUE(p && p->schemePlayer());
  auto rec = std::make_shared<RecordingInternalDelegate>();
  p->setDelegate(rec);
  p->view()->setFrame({0, 0, 256, 128});
  d.window()->addSubview(p->view());
  // Whole lines are compared, so a wait for "stop 100" is not met by "stop 1008".
  auto has = [&](const std::string& line) {
    for (const auto& l : rec->calls.lines())
      if (l == line) return true;
    return false;
  };
  p->prepare();
  ASSERT_TRUE(d.runUntil([&] { return has("prepared"); }, 60));
  // The prepared bit must already be set by the time the delegate has heard of the preparation.
  EXPECT_NE(p->playstate() & DVCorePlayerInternal::kPrepared, 0u);
  p->play();
  ASSERT_TRUE(d.runUntil([&] { return has("start 1 0"); }, 60));

  // -1 means no answer yet, 0 a refused seek and 1 a completed one. They are atomic so that the
  // handler may run on a thread other than the one that waits.
  std::atomic<int> inside{-1}, past{-1};
  p->seekToTime(1.0, [&](bool ok) { inside = ok ? 1 : 0; });
  ASSERT_TRUE(d.runUntil([&] { return inside.load() >= 0; }, 60)) << "a seek inside the video never completed";
  EXPECT_EQ(inside.load(), 1);
  // 1000 lies far past the four-second video. The test asks that the handler is called and that
  // the play then ends with "stop 100"; whether the answer is true or false is left open.
  p->seekToTime(1000.0, [&](bool ok) { past = ok ? 1 : 0; });
  ASSERT_TRUE(d.runUntil([&] { return past.load() >= 0; }, 60)) << "a seek past the end never completed";
  ASSERT_TRUE(d.runUntil([&] { return rec->calls.size() > 0 && has("stop 100"); }, 60));

  // One copy serves all the checks below, so the positions being compared come from the same list.
  const std::vector<std::string> calls = rec->calls.lines();
  std::string all;
  for (const auto& c : calls) all += c + "\n";
  const auto at = [&](const std::string& l) { return std::find(calls.begin(), calls.end(), l) - calls.begin(); };
  EXPECT_LT(at("prepared"), at("start 1 0")) << all;
  EXPECT_LT(at("start 1 0"), at("stop 100")) << all;
  // Only the presence of "seek-done" is checked, since its place among the other events is not
  // fixed here.
  EXPECT_TRUE(has("seek-done")) << all;
  // The prefix matches a stop with any code, so a second stop with a different code would be
  // counted as well.
  int stops = 0;
  for (const auto& c : calls) stops += c.rfind("stop ", 0) == 0;
  EXPECT_EQ(stops, 1) << all;

  // Minimum, maximum, average.
  const std::string speed = p->coreplayerInternalNetworkSpeedInfo();
  int lo = -1, hi = -1, avg = -1;
  ASSERT_EQ(std::sscanf(speed.c_str(), "%d,%d,%d", &lo, &hi, &avg), 3) << speed;
  // The segment has just been downloaded, so the maximum must be above 0. The minimum may still be
  // 0, which is why it is only compared with the average.
  EXPECT_GT(hi, 0) << speed;
  EXPECT_LE(lo, avg) << speed;
  EXPECT_LE(avg, hi) << speed;
  p->deinit();
  // Reading resets the figures.
  EXPECT_EQ(p->coreplayerInternalNetworkSpeedInfo(), "0,0,0");
  // Samples as the download workers give them: the running average goes 1000, 3000, 2000 kbit/s.
  auto& cache = streamcache::cache_manager_t::instance();
  // Bytes and microseconds: 125000 bytes are 1000000 bits, and over one second that makes 1000
  // kbit/s. With the next sample it is 750000 bytes over two seconds, or 3000.
  cache.on_speed_sample(0, 125000, 1000000);
  cache.on_speed_sample(0, 625000, 1000000);
  // A sample without bytes still adds its time: 750000 bytes over three seconds bring the average
  // down to 2000.
  cache.on_speed_sample(0, 0, 1000000);
  EXPECT_EQ(p->coreplayerInternalNetworkSpeedInfo(), "1000,3000,2000");
  p->view()->removeFromSuperview();
}

// The test's thread drives the player while a second thread sends engine events, and the
// recorder's length at the return of deinit must be its final length. Three rounds give the two
// threads more chances to meet at an awkward moment.
TEST(PlayerInternalReal, NoEventReachesTheDelegateOnceDeinitReturnsWhileEngineEventsPour) {
  for (int round = 0; round < 3; ++round) {
    auto p = DVCorePlayerInternal::create(playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10}}),
                                          DVCorePlayerSchemeHardwareDecoding);
    auto software = std::dynamic_pointer_cast<DVCoreSoftwarePlayer>(p->schemePlayer());
    ASSERT_TRUE(software);
    auto rec = std::make_shared<RecordingInternalDelegate>();
    p->setDelegate(rec);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Stands for the engine's message thread: positions, and loading begins and ends, which make
    // the internal player pause and play the engine from this thread.
    std::thread events([&, engine = software->peltoPlayer()] {
      engine->notify(1000, 0, 0);
      while (!stop.load()) {
        engine->notify(2000, sent.load(), 0);
        engine->notify(1003, 0, 0);
        engine->notify(1004, 0, 0);
        // Counted after the whole group, so a count of 50 means that fifty complete groups of
        // three have been sent.
        ++sent;
      }
    });
    while (sent.load() < 50) std::this_thread::yield();
    // These calls run against the event thread on purpose, so that deinit arrives in the middle of
    // traffic from both sides.
    p->setVolume(0.5f);
    p->pause();
    p->play();
    p->deinit();
    // The length is read as soon as deinit returns. Waiting for fifty more groups then gives a
    // late event ample opportunity to show itself.
    const size_t atDeinit = rec->calls.size();
    const int sentAtDeinit = sent.load();
    while (sent.load() < sentAtDeinit + 50) std::this_thread::yield();
    stop = true;
    // Joined before the recorder is read for the last time, so nothing can still be writing to it.
    events.join();
    // Proves that events did get through before deinit; without this, the equality below would
    // also hold for a player that never reported anything.
    EXPECT_GT(atDeinit, 0u) << round;
    EXPECT_EQ(rec->calls.size(), atDeinit) << round;
    p->deinit();
    p.reset();
    software.reset();
  }
}

TEST(PlayerInternalReal, TheContainerCentresThePictureInItsOwnBounds) {
  platform::ui::testing::Driver d(viewtest::driverOptions(1));
  auto container = std::make_shared<DVCorePlayerViewInternal>(platform::ui::Rect{100, 50, 200, 100});
  d.window()->addSubview(container);
  EXPECT_EQ(container->backgroundColor(), (platform::ui::Color{0, 0, 0, 1}));
  EXPECT_TRUE(container->clipsToBounds());
  EXPECT_EQ(container->gravity(), 2u);
  EXPECT_EQ(container->scale(), 1.0f);
  auto view = std::make_shared<DVCoreSchemePlayerView>();
  container->setSchemePlayerView(view);
  EXPECT_EQ(view->superview(), container);
  EXPECT_TRUE(view->clipsToBounds());
  // The child's frame is in the container's own coordinates, so it starts at 0,0 and not at the
  // container's 100,50.
  EXPECT_EQ(view->frame(), (platform::ui::Rect{0, 0, 200, 100}));

  struct Step {
    const char* what;
    std::function<void()> apply;
    platform::ui::Rect want;
    // Null means the animation records are not looked at for this step, not that there must be
    // none.
    const char* animation;
  };
  // Each step builds on the one before. Half scale makes 200x100 into 100x50, with its origin at
  // (200-100)/2 = 50 and (100-50)/2 = 25. Double scale overhangs: (200-400)/2 = -100. The moved
  // container keeps scale 2, so 100x60 becomes 200x120 at -50,-30. Under gravity 1 the picture
  // fills the bounds whatever the scale.
  const Step steps[] = {
      {"half scale", [&] { container->setScale(0.5f); }, {50, 25, 100, 50}, "Resize Player View With Scale"},
      {"double scale", [&] { container->setScale(2.0f); }, {-100, -50, 400, 200}, "Resize Player View With Scale"},
      {"moved container", [&] { container->setFrame({10, 20, 100, 60}); }, {-50, -30, 200, 120},
       "Resize Player View With Scale"},
      {"other gravity", [&] { container->setGravity(1); }, {0, 0, 100, 60}, nullptr},
      {"scale under gravity 1", [&] { container->setScale(0.5f); }, {0, 0, 100, 60}, "Reset Player View's Frame"},
  };
  for (const auto& s : steps) {
    // Cleared before each step, so the last record belongs to this step and not to an earlier one.
    platform::ui::Animator::clearRecords();
    s.apply();
    d.settle();
    EXPECT_EQ(view->frame(), s.want) << s.what;
    if (s.animation) {
      const auto records = platform::ui::Animator::records();
      ASSERT_FALSE(records.empty()) << s.what;
      EXPECT_EQ(records.back().name, s.animation) << s.what;
    }
  }
  EXPECT_EQ(view->gravity(), 1u);
  // The scale is stored even under gravity 1, where it does not change the frame.
  EXPECT_EQ(container->scale(), 0.5f);
  EXPECT_EQ(container->playerViewRect(), view->eaglFrameRect());

  auto other = std::make_shared<DVCoreSchemePlayerView>();
  // Setting another view takes the former one out of the tree, and setting null leaves the
  // container empty.
  container->setSchemePlayerView(other);
  EXPECT_FALSE(view->superview());
  EXPECT_EQ(other->superview(), container);
  container->setSchemePlayerView(nullptr);
  EXPECT_TRUE(container->subviews().empty());
  container->removeFromSuperview();
}

TEST(PlayerInternalReal, BackgroundAudioHandsTheSoundToAnAudioOnlyPlayer) {
  const std::string playlist = hls();
  ASSERT_FALSE(playlist.empty());
  // No item, or an item without an audio address: no audio player.
  EXPECT_FALSE(DVCorePlayerInternal::create()->createAudioPlayer());
  {
    // This item has a video address but no audio address, and that alone is enough to get no audio
    // player.
    auto scheme = std::make_shared<ScriptedSchemePlayer>();
    auto p = DVCorePlayerInternal::createWithSchemePlayer(playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10}}), scheme);
    EXPECT_FALSE(p->createAudioPlayer());
    p->deinit();
  }
  struct Case {
    bool local;
    uint64_t showType;
    const char* asked;
    bool audioTakesOver;
  };
  // The audio player takes over only in the first row, a remote play showing the video itself. A
  // local play or a pre-roll keeps its sound in the scheme player, which is told to play instead
  // of pause2.
  const Case cases[] = {
      {false, DVCoreShowTypeVideo, "bg-audio on;pause2", true},
      {true, DVCoreShowTypeVideo, "bg-audio on;play", false},
      {false, DVCoreShowTypePreAd, "bg-audio on;play", false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.local ? "local" : "remote") + " show type " + std::to_string(c.showType);
    auto item = playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10}});
    item->setAudioUrl(playlist);
    auto scheme = std::make_shared<ScriptedSchemePlayer>();
    scheme->showType = c.showType;
    auto p = DVCorePlayerInternal::createWithSchemePlayer(item, scheme);
    // Requests made before the preparation are not passed on, so the event is fired first.
    scheme->fire([](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) { d.schemePlayerPrepareDone(f); });
    p->setLocalPlay(c.local);
    p->setEnableBackgroundPlayAudio(true);
    // In the foreground nothing happens.
    auto audio = p->createAudioPlayer();
    ASSERT_TRUE(audio) << label;
    // A second call returns the same audio player instead of making another.
    EXPECT_EQ(p->createAudioPlayer(), audio) << label;
    scheme->asked.take();
    p->playBackgroundAudioWithDuration(0);
    EXPECT_EQ(scheme->asked.take(), "") << label;

    // In this test true goes before the hand-over to background audio and false before the return
    // to the video. The same request made without it, just above, asked nothing of the scheme
    // player.
    p->setAppActive(true);
    p->playBackgroundAudioWithDuration(12345);
    EXPECT_EQ(scheme->asked.take(), c.asked) << label;
    // The mode bit is set in all three cases, also where the scheme player goes on providing the
    // sound itself.
    EXPECT_NE(p->playstate() & DVCorePlayerInternal::kBackgroundAudioMode, 0u) << label;
    // The audio player reports to the internal player only while it has the sound; otherwise it
    // has no delegate.
    EXPECT_EQ(audio->delegate().get(), c.audioTakesOver ? p.get() : nullptr) << label;
    if (c.audioTakesOver) {
      // Back to the video: the audio player lets go.
      p->setAppActive(false);
      p->resumePlayVideo();
      EXPECT_EQ(audio->delegate(), nullptr) << label;
      EXPECT_EQ(scheme->asked.take(), "play;continueVideoRender;bg-audio off") << label;
    }
    p->deinit();
    // The internal player shuts its audio player down with itself, even if that one never took
    // over.
    EXPECT_TRUE(audio->isDeinit()) << label;
  }
}

TEST(PlayerInternalReal, TheContainerLeavesTheScreenOnTheMainThreadWhereverThePlayerIsReleased) {
  platform::ui::testing::Driver d(viewtest::driverOptions(1));
  for (bool offMain : {false, true}) {
    auto scheme = std::make_shared<ScriptedSchemePlayer>();
    auto p = DVCorePlayerInternal::createWithSchemePlayer(playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10}}),
                                                          scheme);
    // A weak reference lets the test watch the container go without keeping it alive.
    std::weak_ptr<DVCorePlayerViewInternal> container = p->view();
    d.window()->addSubview(p->view());
    p->deinit();
    if (offMain) {
      // The last reference goes on another thread (as when an engine event held it): the view
      // work is handed to the main thread, never waited for there.
      std::thread last([q = std::move(p)]() mutable { q.reset(); });
      // The run loop does not turn during this join. If the release waited for the main thread,
      // both threads would hang here; the view goes once runUntil turns the loop.
      last.join();
      EXPECT_TRUE(d.runUntil([&] { return container.expired(); }, 10));
    } else {
      // On the main thread the container is gone as soon as reset returns, without a turn of the
      // run loop.
      p.reset();
      EXPECT_TRUE(container.expired());
    }
    EXPECT_TRUE(d.window()->subviews().empty()) << offMain;
    // The scheme player goes with it.
    EXPECT_EQ(scheme.use_count(), 1) << offMain;
  }
}

}  // namespace
