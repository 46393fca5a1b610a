// Changes after playback began, on real pipelines drawn on the headless view: a mid-roll parks the
// video and it resumes where it stopped, the smooth quality switch between two encodings of one
// source, and seeks across segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "controller_test_support.h"
#include "engine/pipeline/udecoder_video_ios.h"
#include "engine/quvix_test_support.h"
#include "platform/clock.h"
#include "support/pulse_server.h"

using namespace ctltest;

namespace {

// Media time of each presented picture, recorded on the render thread.
struct Frames {
  std::mutex mutex;
  std::vector<std::pair<int64_t, double>> shown;  // (monotonic ms, media ms)
  void attach(PlayerRig& rig) {
    PeltoPlayer* p = rig.player.get();
    rig.view->setPresentHook([this, p](platform::GlLayer&) {
      std::lock_guard<std::mutex> lock(mutex);
      shown.emplace_back(platform::now_ms(), p->lastFrameTimeMs());
    });
  }
  std::vector<std::pair<int64_t, double>> since(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<int64_t, double>> out;
    for (auto& f : shown)
      if (f.first >= ms) out.push_back(f);
    return out;
  }
};

int64_t codeTime(Recorder& r, int msg, int nth = 0) {
  int seen = 0;
  for (const Code& c : r.codes())
    if (c.msg == msg && seen++ == nth) return c.atMs;
  return -1;
}

bool positionReaches(Recorder& r, int ms, int timeoutMs) {
  return r.waitUntil(
      [&](const std::vector<Code>& c) {
        return std::any_of(c.begin(), c.end(), [&](const Code& x) { return x.msg == 2000 && x.p1 >= ms; });
      },
      timeoutMs);
}

constexpr double kFrameMs = 40;

}  // namespace

TEST_F(ControllerTest, MidRollParksTheVideoAndItResumesWhereItStopped) {
  Frames frames;  // outlives the rig: the render thread records into it until the rig is gone
  PlayerRig rig;
  frames.attach(rig);
  ASSERT_TRUE(rig.open(playlist(videoEntries("hi"), 18)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
  ASSERT_TRUE(positionReaches(rig.recorder, 3000, 60000));
  // The position follows the sound; on a slow machine the pictures may still be behind it, and the
  // park point is judged by the last picture drawn.
  ASSERT_TRUE(waitUntil([&] { return rig.player->lastFrameTimeMs() >= 2000; }, 60000));

  ASSERT_EQ(rig.player->setMidADDataSourceCommon(
                playlist(adEntry(adUrl(3), 1, "MID_AD") + adEntry(adUrl(4), 1, "MID_AD"), 2).c_str()),
            0);
  EXPECT_EQ(rig.player->prepareMidAD(), 0);
  // The mid-roll is prepared ahead while the video plays.
  ASSERT_TRUE(rig.recorder.waitFor(1120, 60000, 2));
  int pos = 0;
  rig.player->getCurrentPosition(&pos);
  const double parkedAt = rig.player->lastFrameTimeMs();
  const double soundAt = rig.player->audioPlayedUntilMs();
  rig.player->playMidADConfirm(pos, 0);
  EXPECT_EQ(rig.player->getCurADType(), 3);
  ASSERT_TRUE(rig.recorder.waitFor(1014, 60000, 2)) << "both mid-rolls played";
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000, 2)) << "the video started again";
  EXPECT_EQ(rig.recorder.count(1013), 2);
  EXPECT_EQ(rig.player->getCurADType(), 0);
  const int64_t resumed = codeTime(rig.recorder, 1014, 1);
  ASSERT_TRUE(waitUntil([&] { return frames.since(resumed).size() >= 10; }, 60000));
  auto after = frames.since(resumed);
  // The first pictures of the resumed video: not before the parked picture (one frame allowed).
  double first = -1;
  for (auto& f : after)
    if (f.second > 1500) {  // an ad's pictures are at most 1 s
      first = f.second;
      break;
    }
  ASSERT_GT(first, 0);
  EXPECT_GE(first, parkedAt - kFrameMs) << "parked at " << parkedAt;
  EXPECT_LE(first, parkedAt + 1000) << "parked at " << parkedAt;
  // Nor any later one: the pictures that were ready when the video was parked may come first, and
  // what follows them must not rewind to an earlier key frame.
  double latest = parkedAt, rewound = -1, rewoundFrom = -1;
  for (auto& f : after) {
    if (f.second <= 1500) continue;
    if (f.second < latest - kFrameMs && rewound < 0) {
      rewound = f.second;
      rewoundFrom = latest;
    }
    latest = std::max(latest, f.second);
  }
  EXPECT_LT(rewound, 0) << "a picture at " << rewound << " ms came after one at " << rewoundFrom
                        << ", parked at " << parkedAt;
  // And the sound plays on past the parked point.
  EXPECT_TRUE(waitUntil([&] { return rig.player->audioPlayedUntilMs() > std::max(parkedAt, soundAt) + 1500; }, 60000));
}

