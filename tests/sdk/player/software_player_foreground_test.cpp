// Hardware decoding across the background: the software player with scheme 1 records the position
// when the application resigns and seeks back to it when it becomes active (not with scheme 0);
// the video-toolbox player does the same through its view's background and foreground
// notifications, and plays to the end with its own view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <mutex>

#include "engine/controller/pelto_player.h"
#include "engine/quvix_test_support.h"
#include "platform/call_center.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/ui/application.h"
#include "recording_scheme_delegate.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_video_toolbox_player.h"
#include "sdk/view/view_test_support.h"
#include "support/test_paths.h"

namespace {
namespace software_player_foreground_test {

using playertest::RecordingSchemeDelegate;

std::string clip() {
  return quvixtest::serveMedia("sdk_player_yellow6.mp4",
                               "-f lavfi -i color=c=yellow:s=256x128:r=25:d=6 -c:v libx264 -preset veryfast -g 25 "
                               "-pix_fmt yuv420p");
}

bool playedPast(RecordingSchemeDelegate& rec, double seconds) {
  return rec.any([&](const std::string& c) { return c.rfind("time ", 0) == 0 && std::stod(c.substr(5)) >= seconds; });
}

// Plays `player` in the window until it reports a position of one second.
bool playToOneSecond(platform::ui::testing::Driver& d, DVCoreSoftwarePlayer& player, RecordingSchemeDelegate& rec) {
  player.view()->setFrame({0, 0, 256, 128});
  d.window()->addSubview(player.view());
  player.prepare();
  if (!d.runUntil([&] { return rec.hasPrefix("prepared"); }, 60)) return false;
  player.play();
  return d.runUntil([&] { return playedPast(rec, 1.0); }, 60);
}

TEST(SoftwarePlayerForeground, HardwareDecodingSeeksBackWhenTheApplicationReturns) {
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  ASSERT_EQ(init, 0);
  for (uint64_t scheme : {DVCorePlayerSchemeSoftwareDecoding, DVCorePlayerSchemeHardwareDecoding}) {
    platform::ui::testing::Driver d(viewtest::driverOptions());
    auto rec = std::make_shared<RecordingSchemeDelegate>();
    auto player = DVCoreSoftwarePlayer::create(playertest::makeItem({{clip(), 6}}), scheme);
    ASSERT_TRUE(player);
    player->setDelegate(rec);
    ASSERT_TRUE(playToOneSecond(d, *player, *rec)) << scheme;
    const platform::Notification n{platform::ui::kApplicationWillResignActive, nullptr, {}};
    player->appResignActiveNotify(n);
    player->appBecomeActiveNotify(n);
    if (scheme == DVCorePlayerSchemeHardwareDecoding) {
      EXPECT_TRUE(d.runUntil([&] { return rec->hasPrefix("seek-done"); }, 60));
    }
    ASSERT_TRUE(d.runUntil([&] { return rec->hasPrefix("stop "); }, 120)) << scheme;
    // Scheme 0 never seeks on its own.
    EXPECT_EQ(rec->hasPrefix("seek-done"), scheme == DVCorePlayerSchemeHardwareDecoding);
    EXPECT_TRUE(rec->hasPrefix("stop 100 ")) << scheme;
    player->deinit();
    player.reset();
  }
}

TEST(SoftwarePlayerForeground, TheVideoToolboxPlayerKeepsItsPositionAcrossTheBackground) {
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  ASSERT_EQ(init, 0);
  // The player sets the cache up under the data directory: keep it in the build tree.
  setenv("ZIZEZER_HOME", testsupport::make_scratch_dir("sdk_player_toolbox").c_str(), 1);
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto rec = std::make_shared<RecordingSchemeDelegate>();
  auto player = DVCoreVideoToolboxPlayer::create(playertest::makeItem({{clip(), 6}}), DVCorePlayerSchemeSoftwareDecoding);
  ASSERT_TRUE(player);
  auto view = std::dynamic_pointer_cast<DVCoreVideoToolboxPlayerView>(player->view());
  ASSERT_TRUE(view);
  player->setDelegate(rec);
  player->setSpheer(true);
  EXPECT_TRUE(view->spheer());
  EXPECT_TRUE(player->spheer());
  ASSERT_TRUE(playToOneSecond(d, *player, *rec));
  platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationDidEnterBackground);
  EXPECT_GE(view->currentPosition(), 1000);
  platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationWillEnterForeground);
  EXPECT_TRUE(d.runUntil([&] { return rec->hasPrefix("seek-done"); }, 60));
  ASSERT_TRUE(d.runUntil([&] { return rec->hasPrefix("stop "); }, 120));
  EXPECT_TRUE(rec->hasPrefix("stop 100 "));
  EXPECT_GT(view->eaglLayer()->presentedFrames(), 0u);
  player->deinit();
  // After deinit the view no longer reaches the engine.
  platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationWillEnterForeground);
  player.reset();
}

