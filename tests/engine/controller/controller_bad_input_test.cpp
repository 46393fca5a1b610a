// Playlist texts that cannot be played as written, through the whole controller on real pipelines:
// each ends in codes the listener can act on, and nothing crashes.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller_test_support.h"

using namespace ctltest;

namespace {

const std::vector<int> kErrorCodes = {1002, 1006, 1007, 1009, 1010};

bool anyOf(const std::vector<Code>& codes, const std::vector<int>& msgs) {
  return std::any_of(codes.begin(), codes.end(),
                     [&](const Code& c) { return std::find(msgs.begin(), msgs.end(), c.msg) != msgs.end(); });
}

}  // namespace

// A start position past the end (also one that does not fit an int) starts in the last segment, and
// the video ends at once as any video does.
TEST_F(ControllerTest, StartTimePastTheEndEndsTheVideo) {
  const char* starts[] = {"90000", "4294968296", "9223372036854775807"};
  for (const char* start : starts) {
    PlayerRig rig;
    std::string entries;
    for (int i = 0; i < 3; ++i)
      entries += "#EXTINF:" + std::to_string(kSegmentSeconds) + (i == 0 ? std::string(" START_TIME ") + start : "") +
                 "\n" + segmentUrl(i, "lo") + "\n";
    ASSERT_TRUE(rig.open(playlist(entries, 18))) << start;
    ASSERT_TRUE(rig.recorder.waitFor(1000, 60000)) << start;
    rig.player->start();
    ASSERT_TRUE(rig.recorder.waitFor(1019, 60000)) << start;
    const std::vector<int> want = {1000, 1017, 1018, 1001, 1019};
    EXPECT_EQ(rig.recorder.sequence({1000, 1017, 1018, 1001, 1019}), want) << start;
    const std::vector<Code> codes = rig.recorder.codes();
    EXPECT_FALSE(anyOf(codes, kErrorCodes)) << start;
    for (const Code& c : codes) {
      if (c.msg != 2000) continue;
      EXPECT_TRUE(c.p1 >= 2 * kSegmentSeconds * 1000 && c.p1 <= 3 * kSegmentSeconds * 1000)
          << start << ": position " << c.p1;
    }
  }
}

// A group holds ten ads at most: of eleven pre-rolls the first ten play, then the video.
TEST_F(ControllerTest, ElevenPreRollsPlayTheFirstTenThenTheVideo) {
  std::string ads;
  for (int i = 0; i < 11; ++i) ads += adEntry(adUrl(i % 5), 1, "PRE_AD");
  PlayerRig rig;
  ASSERT_TRUE(rig.open(playlist(ads + videoEntries("lo"), 29)));
  ASSERT_TRUE(rig.recorder.waitFor(1000, 60000));
  EXPECT_EQ(rig.player->playMode(), 1);
  rig.player->start();
  ASSERT_TRUE(rig.recorder.waitFor(1017, 180000));
  std::vector<int> started, completed;
  for (const Code& c : rig.recorder.codes()) {
    if (c.msg == 1011) started.push_back(c.p1);
    if (c.msg == 1012) completed.push_back(c.p1);
  }
  const std::vector<int> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(started, ten);
  EXPECT_EQ(completed, ten);
  EXPECT_FALSE(anyOf(rig.recorder.codes(), kErrorCodes));
  EXPECT_EQ(rig.player->getCurADType(), 0);
}
