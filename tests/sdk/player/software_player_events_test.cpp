// What the software player makes of each engine code: the delegate call and its extra information,
// the stop codes, the ad and video indexes, the count-down de-duplication, and the seek completion.
// Codes go in through the real engine object's listener path, as the engine's message thread
// delivers them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "engine/controller/pelto_player.h"
#include "recording_scheme_delegate.h"
#include "sdk/dv_core_software_player.h"

namespace {

using playertest::RecordingSchemeDelegate;

// Never contacted: the player is not prepared in these tests.
std::shared_ptr<DVCoreSoftwarePlayer> unpreparedPlayer(uint64_t scheme = DVCorePlayerSchemeHardwareDecoding) {
  return DVCoreSoftwarePlayer::create(playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10}}), scheme);
}

int networkOrder(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return static_cast<int>(a.s_addr);
}

TEST(SoftwarePlayerEvents, EachEngineCodeBecomesItsDelegateCall) {
  auto player = unpreparedPlayer();
  ASSERT_TRUE(player);
  auto rec = std::make_shared<RecordingSchemeDelegate>();
  player->setDelegate(rec);
  ASSERT_EQ(player->currentShowType(), DVCoreShowTypeVideo);

  struct Case {
    int msg, p1, p2;
    std::string want;
  };
  const Case cases[] = {
      {4, 0, 0, "seek-done"},
      {1000, 0, 0, "prepared"},
      {1002, 1, 2, "stop 1002 [1002,1,2]"},
      {1003, 0, 0, "loading 1"},
      {1004, 0, 0, "loaded-end"},
      {1005, 501, 0, "stop 1008 [1005,501,0]"},
      {1006, -5, 7, "stop 1006 [1006,-5,7]"},
      {1007, 0, 0, "stop 1007 [1007,0,0]"},
      {1008, 3, 4, "stop 1008 [1008,3,4]"},
      {1009, 0, 0, "stop 1009 [1009,0,0]"},
      {1010, 108, 0, "stop 1007 [1010,108,0]"},
      // Ads after the video are post-rolls; each ad start counts the ad index up.
      {1011, 0, 0, "start 4 0"},
      {1012, 0, 0, "finish 4 0"},
      {1017, 0, 0, "start 1 0"},
      {1011, 0, 0, "start 4 0"},
      {1013, 0, 0, "start 3 1"},
      {1014, 0, 0, "finish 3 1"},
      {1018, 0, 0, "finish 1 0"},
      // After a mid-roll the next ad is a pre-roll of the next video.
      {1011, 0, 0, "start 2 2"},
      {1017, 0, 0, "start 1 1"},
      {1019, 0, 0, "stop 100 [1019,0,0]"},
      {1020, 0, 0, "loading 3"},
      {1021, 0, 0, "switch-done"},
      {1022, 0, 0, "switch-failed"},
      {1031, 99, 0, "loaded 0"},  // the engine's own buffered position, not param1
      {1040, 5, 0, "cutdown 5"},
      {1040, 5, 0, ""},
      {1040, 4, 0, "cutdown 4"},
      {1040, 0, 0, "cutdown 0"},
      {1040, 0, 0, "cutdown 0"},
      {1098, -3, 0, "ad-connect -3"},
      {1099, 250, 0, "video-connect 250"},
      {1100, 12, 0, "ad-302 12"},
      {1101, 13, 0, "video-302 13"},
      {1110, 404, 0, "stop 1006 [1110,404,0]"},
      {1111, 403, 0, "stop 1006 [1111,403,0]"},
      {1120, 0, 0, "next-prepared"},
      {2000, 12345, 0, "time 12.345"},
      {2004, 502, 0, "stop 1008 [2004,502,0]"},
      {2005, 108, 0, "stop 1007 [2005,108,0]"},
      {2006, 777, 0, "speed 777"},
      {2008, 3, networkOrder("127.0.0.1"), "clip 127.0.0.1 3"},
      {2008, -1, networkOrder("10.1.2.3"), "clip 10.1.2.3 -1"},
      {2101, 0, 0, "loading 2"},
      {2102, 0, 0, "loaded-end"},
      {2200, 108, 0, "stop 2201 [2200,108,0]"},
      {2201, 0, 0, "stop 2201 [2201,0,0]"},
      {30002, 0, 0, "hw-reseek"},
      {1001, 0, 0, ""},
      {1030, 0, 0, ""},
      {2205, 0, 0, ""},
      {2300, 0, 0, ""},
      {30000, 0, 0, ""},
      {30001, 0, 0, ""},
      {0, 0, 0, ""},
      {-1, INT_MIN, INT_MAX, ""},
      {INT_MAX, 1, 1, ""},
  };
  for (const auto& c : cases) {
    player->peltoPlayer()->notify(c.msg, c.p1, c.p2);
    EXPECT_EQ(rec->take(), c.want) << c.msg << " " << c.p1 << " " << c.p2;
  }
  // A stop changes nothing in the player: the show type is still the video's.
  EXPECT_EQ(player->currentShowType(), DVCoreShowTypeVideo);

  // Once de-initialised, nothing reaches the delegate.
  player->deinit();
  player->peltoPlayer()->notify(1000, 0, 0);
  player->peltoPlayer()->notify(1019, 0, 0);
  EXPECT_EQ(rec->take(), "");
}