// Phone calls, once the player listens to them: an incoming call and the end of a call record the
// position as resigning active does; the other states only say what they are.
TEST(SoftwarePlayerForeground, PhoneCallsRecordThePositionAsResigningDoes) {
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  ASSERT_EQ(init, 0);
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto rec = std::make_shared<RecordingSchemeDelegate>();
  auto player = DVCoreSoftwarePlayer::create(playertest::makeItem({{clip(), 6}}), DVCorePlayerSchemeHardwareDecoding);
  ASSERT_TRUE(player);
  player->setDelegate(rec);
  ASSERT_TRUE(playToOneSecond(d, *player, *rec));
  player->pause();

  std::mutex linesMutex;
  std::vector<std::string> lines;
  // Only the call texts: the engine's threads write lines of their own meanwhile.
  const std::vector<std::string> callTexts = {"Call has been disconnected", "Call has just been connected",
                                              "Call is incoming", "call is dialing", "Nothing is done"};
  platform::set_log_sink([&](std::string_view line) {
    for (const auto& t : callTexts) {
      if (line.find(t) == std::string_view::npos) continue;
      std::lock_guard<std::mutex> lock(linesMutex);
      lines.emplace_back(t);
    }
  });
  auto takeLines = [&] {
    std::lock_guard<std::mutex> lock(linesMutex);
    return std::exchange(lines, {});
  };
  auto call = [](platform::CallState state) {
    platform::CallCenter::announce({"call-1", state});
    platform::CallCenter::waitUntilHandled();
  };

  // Not listening yet: a call reaches nobody here.
  call(platform::CallState::Incoming);
  EXPECT_EQ(player->recordedPosition(), 0);
  EXPECT_TRUE(takeLines().empty());

  player->p_registerNotifications();
  struct Case {
    platform::CallState state;
    const char* line;
    double playTo;     // played on to this position (seconds) before the call, 0: not
    int32_t recorded;  // the position it records at least (ms), 0: records nothing
  } cases[] = {
      {platform::CallState::Connected, "Call has just been connected", 0, 0},
      {platform::CallState::Dialing, "call is dialing", 0, 0},
      {platform::CallState::Other, "Nothing is done", 0, 0},
      {platform::CallState::Incoming, "Call is incoming", 0, 900},
      {platform::CallState::Disconnected, "Call has been disconnected", 2.0, 1900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.playTo > 0) {
      player->play();
      ASSERT_TRUE(d.runUntil([&] { return playedPast(*rec, c.playTo); }, 60));
      player->pause();
    }
    const int32_t before = player->recordedPosition();
    call(c.state);
    EXPECT_EQ(takeLines(), std::vector<std::string>{c.line});
    if (c.recorded > 0) {
      EXPECT_GE(player->recordedPosition(), c.recorded);
    } else {
      EXPECT_EQ(player->recordedPosition(), before);
    }
  }
  platform::set_log_sink(nullptr);
  player->deinit();
  player.reset();
  // The player's call centre went with it.
  platform::CallCenter::announce({"call-2", platform::CallState::Incoming});
  platform::CallCenter::waitUntilHandled();
}

}  // namespace software_player_foreground_test
}  // namespace
