// The message word and the dispatch of pipeline codes into the codes the listener receives, on a
// real controller (no pipelines: the error code of an item without a pipeline is 0).
#include <gtest/gtest.h>

#include <iterator>

#include "controller_test_support.h"
#include "engine/controller/parses_list.h"
#include "ffmpeg_additions/shared_state.h"

using namespace ctltest;

namespace {

// One event as a pipeline's listener would post it, and the single code expected at the other end.
// A row allows for one code or none, so an event that should give two codes doesn't fit this
// table.
struct Row {
  int code;    // the pipeline's event
  int family;  // of the pipeline's listener
  int index;
  int p1;
  int wantMsg;  // -1: nothing reaches the listener
  int wantP1;
  int wantP2;
};

}  // namespace

// Works in three passes over one controller: post every row followed by its marker, split the
// received codes at the markers, then compare each share with its row. Posting everything first
// means only one wait for the whole table.
TEST(ControllerDispatch, PipelineCodesBecomeListenerCodes) {
  // These two values come back in the 2008 row, the index as p1 and the address as p2, so they
  // have to be set before that row is posted.
  ff_set_cur_idx(2);
  ff_set_cdn_ip(0x0100007F);
  // The same code can mean different things by family: 1007 stays 1007 for families 0 and 2, but
  // becomes 2205 for family 1 and 2200 for family 3. In the 1017 rows the index comes back as p1,
  // so family 2 with index 1 gives 1011 with p1 1.
  const Row rows[] = {
      {1002, 0, 0, 0, 1002, 0, 0},        {1002, 3, 2, 0, 1002, 0, 0},
      {1005, 1, 0, 0, 1005, 501, 0},      {1005, 0, 0, 0, 1005, 501, 0},
      {1006, 0, 0, 0, 1006, 0, 0},        {1006, 2, 0, 0, 1006, 0, 0},
      {1006, 3, 1, 0, 2201, 0, 0},        {1007, 0, 0, 0, 1007, 0, 0},
      {1007, 2, 0, 0, 1007, 0, 0},        {1007, 1, 0, 0, 2205, 0, 0},
      {1007, 3, 0, 0, 2200, 0, 0},        {1008, 2, 0, 0, 1008, 0, 0},
      {1009, 1, 0, 0, 1009, 0, 0},        {1017, 1, 3, 0, 1011, 3, 0},
      {1017, 2, 1, 0, 1011, 1, 0},        {1017, 3, 4, 0, 1013, 4, 0},
      {1030, 0, 0, 0, 1030, 0, 0},        {1101, 0, 0, 250, 1101, 250, 0},
      {1101, 1, 0, 77, 1100, 77, 0},      {1101, 3, 5, 78, 1100, 78, 0},
      {1112, 0, 0, 0, 1111, 0, 0},        {1112, 2, 0, 0, 1110, 0, 0},
      {2008, 0, 0, 0, 2008, 2, 0x0100007F}, {2008, 1, 0, 0, -1, 0, 0},  // an ad's 2008 arrives as 7008
      {30000, 0, 0, 0, 30000, 0, 0},      {30000, 3, 0, 0, 30000, 0, 0},
      {30001, 1, 0, 0, 30001, 0, 0},      {30001, 2, 0, 0, 30001, 0, 0},
      {1000, 2, 0, 0, 1120, 0, 0},  // a post-roll prepared: no 1000, but 1120
      {77, 0, 7, 0, -1, 0, 0},            // no row: logged, dropped
  };
  PlayerRig rig;
  // After each row a marker: a redirect-delay event whose value names the row, so that what
  // arrived before it belongs to that row.
  constexpr int kMarker = 900000;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const uint32_t word = PeltoPlayerListener::messageWord(r.code, r.family, r.index);
    // The family is added to the code as an offset: 1017 of family 3 travels as 11017, and of
    // family 1 as 6017. Family 0 leaves the code as it is.
    ASSERT_EQ(static_cast<int>(word & kMsgCodeMask),
              r.code + (r.family == 1 ? 5000 : r.family == 2 ? 8000 : r.family == 3 ? 10000 : 0));
    ASSERT_EQ(static_cast<int>(word >> 28), r.index);
    rig.player->postMessage(word, r.p1, 0);
    // The plain 1101 is the word for family 0, index 0, which reaches the listener with its code
    // and value unchanged. If that mapping changes, the markers no longer arrive and the wait
    // below runs out.
    rig.player->postMessage(1101, kMarker + static_cast<int>(i), 0);
  }
  // With 30 rows the last marker is 900029. Once it has arrived, the codes of the rows posted
  // before it are in as well, provided they are delivered in order.
  const int last = kMarker + static_cast<int>(std::size(rows)) - 1;
  ASSERT_TRUE(rig.recorder.waitUntil(
      [&](const std::vector<Code>& codes) { return !codes.empty() && codes.back().p1 == last; }, 30000));
  std::vector<std::vector<Code>> byRow(std::size(rows));
  size_t row = 0;
  for (const Code& c : rig.recorder.codes()) {
    // The table's own 1101 row carries 250, far below kMarker, so it is kept as a result and not
    // taken for a marker. Values given to new rows must stay below 900000 too.
    if (c.msg == 1101 && c.p1 >= kMarker) {
      // A lost or reordered marker stops the test here, before codes could be credited to the
      // wrong row.
      ASSERT_EQ(c.p1, kMarker + static_cast<int>(row));
      ++row;
      continue;
    }
    // After the last marker row equals the table's size, so a late extra code must fail here
    // before it indexes past the end of byRow.
    ASSERT_LT(row, byRow.size());
    byRow[row].push_back(c);
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const std::vector<Code>& got = byRow[i];
    // The message reads got.front() only when the expectation fails, which is when got has an
    // element.
    if (r.wantMsg < 0) {
      EXPECT_TRUE(got.empty()) << "code " << r.code << " family " << r.family << " gave " << got.front().msg;
      continue;
    }
    // Exactly one code: a duplicate fails as a missing one does, and got[0] below needs the
    // element to exist.
    ASSERT_EQ(got.size(), 1u) << "code " << r.code << " family " << r.family;
    EXPECT_EQ(got[0].msg, r.wantMsg) << "code " << r.code << " family " << r.family;
    EXPECT_EQ(got[0].p1, r.wantP1) << "code " << r.code << " family " << r.family;
    EXPECT_EQ(got[0].p2, r.wantP2) << "code " << r.code << " family " << r.family;
  }
}