TEST_F(ControllerTest, QualitySwitchKeepsTimeGoingForwardAndCanBeRepeatedAfterASeek) {
  Frames frames;  // outlives the rig: the render thread records into it until the rig is gone
  PlayerRig rig;
  frames.attach(rig);
  ASSERT_TRUE(rig.open(playlist(videoEntries("hi"), 18)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
  ASSERT_TRUE(positionReaches(rig.recorder, 500, 60000));

  // A machine that wakes threads late makes the player drop pictures that come too late for the
  // sound; a switch that loses its place skips far more than that.
  std::optional<testsupport::WakeLateness> lateness(std::in_place);
  const int64_t t0 = platform::now_ms();
  ASSERT_EQ(rig.player->switchDataSource(playlist(videoEntries("lo"), 18).c_str()), 0);
  ASSERT_TRUE(rig.recorder.waitFor(1021, 60000)) << "switch finished";
  const int64_t switched = codeTime(rig.recorder, 1021);
  // Around the switch: from two seconds before it (the start-up of playback is not judged here),
  // and at least ten pictures after it; a switch that finished quickly has few pictures before it.
  const int64_t around = std::max(t0, switched - 2000);
  ASSERT_TRUE(waitUntil([&] { return frames.since(switched).size() >= 10 && frames.since(around).size() > 20; },
                        60000));
  EXPECT_TRUE(waitUntil([&] { return rig.view->videoWidth() == 128; }, 10000)) << "the new quality is drawn";
  {
    const double lateMs = lateness->worstMs();
    lateness.reset();
    // On time, a picture may be passed over now and then; late, as many as the lateness spans.
    const double skipMs = kFrameMs + 100 + 2 * lateMs;
    auto shown = frames.since(around);
    ASSERT_GT(shown.size(), 20u);
    for (size_t i = 1; i < shown.size(); ++i) {
      EXPECT_GE(shown[i].second, shown[i - 1].second) << "frame time went back at " << i;
      EXPECT_LE(shown[i].second - shown[i - 1].second, skipMs)
          << "frames skipped at " << i << " (" << shown[i - 1].second << " -> " << shown[i].second << ", "
          << shown[i].first - switched << " ms from the switch; threads woke up to " << lateMs << " ms late)";
    }
  }

  rig.player->seekTo(2000);
  ASSERT_TRUE(rig.recorder.waitFor(4, 60000));
  ASSERT_TRUE(positionReaches(rig.recorder, 2500, 60000));
  ASSERT_EQ(rig.player->switchDataSource(playlist(videoEntries("hi"), 18).c_str()), 0);
  ASSERT_TRUE(rig.recorder.waitFor(1021, 60000, 2)) << "the second switch finished";
  EXPECT_TRUE(waitUntil([&] { return rig.view->videoWidth() == 256; }, 10000));
  EXPECT_EQ(rig.recorder.count(1022), 0);
}

TEST_F(ControllerTest, FailedOrSeekCancelledSwitchLeavesThePipelineUsable) {
  PeltoPlayer::limits().switchChecks = 5;
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist(videoEntries("hi"), 18)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));

  // A quality whose segments do not exist: given up with 1022, the old pipeline plays on.
  const std::string missing = playlist("#EXTINF:18\n" + mediaMissingUrl() + "\n", 18);
  ASSERT_EQ(rig.player->switchDataSource(missing.c_str()), 0);
  ASSERT_TRUE(rig.recorder.waitFor(1022, 60000));
  EXPECT_EQ(rig.player->pipelineCount(), 1) << "the given-up pipeline went";
  int before = 0;
  rig.player->getCurrentPosition(&before);
  ASSERT_TRUE(positionReaches(rig.recorder, before + 1000, 60000)) << "the old pipeline plays on";

  // A switch cancelled by a seek: 1022, and a later switch is possible (given its full time again).
  PeltoPlayer::limits().switchChecks = 181;
  ASSERT_EQ(rig.player->switchDataSource(playlist(videoEntries("lo"), 18).c_str()), 0);
  rig.player->seekTo(1000);
  ASSERT_TRUE(rig.recorder.waitFor(1022, 60000, 2));
  ASSERT_TRUE(rig.recorder.waitFor(4, 60000));
  ASSERT_EQ(rig.player->switchDataSource(playlist(videoEntries("lo"), 18).c_str()), 0);
  ASSERT_TRUE(rig.recorder.waitFor(1021, 60000));
}

