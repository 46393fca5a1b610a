// A whole playlist on real pipelines: the order of the codes from pre-roll through the video to the
// post-roll, the play modes, the prepare watch against a silent peer, the stall report and the
// buffering report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "controller_test_support.h"
#include "engine/quvix_test_support.h"
#include "support/nginx_server.h"

using namespace ctltest;

namespace {


}  // namespace

TEST_F(ControllerTest, PreRollVideoPostRollReportInTheirOrder) {
  const std::string text = playlist(adEntry(adUrl(0), 1, "PRE_AD") + videoEntries("hi"), 18);
  PlayerRig rig;
  ASSERT_EQ(rig.player->addPostADUrl(adUrl(1).c_str(), 1), 0);
  ASSERT_TRUE(rig.open(text));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  EXPECT_EQ(rig.player->playMode(), 1);
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1019, 180000)) << "sequence did not end";

  const std::vector<int> order = rig.recorder.sequence({1000, 1011, 1012, 1017, 1018, 1001, 1019});
  const std::vector<int> want = {1000, 1011, 1012, 1017, 1018, 1001, 1011, 1012, 1019};
  EXPECT_EQ(order, want);

  // Between the pre-roll's end and the video's end (a tick may report the position while the start
  // is held for the buffer): segment starts from 127.0.0.1 and rising positions.
  const std::vector<Code> codes = rig.recorder.codes();
  auto at = [&](int msg, int nth) {
    int seen = 0;
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i].msg == msg && seen++ == nth) return i;
    return codes.size();
  };
  const size_t start = at(1012, 0), end = at(1018, 0);
  ASSERT_LT(start, end);
  std::vector<int> positions;
  std::vector<int> segments;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].msg == 2008) {
      EXPECT_EQ(static_cast<uint32_t>(codes[i].p2), 0x0100007Fu) << "content server address";
      segments.push_back(codes[i].p1);
    }
    if (codes[i].msg == 2000) {
      EXPECT_TRUE(i > start && i < end) << "a position outside the video";
      positions.push_back(codes[i].p1);
    }
  }
  EXPECT_GE(segments.size(), 3u);
  ASSERT_GE(positions.size(), 10u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_GT(positions.back(), 15000);
  // The buffering report goes out only when its value changed.
  int last = -1;
  for (const Code& c : codes) {
    if (c.msg != 1031) continue;
    EXPECT_NE(c.p1, last);
    EXPECT_LE(c.p1, 100);
    last = c.p1;
  }
  EXPECT_EQ(rig.recorder.count(1099), 1) << "the video's connect delay once";
  EXPECT_EQ(rig.recorder.count(1098), 2) << "each ad's connect delay once";
}

TEST_F(ControllerTest, VideoOnlyAndMidRollTextsPlayInTheirModes) {
  {
    PlayerRig rig;
    ASSERT_TRUE(rig.open(playlist(videoEntries("lo"), 18)));
    ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
    EXPECT_EQ(rig.player->playMode(), 3);
    rig.player->start();
    ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
    EXPECT_EQ(rig.player->getCurADType(), 0);
    EXPECT_TRUE(rig.view->waitForCount(4, 10, 60000)) << "frames presented";
    EXPECT_EQ(rig.recorder.count(1011), 0);
  }
  {
    // Mid-roll entries in the text: mode 2, the first mid-roll prepared is the one reported, start
    // promotes nothing, and the mid-roll confirmation plays it before the parked video.
    PlayerRig rig;
    ASSERT_TRUE(rig.open(playlist(adEntry(adUrl(2), 1, "MID_AD") + videoEntries("lo"), 18)));
    EXPECT_EQ(rig.player->playMode(), 2);
    EXPECT_EQ(rig.player->prepareMidAD(), 0);
    ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
    rig.player->start();
    EXPECT_EQ(rig.player->getCurADType(), -1);
    rig.player->playMidADConfirm(3000, 0);
    ASSERT_TRUE(rig.recorder.waitFor(1013, 60000));
    ASSERT_TRUE(rig.recorder.waitFor(1014, 60000));
    ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
    EXPECT_EQ(rig.player->getCurADType(), 0);
    ASSERT_TRUE(rig.recorder.waitUntil(
        [](const std::vector<Code>& c) {
          return std::any_of(c.begin(), c.end(), [](const Code& x) { return x.msg == 2000 && x.p1 >= 3000; });
        },
        60000))
        << "the video plays from the point it was parked at";
  }
}

TEST_F(ControllerTest, StartBeforePreparedStartsWhenPrepared) {
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist(adEntry(adUrl(0), 1, "PRE_AD") + videoEntries("lo"), 18)));
  rig.player->start();  // before anything is prepared
  ASSERT_TRUE(rig.recorder.waitFor(1011, 60000)) << "the pre-roll started without a second start";
  ASSERT_TRUE(rig.recorder.waitFor(1017, 60000));
}

TEST_F(ControllerTest, PrepareTimeOutAgainstASilentPeerIsReportedOnce) {
  PeltoPlayer::limits().prepareTimeoutUs = 1500000;
  for (bool startEarly : {false, true}) {
    SilentPeer peer;
    PlayerRig rig;
    ASSERT_TRUE(rig.open(playlist("#EXTINF:6\n" + peer.url() + "\n", 6)));
    if (startEarly) rig.player->start();
    ASSERT_TRUE(rig.recorder.waitFor(1010, 30000)) << "start early " << startEarly;
    const std::vector<Code> codes = rig.recorder.codes();
    for (const Code& c : codes)
      if (c.msg == 1010) {
        EXPECT_EQ(c.p1, 108);
      }
    // Three more ticks at least: the watch was disarmed.
    const int ticksBefore = rig.recorder.count(1010);
    EXPECT_FALSE(rig.recorder.waitFor(1010, 2000, ticksBefore + 1));
    EXPECT_EQ(rig.recorder.count(1000), 0);
  }
}

TEST_F(ControllerTest, NoProgressWhileWaitingForDataIsReportedAsAStall) {
  PeltoPlayer::limits().stallLimitUs = 2000000;
  testsupport::NginxServer slow;
  slow.add_server_config("location /slow/ { limit_rate 3k; }");
  ASSERT_FALSE(segmentUrl(0, "hi").empty());
  slow.add_file("slow/v.mp4", quvixtest::mediaPath("ctl_seg0_hi.mp4"));
  ASSERT_TRUE(slow.start());
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist("#EXTINF:6\n" + slow.url("/slow/v.mp4") + "\n", 6)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 120000));
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(2004, 120000));
  for (const Code& c : rig.recorder.codes())
    if (c.msg == 2004) {
      EXPECT_EQ(c.p1, 502);
    }
  EXPECT_EQ(rig.recorder.count(1017), 0) << "the video is held until its buffer is enough";
}
