// The queue player's clock before an item is ready: a server that accepts and never answers keeps
// the item opening while the player plays; its time stays at 0 and no time observer sees another.
#include <gtest/gtest.h>

#include <vector>

#include "platform/queue_player.h"
#include "platform/run_loop.h"
#include "support/fault_server.h"

TEST(QueuePlayerClock, TimeStaysAtZeroWhileTheItemOpens) {
  testsupport::FaultServer silent([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.stall_until_closed();
  });
  ASSERT_TRUE(silent.start());
  auto item = platform::PlayerItem::create(silent.url("/v.m3u8"));
  auto qp = platform::QueuePlayer::create({item});
  std::vector<double> seen;
  const auto id = qp->addPeriodicTimeObserver(0.05, [&](double t) { seen.push_back(t); });
  qp->play();
  ASSERT_TRUE(platform::run_main_until([&] { return silent.requests_seen() >= 1 && seen.size() >= 3; }, 60000));
  EXPECT_EQ(item->status(), platform::PlayerStatus::kUnknown);
  EXPECT_EQ(item->currentTime(), 0.0);
  EXPECT_EQ(qp->currentTime(), 0.0);
  for (double t : seen) EXPECT_EQ(t, 0.0);
  qp->removeTimeObserver(id);
  qp->removeAllItems();
  platform::drain_main_queue();
  silent.stop();
}