TEST(ControllerDispatch, MessageWordKeepsTheIndexInTheTopBitsUnsigned) {
  // Index 15 sets bit 31: the word must stay a plain unsigned value, not a negative shift result.
  const uint32_t word = PeltoPlayerListener::messageWord(1017, 3, 15);
  EXPECT_EQ(word & kMsgCodeMask, 11017u);
  EXPECT_EQ(word >> 28, 15u);
  // A family outside 0 to 3 gives the word 0, not a code without an offset.
  EXPECT_EQ(PeltoPlayerListener::messageWord(1017, 4, 0), 0u);
  // An index too large for four bits is held at 15. Merely cutting off the higher bits would turn
  // 99 into 3, the index of another item.
  EXPECT_EQ(PeltoPlayerListener::messageWord(1017, 1, 99) >> 28, 15u);
}

TEST(ControllerParse, PlaylistTextsSplitIntoGroups) {
  struct Case {
    std::string text;
    int rc;
    size_t pre, mid, post;
    int64_t start;
    bool videoKeepsEntries;  // the remaining text still names the ads (not split)
  };
  const std::string head = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:9000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  const std::string video = "#EXTINF:3\nhttp://127.0.0.1/v.mp4\n";
  // The parser reports all eleven pre-rolls. The limit of ten is not applied at this stage, so the
  // expected count here is 11.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "#EXTINF:1 PRE_AD\nhttp://127.0.0.1/a" + std::to_string(i) + ".mp4\n";
  // An entry tagged both PRE_AD and POST_AD counts once, as a pre-roll. A text without START_TIME
  // reports -1, which keeps it apart from a start at 0.
  const Case cases[] = {
      {head + "#EXTINF:2 PRE_AD\nhttp://127.0.0.1/a.mp4\n" + video + "#EXT-X-ENDLIST\n", 0, 1, 0, 0, -1, false},
      {head + "#EXTINF:2 MID_AD\nhttp://127.0.0.1/m.mp4\n" + video, 0, 0, 1, 0, -1, false},
      {head + "#EXTINF:2 POST_AD\nhttp://127.0.0.1/p.mp4\n" + video, 0, 0, 0, 1, -1, false},
      {head + "#EXTINF:2 PRE_AD POST_AD\nhttp://127.0.0.1/p.mp4\n" + video, 0, 1, 0, 0, -1, false},
      {head + "#EXTINF:3 START_TIME 4500\nhttp://127.0.0.1/v.mp4\n", 0, 0, 0, 0, 4500, false},
      {head + eleven + video, 0, 11, 0, 0, -1, false},
      {"#PLSEXTM3U\n#EXT-X-TARGETDURATION:9000\n#EXTINF:2 PRE_AD\nhttp://a/x\n", -1, 0, 0, 0, -1, true},
      {"#PLSEXTM3U\n#EXT-X-VERSION:2\n#EXTINF:2 PRE_AD\nhttp://a/x\n", -1, 0, 0, 0, -1, true},
      {"http://127.0.0.1/v.mp4", -1, 0, 0, 0, -1, true},
      {"", -1, 0, 0, 0, -1, true},
  };
  for (const Case& c : cases) {
    ParsesList list(c.text);
    EXPECT_EQ(list.parses(), c.rc) << c.text;
    // For a refused text only the return value is compared; groups, start and remaining text are
    // checked for accepted ones.
    if (c.rc != 0) continue;
    EXPECT_EQ(list.preAds().size(), c.pre) << c.text;
    EXPECT_EQ(list.midAds().size(), c.mid) << c.text;
    EXPECT_EQ(list.postAds().size(), c.post) << c.text;
    EXPECT_EQ(list.startTime(), c.start) << c.text;
    EXPECT_EQ(list.text().find("_AD") != std::string::npos, c.videoKeepsEntries) << list.text();
  }
}

