// The software player's source thread (it writes the play's text and hands it to the engine) held
// at each of its steps while the player is stopped or de-initialised: the engine is left stopped,
// nothing prepared, and the server the play points at is never asked. The same play without a stop
// asks that server, so a preparation would be seen there.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/controller/pelto_player.h"
#include "recording_scheme_delegate.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/view/view_test_support.h"
#include "source_hold.h"
#include "support/fault_server.h"

namespace {
namespace software_player_source_test {

using Step = DVCoreSoftwarePlayer::SourceStep;

constexpr int kEngineStopped = 7;  // PeltoPlayer's state after stop()

TEST(SoftwarePlayerSource, AStopAtAnyStepOfTheHandOverLeavesNothingPreparedAndAsksNoServer) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  ASSERT_EQ(init, 0);
  testsupport::FaultServer server([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send(testsupport::FaultServer::response(404, "Not Found", ""));
  });
  ASSERT_TRUE(server.start());

  struct Case {
    const char* what;
    Step step;
    void (*stop)(DVCoreSoftwarePlayer&);  // null: not stopped
  };
  const auto stop = [](DVCoreSoftwarePlayer& p) { p.stop(); };
  const auto deinit = [](DVCoreSoftwarePlayer& p) { p.deinit(); };
  const Case cases[] = {
      {"stop before the text is written", Step::Write, stop},
      {"stop before the text is handed over", Step::HandOver, stop},
      {"stop before the engine is prepared", Step::Prepare, stop},
      {"deinit before the text is written", Step::Write, deinit},
      {"deinit before the text is handed over", Step::HandOver, deinit},
      {"deinit before the engine is prepared", Step::Prepare, deinit},
      {"no stop", Step::Prepare, nullptr},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int asked = server.requests_seen();
    const std::string url = server.url("/row" + std::to_string(row++) + ".mp4");
    int engineState = 0;
    {
      playertest::SourceHold hold({Step::Write, c.step});
      auto player = DVCoreSoftwarePlayer::create(playertest::makeItem({{url, 4}}), DVCorePlayerSchemeSoftwareDecoding);
      ASSERT_TRUE(player);
      // Asked before the text is handed over: the source thread prepares once it has.
      ASSERT_TRUE(hold.waitHeldAt(Step::Write));
      player->prepare();
      if (c.step != Step::Write) {
        hold.release();
        ASSERT_TRUE(hold.waitHeldAt(c.step));
      }
      if (c.stop) c.stop(*player);
      hold.release();
      ASSERT_TRUE(hold.waitReached(Step::Done));
      engineState = player->peltoPlayer()->state();
      if (!c.stop) {
        EXPECT_TRUE(server.wait_requests(asked + 1, 60000)) << "the play was prepared but asked for nothing";
      }
      // Joins the engine's threads: whatever a preparation asked for has been asked by then.
      player->deinit();
      player.reset();
    }
    if (c.stop) {
      EXPECT_EQ(engineState, kEngineStopped) << "the engine was set up or prepared after the stop";
      EXPECT_EQ(server.requests_seen(), asked) << "the stopped play asked the server";
    }
  }
}

}  // namespace software_player_source_test
}  // namespace