TEST_F(ControllerTest, SwitchDuringAnAdIsRefused) {
  // A long pre-roll, paused as soon as it starts: the ad cannot end between the check of the ad
  // type and the switch, however slowly this thread is scheduled.
  const std::string longAd = quvixtest::serveMedia(
      "ctl_long_ad.mp4",
      "-f lavfi -i color=c=red:s=128x64:r=25:d=30 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=30 "
      "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist(adEntry(longAd, 30, "PRE_AD") + videoEntries("lo"), 48)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1011, 60000));
  rig.player->pause();
  ASSERT_EQ(rig.player->getCurADType(), 1);
  EXPECT_EQ(rig.player->switchDataSource(playlist(videoEntries("hi"), 18).c_str()), -1);
  EXPECT_EQ(rig.player->getCurADType(), 1);
  EXPECT_EQ(rig.recorder.count(1021), 0);
}

TEST_F(ControllerTest, SeeksAcrossSegmentsLandNearTheTargetWithSeekDone) {
  Frames frames;  // outlives the rig: the render thread records into it until the rig is gone
  PlayerRig rig;
  frames.attach(rig);
  ASSERT_TRUE(rig.open(playlist(videoEntries("lo"), 18)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
  int n = 0;
  for (int target : {13000, 2000, 8500}) {
    ++n;
    const int64_t asked = platform::now_ms();
    rig.player->seekTo(target);
    ASSERT_TRUE(rig.recorder.waitFor(4, 60000, n)) << target;
    const int64_t done = codeTime(rig.recorder, 4, n - 1);
    ASSERT_GE(done, asked);
    ASSERT_TRUE(waitUntil([&] { return frames.since(done).size() >= 3; }, 60000));
    // Pictures go on while the buffer fills before code 4: the landing is the first picture near
    // the target after the request (those before it are from the old position, far away).
    double first = -1;
    for (auto& f : frames.since(asked))
      if (std::abs(f.second - target) <= 1000) {
        first = f.second;
        break;
      }
    ASSERT_GE(first, 0) << "no picture within 1 s of " << target;
    EXPECT_NEAR(std::fmod(first, 1000.0), 0, kFrameMs + 1) << "a key frame (one a second) for " << target;
    EXPECT_NEAR(frames.since(done).front().second, target, 5000) << "still near the target at code 4";
  }
  EXPECT_GE(rig.recorder.count(1003), 3);
  EXPECT_GE(rig.recorder.count(1004), 3);
}

TEST_F(ControllerTest, ReseekRebuildsTheHardwareSession) {
  PlayerRig rig;
  rig.player->setHardwareDecode(1);
  ASSERT_TRUE(rig.open(playlist(videoEntries("lo"), 18)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
  ASSERT_TRUE(positionReaches(rig.recorder, 1000, 60000));
  auto q = rig.player->currentPipeline();
  ASSERT_TRUE(q);
  auto* hw = dynamic_cast<UDecoderVideoIOS*>(q->videoDecoder());
  ASSERT_NE(hw, nullptr);
  const int sessions = hw->sessionsBuilt();
  rig.player->reseekTo(7000);
  ASSERT_TRUE(rig.recorder.waitFor(4, 60000));
  EXPECT_TRUE(waitUntil([&] { return hw->sessionsBuilt() > sessions; }, 20000));
  EXPECT_TRUE(positionReaches(rig.recorder, 7500, 60000));
  q.reset();
}

// The demo's order on one controller: a pre-roll, the video, a mid-roll and the resume (the parked
// picture goes on, no seek and so no code 4), one seek, one smooth switch, the end. The codes that
// mark each change come in this order, each once.
TEST_F(ControllerTest, PreRollMidRollSeekSwitchAndEndInTheDemosOrder) {
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist(adEntry(adUrl(0), 1, "PRE_AD") + videoEntries("hi"), 18)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000)) << "the video started after the pre-roll";
  ASSERT_TRUE(positionReaches(rig.recorder, kSegmentSeconds * 500, 60000));

  ASSERT_EQ(rig.player->setMidADDataSourceCommon(playlist(adEntry(adUrl(3), 1, "MID_AD"), 1).c_str()), 0);
  EXPECT_EQ(rig.player->prepareMidAD(), 0);
  ASSERT_TRUE(rig.recorder.waitFor(1120, 60000, 3)) << "pre-roll, video and mid-roll prepared";
  int pos = 0;
  rig.player->getCurrentPosition(&pos);
  rig.player->playMidADConfirm(pos, 0);
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000, 2)) << "the video resumed after the mid-roll";

  rig.player->seekTo(kSegmentSeconds * 1000 + 500);
  ASSERT_TRUE(rig.recorder.waitFor(4, 60000)) << "the seek into the second segment";
  ASSERT_EQ(rig.player->switchDataSource(playlist(videoEntries("lo"), 18).c_str()), 0);
  ASSERT_TRUE(rig.recorder.waitUntil(
      [](const std::vector<Code>& c) {
        return std::any_of(c.begin(), c.end(), [](const Code& x) { return x.msg == 1021 || x.msg == 1022; });
      },
      60000));
  ASSERT_TRUE(rig.recorder.waitFor(1019, 120000)) << "the sequence ended";

  const std::vector<int> order = rig.recorder.sequence({1000, 1011, 1012, 1013, 1014, 1017, 4, 1021, 1022, 1018, 1019});
  const std::vector<int> want = {1000, 1011, 1012, 1017, 1013, 1014, 1017, 4, 1021, 1018, 1019};
  EXPECT_EQ(order, want);
}