// The ads are taken out of the text with their addresses and seconds as written (a line's
// carriage return is not part of its address); the video's entries stay as they were.
TEST(ControllerParse, AdsKeepTheirAddressesAndTheVideoItsEntries) {
  const std::string head = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:9000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  std::string video;
  for (int i = 0; i < 50; ++i) video += "#EXTINF:3\nhttp://127.0.0.1/v" + std::to_string(i) + ".mp4\n";
  // The pre-roll lines end in a carriage return and line feed, the others in a line feed alone.
  // START_TIME marks a video entry, not an ad, so that entry must stay in the text with its tag.
  ParsesList list(head + "#EXTINF:2 PRE_AD\r\nhttp://127.0.0.1/a.mp4\r\n" + "#EXTINF:7 START_TIME 1500\nhttp://127.0.0.1/s.mp4\n" +
                  video + "#EXTINF:4 MID_AD\nhttp://127.0.0.1/m.mp4\n#EXTINF:5 POST_AD\nhttp://127.0.0.1/p.mp4\n" +
                  "#EXT-X-ENDLIST\n");
  ASSERT_EQ(list.parses(), 0);
  using Ads = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(list.preAds(), (Ads{{"http://127.0.0.1/a.mp4", 2}}));
  EXPECT_EQ(list.midAds(), (Ads{{"http://127.0.0.1/m.mp4", 4}}));
  EXPECT_EQ(list.postAds(), (Ads{{"http://127.0.0.1/p.mp4", 5}}));
  EXPECT_EQ(list.startTime(), 1500);
  // An exact comparison, so a leftover blank line, a stray carriage return or a changed order
  // among the 50 video entries fails too.
  EXPECT_EQ(list.text(), head + "#EXTINF:7 START_TIME 1500\nhttp://127.0.0.1/s.mp4\n" + video + "#EXT-X-ENDLIST\n");
}