TEST(SoftwarePlayerEvents, PreRollsCountFromZeroAndTheVideoResetsTheAdIndex) {
  auto player = DVCoreSoftwarePlayer::create(
      playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10}}, {{"http://127.0.0.1:9/a.mp4", 5}, {"http://127.0.0.1:9/b.mp4", 5}}),
      DVCorePlayerSchemeSoftwareDecoding);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->currentShowType(), DVCoreShowTypePreAd);
  auto rec = std::make_shared<RecordingSchemeDelegate>();
  player->setDelegate(rec);
  for (int msg : {1011, 1012, 1011, 1012, 1017, 1011}) player->peltoPlayer()->notify(msg, 0, 0);
  EXPECT_EQ(rec->take(), "start 2 0;finish 2 0;start 2 1;finish 2 1;start 1 0;start 4 0");
}

TEST(SoftwarePlayerEvents, ASeekWithAHandlerCompletesExactlyOnce) {
  auto player = unpreparedPlayer();
  ASSERT_TRUE(player);
  std::vector<std::string> results;
  auto handler = [&](const std::string& name) {
    return [&results, name](bool done) { results.push_back(name + (done ? " yes" : " no")); };
  };
  // Before the prepared event the seek cannot happen: the handler hears so at once.
  player->seekToTime(3, handler("early"));
  player->peltoPlayer()->notify(1000, 0, 0);
  player->seekToTime(3, handler("first"));
  player->seekToTime(4, handler("second"));  // replaces the first
  player->peltoPlayer()->notify(4, 0, 0);
  player->peltoPlayer()->notify(4, 0, 0);
  player->seekToTime(1e12, handler("huge"));  // not a time the engine can take
  player->seekToTime(5, handler("ended"));    // playback ends before the seek completes
  player->peltoPlayer()->notify(1019, 0, 0);
  player->seekToTime(6, handler("failed"));
  player->peltoPlayer()->notify(1009, 0, 0);
  player->seekToTime(7, handler("deinit"));
  player->deinit();
  player->deinit();
  EXPECT_EQ(results, (std::vector<std::string>{"early no", "first no", "second yes", "huge no", "ended no", "failed no",
                                               "deinit no"}));
}

TEST(SoftwarePlayerEvents, NoEventReachesTheDelegateOnceDeinitReturnsWhileEventsPour) {
  auto player = unpreparedPlayer();
  ASSERT_TRUE(player);
  auto rec = std::make_shared<RecordingSchemeDelegate>();
  player->setDelegate(rec);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // Stands for the engine's message thread.
  std::thread events([&] {
    while (!stop.load()) {
      player->peltoPlayer()->notify(2000, sent.load(), 0);
      player->peltoPlayer()->notify(1040, sent.load() % 3, 0);
      ++sent;
    }
  });
  while (sent.load() < 50) std::this_thread::yield();
  player->setVolume(0.5f);
  EXPECT_TRUE(player->spheerSplitSight().has_value());
  player->deinit();
  const size_t atDeinit = rec->calls().size();
  const int sentAtDeinit = sent.load();
  while (sent.load() < sentAtDeinit + 50) std::this_thread::yield();
  stop = true;
  events.join();
  EXPECT_GT(atDeinit, 0u);
  EXPECT_EQ(rec->calls().size(), atDeinit);
}

TEST(SoftwarePlayerEvents, ItemsThatCannotPlayGiveNoPlayer) {
  EXPECT_FALSE(DVCoreSoftwarePlayer::create(nullptr, 0));
  EXPECT_FALSE(DVCoreSoftwarePlayer::create(playertest::makeItem({}), 0));
  EXPECT_FALSE(DVCoreSoftwarePlayer::create(playertest::makeItem({{"http://127.0.0.1:9/a\nb.mp4", 10}}), 1));
  EXPECT_FALSE(DVCoreSoftwarePlayer::create(playertest::makeItem({{"http://127.0.0.1:9/v.mp4", -1}}), 1));
  // The largest item id marks a live item.
  auto live = DVCoreSoftwarePlayer::create(
      playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 10, INT64_MAX}}), DVCorePlayerSchemeHardwareDecoding);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->isLivePlaying());
  auto view = std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(live->view());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isLivePlaying());
  EXPECT_EQ(view->decodingScheme(), DVCorePlayerSchemeHardwareDecoding);
}

}  // namespace