TEST(ControllerParse, DataSourceChoosesThePlayModeAndRefusesBadTexts) {
  struct Case {
    std::string text;
    int rc;
    int mode;
    int stateAfter;
  };
  const std::string head = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:9000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  const std::string video = "#EXTINF:3\nhttp://127.0.0.1:9/v.mp4\n";
  std::string many;
  for (int i = 0; i < 100; ++i) many += "#EXTINF:3\nhttp://127.0.0.1:9/v" + std::to_string(i) + ".mp4\n";
  // Tab, carriage return and line feed are accepted; 0x01, 0x1b and 0x7f refuse the whole text,
  // even after a hundred good entries. In new rows the character after a \x escape must not be a
  // hex digit, or it becomes part of the escape.
  const Case cases[] = {
      {head + video, 0, 3, 2},
      {head + "#EXTINF:1 PRE_AD\nhttp://127.0.0.1:9/a.mp4\n" + video, 0, 1, 2},
      {head + "#EXTINF:1 MID_AD\nhttp://127.0.0.1:9/m.mp4\n" + video, 0, 2, 2},
      {"http://127.0.0.1:9/v.mp4", 0, 3, 2},  // a single address plays as the video
      {"", -1, 0, 1},
      {head + "#EXTINF:3\nhttp://127.0.0.1:9/v\x01.mp4\n", -1, 0, 1},  // a control character
      {head + "#EXTINF:3\nhttp://127.0.0.1:9/v.mp4\x1b[2J\n", -1, 0, 1},
      {head + many + "#EXTINF:3\nhttp://127.0.0.1:9/v.mp4\x7f\n" + many, -1, 0, 1},  // far into a long text
      {head + many + "#EXTINF:3\r\nhttp://127.0.0.1:9/v.mp4\r\n\t\n" + many, 0, 3, 2},
  };
  for (const Case& c : cases) {
    // Each text gets a new controller, since the mode and state expected after a refusal, 0 and 1,
    // are those of one that has accepted nothing.
    PlayerRig rig;
    EXPECT_EQ(rig.player->setDataSourceCommon(c.text.c_str(), 0), c.rc) << c.text;
    EXPECT_EQ(rig.player->playMode(), c.mode) << c.text;
    EXPECT_EQ(rig.player->state(), c.stateAfter) << c.text;
    // Preparing succeeds only from state 2, so a refused text also blocks the next step.
    EXPECT_EQ(rig.player->prepareAsync(), c.stateAfter == 2 ? 0 : -1) << c.text;
  }
  PlayerRig rig;
  EXPECT_EQ(rig.player->setDataSourceCommon(nullptr, 0), -1);
}

TEST(ControllerParse, TenPostRollsAtMostAndNoEmptyOnes) {
  PlayerRig rig;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rig.player->addPostADUrl("http://127.0.0.1:9/p.mp4", 1), 0) << i;
  EXPECT_EQ(rig.player->addPostADUrl("http://127.0.0.1:9/p.mp4", 1), -1);
  // The first controller is full and would answer -1 to any address. A new one shows that the
  // refusals come from the addresses themselves.
  PlayerRig other;
  EXPECT_EQ(other.player->addPostADUrl("", 1), -1);
  EXPECT_EQ(other.player->addPostADUrl(nullptr, 1), -1);
  // The line break would make this one address read as an address line and a further #EXTINF line
  // in a playlist.
  EXPECT_EQ(other.player->addPostADUrl("http://127.0.0.1:9/p\n#EXTINF:1", 1), -1);
}
