// The playback screen end to end: a catalogue id from the loopback backend plays through the real
// player SDK on llvmpipe under the overlay; the start rule by the network kind and the prompt; the
// attitude and drags turning the drawn picture, the first picture of each play facing the starting
// direction; favourite and share for a visitor and a signed-in user; the close report, by the close
// button or Escape; popping lets everything go; and the screen's answer to bad input.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/lists/models.h"
#include "app/playback/share.h"
#include "app/playback/share_alert_view.h"
#include "platform/log.h"
#include "platform/ui/alert_controller.h"
#include "../../sdk/player/source_hold.h"
#include "playback_screen_fixture.h"
#include "support/media.h"
#include "support/nginx_server.h"

using namespace playbacktest;
using platform::ui::Point;

namespace {

// A 2:1 picture in three bands: white over the top quarter, black under the bottom quarter, and
// between them eight columns of 45 degrees, each its own colour. The columns are shifted by half a
// column, so that the seam and the quarter marks of the picture fall in the middle of a column:
// wherever the view starts, a turn of 90 degrees lands in the middle of another column.
const char* const kColumns[] = {"red", "lime", "blue", "yellow", "cyan", "magenta", "orange", "purple"};

std::string coverClipPath() {
  std::string graph = "color=c=white:s=256x32:r=25:d=30[top];color=c=black:s=256x32:r=25:d=30[bottom];";
  graph += std::string("color=c=") + kColumns[0] + ":s=16x64:r=25:d=30[c0];";
  for (int i = 1; i < 8; ++i)
    graph += std::string("color=c=") + kColumns[i] + ":s=32x64:r=25:d=30[c" + std::to_string(i) + "];";
  graph += std::string("color=c=") + kColumns[0] + ":s=16x64:r=25:d=30[c8];";
  for (int i = 0; i <= 8; ++i) graph += "[c" + std::to_string(i) + "]";
  graph += "hstack=inputs=9[middle];[top][middle][bottom]vstack=inputs=3[out0]";
  return testsupport::ensure_media("playback_screen_bands_30s.mp4",
                                   "-f lavfi -i '" + graph +
                                       "' -f lavfi -i sine=frequency=440:sample_rate=44100:duration=30"
                                       " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -b:a 48k"
                                       " -ac 2 -shortest");
}

// The cover clip over HTTP on loopback, for the whole test process.
std::string coverClipURL() {
  static testsupport::NginxServer server("127.0.0.1");
  static const bool started = [] {
    const std::string path = coverClipPath();
    if (path.empty()) return false;
    server.add_file("media/cover.mp4", path);
    return server.start();
  }();
  EXPECT_TRUE(started);
  return started ? server.url("/media/cover.mp4") + "?clip=cover" : "";
}

int distance(const platform::GlRgba& a, const platform::GlRgba& b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

std::string describe(const platform::GlRgba& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

platform::Quaternion aboutAxis(double angle, double x, double y, double z) {
  const double s = std::sin(angle / 2);
  return {x * s, y * s, z * s, std::cos(angle / 2)};
}

// The attitude a then b (the Hamilton product a x b).
platform::Quaternion times(const platform::Quaternion& a, const platform::Quaternion& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The part of the pixels that differ clearly between two pictures of one size (all of them when
// the sizes differ or there is no picture).
double changedPart(const platform::GlImage& a, const platform::GlImage& b) {
  if (a.width != b.width || a.height != b.height || a.empty()) return 1.0;
  size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) n += distance(a.at(x, y), b.at(x, y)) > 60 ? 1 : 0;
  return static_cast<double>(n) / (static_cast<double>(a.width) * a.height);
}

// A picture with something drawn in it, not the black of a cleared drawable.
bool lit(const platform::GlImage& image) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (distance(image.at(x, y), {0, 0, 0, 255}) > 60) return true;
  return false;
}

// The first lit picture a layer presents, kept by its present observer on the render thread.
struct FirstLitPicture {
  std::mutex mutex;
  platform::GlImage image;
  void offer(platform::GlImage picture) {
    std::lock_guard<std::mutex> lock(mutex);
    if (image.empty() && lit(picture)) image = std::move(picture);
  }
  platform::GlImage get() {
    std::lock_guard<std::mutex> lock(mutex);
    return image;
  }
};

// Counts the console lines that say a controller of one class went, while it lives.
class DeallocLines {
 public:
  explicit DeallocLines(const std::string& className) : line_(className + "..........dealloc.......") {
    platform::set_log_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (line.find(line_) != std::string_view::npos) ++count_;
    });
  }
  ~DeallocLines() { platform::set_log_sink(nullptr); }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  const std::string line_;
  std::mutex mutex_;
  int count_ = 0;
};

class ScreenTest : public PlaybackScreenTest {
 protected:
  // `info` with its segments replaced: one segment of `seconds` at `url` for each stream type given.
  static Json withSegments(Json info, const std::vector<std::string>& types, const std::string& url, double seconds) {
    info["results"] = Json::object();
    for (const auto& t : types)
      info["results"][t] = Json::array({Json{{"url", url}, {"fileid", "cover"}, {"id", 1}, {"seconds", seconds},
                                             {"size", 1000}}});
    return info;
  }

  std::shared_ptr<VRActivityIndicatorView> ring(VideoPlayViewController& s) {
    auto o = s.videoPlayView();
    return o ? o->vrActivityIndicatorView.lock() : nullptr;
  }
  std::shared_ptr<platform::ui::Button> playButton(VideoPlayViewController& s) {
    auto o = s.videoPlayView();
    return o ? o->playButton.lock() : nullptr;
  }

  // Frames drawn so far by the playback in progress (0 without one).
  static uint64_t frames(const VideoPlayViewController& s) {
    auto v = softwareView(s);
    return v ? v->eaglLayer()->presentedFrames() : 0;
  }

  // The centre pixel of a frame drawn after everything sent so far.
  platform::GlRgba centreNow(VideoPlayViewController& s) {
    auto v = softwareView(s);
    EXPECT_TRUE(v);
    if (!v) return {};
    const uint64_t target = v->eaglLayer()->presentedFrames() + 3;
    EXPECT_TRUE(until([&] { return v->eaglLayer()->presentedFrames() >= target; }));
    const platform::GlImage img = v->eaglLayer()->lastPresentedFrame();
    return img.at(img.width / 2, img.height / 2);
  }

  // A picture presented after everything sent so far.
  platform::GlImage frameNow(VideoPlayViewController& s) {
    auto v = softwareView(s);
    EXPECT_TRUE(v);
    if (!v) return {};
    const uint64_t target = v->eaglLayer()->presentedFrames() + 3;
    EXPECT_TRUE(until([&] { return v->eaglLayer()->presentedFrames() >= target; }));
    return v->eaglLayer()->lastPresentedFrame();
  }

  // Pushes a sample and waits until the screen has sent the matrix made from it.
  void pushAttitude(VideoPlayViewController& s, const platform::Quaternion& q) {
    const uint64_t before = s.rotationMatricesSent();
    ASSERT_TRUE(motion_->push(q));
    ASSERT_TRUE(until([&] { return s.rotationMatricesSent() > before; }));
  }

  // Taps one of the overlay's buttons, showing the controls first when they hid themselves.
  bool tapControl(VideoPlayViewController& s, const std::weak_ptr<platform::ui::Button>& button) {
    auto o = s.videoPlayView();
    if (!o) return false;
    if (o->state() == OverlayStatePlayingHidden || o->state() == OverlayStatePausedHidden) {
      o->setState(o->state() == OverlayStatePlayingHidden ? OverlayStatePlayingShown : OverlayStatePausedShown);
      driver_->settle();
    }
    return driver_->tap(button.lock());
  }

  void close(const std::shared_ptr<VideoPlayViewController>& s) {
    auto o = s->videoPlayView();
    ASSERT_TRUE(o);
    ASSERT_TRUE(tapControl(*s, o->backButon));
    driver_->settle();
  }
};

}  // namespace

// ---- the conventions, exactly --------------------------------------------------------------------

TEST(PlaybackScreenConventions, TheReferenceAttitudesGiveTheDocumentedMatrices) {
  const platform::RotationMatrix identity = platform::Attitude::fromQuaternion({0, 0, 0, 1}).rotationMatrix;
  struct Case {
    double angleX, angleY;
    std::array<float, 16> expected;
  };
  const Case cases[] = {
      {0, 0, {0, -1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0, 1}},
      {M_PI / 2, 0, {-1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const auto m = appplayback::playerRotationMatrix(&identity, c.angleX, c.angleY);
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(m[i], c.expected[i], 5e-7) << "angle_x " << c.angleX << " entry " << i;
  }
  // No attitude: the attitude part is all zeros and only the corner stays.
  const auto none = appplayback::playerRotationMatrix(nullptr, 0.3, -0.2);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(none[i], 0.0f) << i;
  EXPECT_EQ(none[15], 1.0f);
}

TEST(PlaybackScreenConventions, A360PointDragTurnsOneRadianByTheYaw) {
  struct Case {
    double dx, dy, yaw, angleX, angleY;
  };
  const Case cases[] = {
      {360, 0, 0, 1, 0},
      {360, 0, M_PI / 2, 0, -1},
      {0, 360, 0, 0, 1},
      {0, 360, M_PI / 2, 1, 0},
      {-360, 0, M_PI, 1, 0},
  };
  for (const auto& c : cases) {
    double x = 0, y = 0;
    appplayback::addDragStep(c.dx, c.dy, c.yaw, x, y);
    EXPECT_NEAR(x, c.angleX, 1e-12) << c.dx << "," << c.dy << " at " << c.yaw;
    EXPECT_NEAR(y, c.angleY, 1e-12) << c.dx << "," << c.dy << " at " << c.yaw;
  }
}

TEST(PlaybackScreenConventions, TimeTextsCountMinutesPastAnHour) {
  const std::pair<double, const char*> cases[] = {{0, "00:00"},    {59, "00:59"},   {59.99, "00:59"},
                                                  {65, "01:05"},   {600, "10:00"},  {3725, "62:05"},
                                                  {6000, "100:00"}, {-3, "00:00"},  {NAN, "00:00"},
                                                  {INFINITY, "00:00"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(appplayback::playTimeText(s), text) << s;
}

// ---- playing a catalogue id ----------------------------------------------------------------------

TEST_F(ScreenTest, ACatalogueIdPlaysUnderTheOverlayAndCloseLetsEverythingGo) {
  const auto& video = backend_->catalogue()[0];
  const auto info = videoInfoFor(video.id);
  ASSERT_TRUE(info);
  backend_->clearJournal();
  auto screen = open(info, video.id);
  screen->setSideController(host_);
  EXPECT_EQ(driver_->top(), screen);
  EXPECT_TRUE(nav_->navigationBarHidden());
  EXPECT_TRUE(driver_->app().idleTimerDisabled());
  EXPECT_NE(driver_->findByText(video.title), nullptr);

  // Prepared: the state command 1 shows the playing button; frames come from the media face.
  ASSERT_TRUE(until([&] { return frames(*screen) >= 5; }));
  ASSERT_TRUE(until([&] { return playButton(*screen) && !playButton(*screen)->selected() && screen->player()->videoStart(); }));
  EXPECT_GT(journalCount("media"), 0u);
  // The time label follows the player's positions.
  auto label = screen->videoPlayView()->progressLabel.lock();
  ASSERT_TRUE(until([&] { return label->text().size() == 11 && label->text().substr(5, 4) == "/00:"; })) << label->text();
  driver_->snapshot("playing");

  // The play log, once, for the signed-in user.
  ASSERT_TRUE(until([&] { return !requests("/playlog/playVideo").empty(); }));
  const auto logs = requests("/playlog/playVideo");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(param(logs[0], "userID"), user_);
  EXPECT_EQ(param(logs[0], "videoID"), video.id);

  // Pause, then close: the whole seconds played, the player stopped, the screen popped.
  ASSERT_TRUE(tapControl(*screen, screen->videoPlayView()->playButton));
  EXPECT_TRUE(playButton(*screen)->selected());
  const double at = screen->player()->currentTime();
  std::shared_ptr<DVCorePlayer> player = screen->player();
  ASSERT_TRUE(player->internalPlayer()) << "the playback ended before the test paused it";
  auto drawing = player->internalPlayer()->view();
  EXPECT_TRUE(drawing->inWindow());
  std::weak_ptr<VideoPlayViewController> weak = screen;
  DeallocLines deallocLines("VideoPlayViewController");
  close(screen);
  // Stopped: the playback's view left the player's view, so the render thread no longer draws.
  EXPECT_EQ(drawing->superview(), nullptr);
  EXPECT_FALSE(drawing->inWindow());
  EXPECT_FALSE(player->videoStart());
  screen.reset();
  ASSERT_TRUE(until([&] { return weak.expired(); }));
  EXPECT_EQ(deallocLines.count(), 1);  // one line per screen that goes
  EXPECT_EQ(platform::ui::liveCount<VideoPlayViewController>(), 0);
  EXPECT_EQ(player->delegate(), nullptr);  // nobody is left for a late callback
  const auto played = events("VideoPlayTime");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].attributes, (Json{{"play", "time_elapse"}}));
  EXPECT_EQ(played[0].counter, static_cast<int64_t>(at));
  EXPECT_EQ(host_->showFlags, std::vector<bool>{false});
  EXPECT_FALSE(driver_->app().idleTimerDisabled());
  EXPECT_EQ(requests("/playlog/playVideo").size(), 1u);
}

TEST_F(ScreenTest, TheSeekBarSeeksAndClosingAt12Point9SecondsReports12) {
  auto info = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(info);
  const std::string url = coverClipURL();
  ASSERT_FALSE(url.empty());
  auto screen = open(withSegments(*info, {"hd2"}, url, 30), "cover");
  ASSERT_TRUE(until([&] { return screen->player()->videoStart() && frames(*screen) > 0; }));
  ASSERT_TRUE(tapControl(*screen, screen->videoPlayView()->playButton));  // paused
  // The seek bar: its thumb dragged to the middle of the bar seeks to the middle of the video.
  auto slider = screen->videoPlayView()->videoSlider.lock();
  auto centre = [](const platform::ui::View& v) {
    const auto b = v.bounds();
    return v.convertPoint({b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2}, nullptr);
  };
  const Point thumb = centre(*slider->sliderThumb.lock());
  const Point middle = centre(*slider->bgSlider.lock());
  driver_->drag(thumb, {middle.x, thumb.y}, {.duration = 0.3, .steps = 10, .holdAtEnd = true});
  driver_->settle();
  EXPECT_NEAR(screen->player()->currentTime(), 15, 1.5);
  screen->player()->seekToTime(12.9);
  EXPECT_DOUBLE_EQ(screen->player()->currentTime(), 12.9);
  close(screen);
  const auto played = events("VideoPlayTime");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].counter, 12);
}

// ---- the start rule ------------------------------------------------------------------------------

TEST_F(ScreenTest, TheStartRuleFollowsTheNetworkThePromptAndLaterPresses) {
  using NS = appservices::NetworkStatus;
  struct Case {
    const char* what;
    NS atLoad;
    const char* answer;  // the prompt's action to tap, or none
    std::optional<NS> atPress;  // the network when play is pressed later (none: no press)
    const char* answerAfterPress;  // the action to tap when the press brings the prompt back
    bool started;
  };
  // A press never starts playback by itself: only Wi-Fi at load or "继续播放" in the prompt does.
  const Case cases[] = {
      {"wifi", NS::ReachableViaWiFi, nullptr, std::nullopt, nullptr, true},
      {"mobile, go on", NS::ReachableViaWWAN, "继续播放", std::nullopt, nullptr, true},
      {"mobile, cancel", NS::ReachableViaWWAN, "取消", std::nullopt, nullptr, false},
      {"mobile, cancel, press on mobile, cancel", NS::ReachableViaWWAN, "取消", NS::ReachableViaWWAN, "取消", false},
      {"mobile, cancel, press on mobile, go on", NS::ReachableViaWWAN, "取消", NS::ReachableViaWWAN, "继续播放", true},
      {"mobile, cancel, press on wifi", NS::ReachableViaWWAN, "取消", NS::ReachableViaWiFi, nullptr, false},
      {"none, press on none", NS::NotReachable, nullptr, NS::NotReachable, nullptr, false},
      {"none, press on wifi", NS::NotReachable, nullptr, NS::ReachableViaWiFi, nullptr, false},
      {"unknown", NS::Unknown, nullptr, std::nullopt, nullptr, false},
  };
  const auto& video = backend_->catalogue()[0];
  const auto info = videoInfoFor(video.id);
  ASSERT_TRUE(info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    appservices::setNetworkStatusOverride(c.atLoad);
    backend_->clearJournal();
    auto screen = open(info, video.id);
    auto alert = std::dynamic_pointer_cast<platform::ui::AlertController>(driver_->presented());
    EXPECT_EQ(alert != nullptr, c.atLoad == NS::ReachableViaWWAN);
    if (alert) {
      EXPECT_EQ(alert->title(), "");
      EXPECT_EQ(alert->message(), VideoPlayViewController::kWWANPromptMessage);
      ASSERT_EQ(alert->actions().size(), 2u);
      EXPECT_EQ(alert->actions()[0].title, "取消");
      EXPECT_EQ(alert->actions()[1].title, "继续播放");
      alert.reset();
    }
    if (c.answer) {
      ASSERT_TRUE(driver_->tapAlertAction(c.answer));
      driver_->settle();
    }
    if (c.atPress) {
      appservices::setNetworkStatusOverride(*c.atPress);
      auto button = playButton(*screen);
      // A press that asks for playing: the first press pauses when the button shows playing.
      if (!button->selected()) {
        ASSERT_TRUE(tapControl(*screen, button));
      }
      ASSERT_TRUE(tapControl(*screen, button));
      driver_->settle();
      EXPECT_EQ(driver_->presented() != nullptr, c.answerAfterPress != nullptr);
      // The press shows playing at once, although nothing plays while the prompt waits.
      EXPECT_FALSE(button->selected());
      EXPECT_FALSE(screen->playStarted());
      if (c.answerAfterPress) {
        ASSERT_TRUE(driver_->tapAlertAction(c.answerAfterPress));
        driver_->settle();
      }
    }
    if (c.started) {
      ASSERT_TRUE(until([&] { return journalCount("media") > 0 && screen->player()->videoStart(); }));
      ASSERT_TRUE(until([&] { return !playButton(*screen)->selected(); }));
    } else {
      driver_->settle();
      EXPECT_FALSE(screen->playStarted());
      EXPECT_EQ(screen->player()->internalPlayer(), nullptr);
      EXPECT_EQ(journalCount("media"), 0u);
    }
    EXPECT_EQ(driver_->presented(), nullptr);
    close(screen);
    screen.reset();
    ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }));
  }
}

// ---- orientation ---------------------------------------------------------------------------------

TEST_F(ScreenTest, TheAttitudeAndADragEachTurnTheDrawnPicture) {
  auto info = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(info);
  const std::string url = coverClipURL();
  ASSERT_FALSE(url.empty());
  auto screen = open(withSegments(*info, {"hd2"}, url, 30), "cover");
  ASSERT_TRUE(until([&] { return screen->player()->videoStart() && softwareView(*screen); }));
  softwareView(*screen)->eaglLayer()->setReadBack(true);

  // Flat on a table (the identity attitude) the back of the device looks straight down; standing
  // upright (a quarter turn about its x axis) it looks at the horizon.
  const platform::Quaternion upright = aboutAxis(M_PI / 2, 1, 0, 0);
  pushAttitude(*screen, upright);
  centreNow(*screen);
  pushAttitude(*screen, upright);
  const platform::GlRgba horizon = centreNow(*screen);
  driver_->snapshot("upright");

  pushAttitude(*screen, {0, 0, 0, 1});
  const auto flat = screen->lastRotationMatrix();
  EXPECT_NEAR(flat[1], -1, 1e-6);
  const platform::GlRgba down = centreNow(*screen);
  EXPECT_GT(distance(horizon, down), 120) << describe(horizon) << " -> " << describe(down);

  // Upright again: the same picture as before.
  pushAttitude(*screen, upright);
  const platform::GlRgba again = centreNow(*screen);
  EXPECT_LT(distance(horizon, again), 60) << describe(horizon) << " vs " << describe(again);

  // Two drags of 280 points to the right turn the view by 560 / 360 radians (about 89 degrees);
  // the next motion update sends it.
  for (int i = 0; i < 2; ++i) driver_->drag({20, 240}, {300, 240}, {.duration = 0.3, .steps = 10, .holdAtEnd = true});
  EXPECT_NEAR(screen->angleX(), 560.0 / 360, 1e-9);
  EXPECT_NEAR(screen->angleY(), 0, 1e-9);
  pushAttitude(*screen, upright);
  const platform::GlRgba turned = centreNow(*screen);
  EXPECT_GT(distance(again, turned), 120) << describe(again) << " -> " << describe(turned);
  driver_->snapshot("dragged");
  close(screen);
}

// The window's device (held upright, ticking at the screen's interval as a phone's sensor does):
// a drag alone turns the next frames, and one arrow step turns the view by 5 degrees, not from
// nowhere; paused as well as playing.
TEST_F(ScreenTest, AHeldDeviceTurnsTheNextFramesOnADragAndByAnArrowsStepPausedAndPlaying) {
  const platform::Quaternion upright = aboutAxis(M_PI / 2, 1, 0, 0);
  auto held = std::make_shared<platform::HeldMotionSource>(upright);
  VideoPlayViewController::setMotionSourceFactory([held] { return held; });
  auto info = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(info);
  const std::string url = coverClipURL();
  ASSERT_FALSE(url.empty());
  auto screen = open(withSegments(*info, {"hd2"}, url, 30), "cover");
  ASSERT_TRUE(until([&] { return screen->player()->videoStart() && softwareView(*screen); }));
  softwareView(*screen)->eaglLayer()->setReadBack(true);
  // A frame drawn after everything sent so far.
  auto frameNow = [&] {
    auto v = softwareView(*screen);
    const uint64_t target = v ? v->eaglLayer()->presentedFrames() + 3 : 0;
    EXPECT_TRUE(v && until([&] { return v->eaglLayer()->presentedFrames() >= target; }));
    return v ? v->eaglLayer()->lastPresentedFrame() : platform::GlImage{};
  };
  auto changed = [](const platform::GlImage& a, const platform::GlImage& b) {
    if (a.width != b.width || a.height != b.height || a.empty()) return 1.0;
    size_t n = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) n += distance(a.at(x, y), b.at(x, y)) > 60 ? 1 : 0;
    return static_cast<double>(n) / (static_cast<double>(a.width) * a.height);
  };
  auto matrixFor = [&](const platform::Quaternion& q) {
    const platform::Attitude a = platform::Attitude::fromQuaternion(q);
    return appplayback::playerRotationMatrix(&a.rotationMatrix, screen->angleX(), screen->angleY());
  };
  auto sent = [&](const std::array<float, 16>& want) {
    const auto m = screen->lastRotationMatrix();
    for (size_t i = 0; i < 16; ++i)
      if (std::abs(m[i] - want[i]) > 1e-5) return false;
    return true;
  };
  // Upright from the start: no key pressed and no sample pushed.
  EXPECT_TRUE(until([&] { return sent(matrixFor(upright)); }));
  double yaw = 0;
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "playing");
    if (paused) {
      ASSERT_TRUE(tapControl(*screen, screen->videoPlayView()->playButton));
      ASSERT_TRUE(playButton(*screen)->selected());
    }
    const platform::GlImage before = frameNow();
    // A drag of 140 points (about 22 degrees), nothing else.
    driver_->drag({90, 300}, {230, 300}, {.duration = 0.3, .steps = 10, .holdAtEnd = true});
    ASSERT_TRUE(until([&] { return sent(matrixFor(held->attitude())); }));
    const platform::GlImage dragged = frameNow();
    EXPECT_GT(changed(before, dragged), 0.2);
    // One arrow step: 5 degrees about the vertical. The picture moves by a part, not all of it.
    yaw += 5 * M_PI / 180;
    const platform::Quaternion z = aboutAxis(yaw, 0, 0, 1);
    const platform::Quaternion turned{z.w * upright.x + z.x * upright.w + z.y * upright.z - z.z * upright.y,
                                      z.w * upright.y - z.x * upright.z + z.y * upright.w + z.z * upright.x,
                                      z.w * upright.z + z.x * upright.y - z.y * upright.x + z.z * upright.w,
                                      z.w * upright.w - z.x * upright.x - z.y * upright.y - z.z * upright.z};
    held->set(turned);
    ASSERT_TRUE(until([&] { return sent(matrixFor(turned)); }));
    const platform::GlImage stepped = frameNow();
    const double part = changed(dragged, stepped);
    EXPECT_GT(part, 0.005);
    EXPECT_LT(part, 0.5);
  }
  close(screen);
}

// The first picture of every play faces the direction the screen started in, the one of every
// picture after it: the attitude came while the play's text was still being written (the engine's
// render thread then has no sphere program yet, and may still be loading the GL driver) or while
// the mobile-data prompt waited (no playback at all yet), and the device stayed still from there.
// The play's text is held until the attitude has been sent, so each start meets that order however
// loaded the machine is. Several plays in one process, each after one that was left turned, with a
// drag still in progress when Escape closed it.
TEST_F(ScreenTest, TheFirstPictureOfEveryPlayFacesTheDirectionTheScreenStartedIn) {
  using NS = appservices::NetworkStatus;
  using Step = DVCoreSoftwarePlayer::SourceStep;
  auto info = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(info);
  const std::string url = coverClipURL();
  ASSERT_FALSE(url.empty());
  const Json clip = withSegments(*info, {"hd2"}, url, 30);
  // Held upright, turned about the vertical by the play's angle.
  const platform::Quaternion upright = aboutAxis(M_PI / 2, 1, 0, 0);
  auto facing = [&](double degrees) { return times(aboutAxis(degrees * M_PI / 180, 0, 0, 1), upright); };
  struct Play {
    const char* what;
    NS network;
    double degrees;
  };
  const Play plays[] = {
      {"Wi-Fi, ahead", NS::ReachableViaWiFi, 0},
      {"mobile data, a quarter turn", NS::ReachableViaWWAN, 90},
      {"Wi-Fi, turned back", NS::ReachableViaWiFi, 200},
      {"mobile data, three quarters", NS::ReachableViaWWAN, 270},
      {"Wi-Fi, a quarter turn again", NS::ReachableViaWiFi, 90},
  };
  std::vector<std::pair<double, platform::GlImage>> seen;  // each direction's picture
  for (const Play& c : plays) {
    SCOPED_TRACE(c.what);
    appservices::setNetworkStatusOverride(c.network);
    playertest::SourceHold hold({Step::Write});
    auto screen = open(clip, "cover");
    const platform::Quaternion start = facing(c.degrees);
    if (c.network == NS::ReachableViaWWAN) {
      ASSERT_TRUE(driver_->presented()) << "no prompt";
      pushAttitude(*screen, start);
      ASSERT_TRUE(driver_->tapAlertAction("继续播放"));
      driver_->settle();
    }
    ASSERT_TRUE(hold.waitHeldAt(Step::Write));
    auto view = softwareView(*screen);
    ASSERT_TRUE(view);
    DVCoreEAGLLayer* layer = view->eaglLayer().get();
    auto first = std::make_shared<FirstLitPicture>();
    layer->setReadBack(true);
    layer->setPresentObserver([layer, first] { first->offer(layer->lastPresentedFrame()); });
    if (c.network == NS::ReachableViaWiFi) pushAttitude(*screen, start);
    hold.release();
    ASSERT_TRUE(until([&] { return !first->get().empty(); })) << "no picture drawn";
    // The same attitude again: whatever became of the first one, the pictures from here on face it.
    pushAttitude(*screen, start);
    const platform::GlImage later = frameNow(*screen);
    layer->setPresentObserver(nullptr);
    EXPECT_LT(changedPart(first->get(), later), 0.01) << "the first picture faced another way than the ones after it";
    for (const auto& [degrees, picture] : seen) {
      if (degrees != c.degrees) {
        EXPECT_GT(changedPart(picture, later), 0.2)
            << "the directions " << degrees << " and " << c.degrees << " look alike";
      }
    }
    seen.emplace_back(c.degrees, later);

    // Left turned, with a finger dragging on the picture when Escape closes the screen.
    driver_->touchDown({60, 300});
    driver_->touchMove({160, 300});
    pushAttitude(*screen, facing(c.degrees + 45));
    EXPECT_TRUE(driver_->app().performEscape());
    driver_->touchMove({260, 300});
    driver_->touchUp({260, 300});
    driver_->settle();
    EXPECT_EQ(driver_->top(), nav_->viewControllers().front());
    screen.reset();
    ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }));
  }
}

// Split view, sphere and gyroscope set through the player reach the software player that draws,
// and a quality change (a new internal player and engine underneath) keeps all three.
TEST_F(ScreenTest, SplitViewSphereAndGyroscopeSurviveAQualityChange) {
  auto info = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(info);
  const std::string url = coverClipURL();
  ASSERT_FALSE(url.empty());
  auto screen = open(withSegments(*info, {"hd2", "mp4"}, url, 30), "cover");
  ASSERT_TRUE(until([&] { return screen->player()->videoStart() && softwareView(*screen); }));
  auto vr = screen->videoPlayView()->vrButton.lock();
  ASSERT_TRUE(vr);
  auto flags = [&] {
    auto internal = screen->player()->internalPlayer();
    auto scheme = internal ? internal->currentPlayer() : nullptr;
    EXPECT_TRUE(scheme);
    if (!scheme) return std::string();
    auto view = softwareView(*screen);
    return std::string(scheme->spheer() ? "sphere" : "flat") + (scheme->gyroscope().value_or(false) ? " gyro" : "") +
           (scheme->spheerSplitSight().value_or(false) ? " split" : "") +
           (view && view->spheer() ? " view-sphere" : "");
  };
  EXPECT_EQ(flags(), "sphere gyro view-sphere");
  ASSERT_TRUE(tapControl(*screen, vr));
  EXPECT_TRUE(vr->selected());
  EXPECT_EQ(flags(), "sphere gyro split view-sphere");

  auto before = screen->player()->internalPlayer();
  screen->player()->setQuality(DVCorePlayerQualityMp4);
  ASSERT_TRUE(until([&] {
    return screen->player()->internalPlayer() != before && !screen->player()->isQualityChanging() &&
           softwareView(*screen) != nullptr;
  }));
  EXPECT_EQ(flags(), "sphere gyro split view-sphere");
  ASSERT_TRUE(tapControl(*screen, vr));
  EXPECT_EQ(flags(), "sphere gyro view-sphere");
  close(screen);
}

TEST_F(ScreenTest, UpdatesWithoutAttitudeKeepTheLastMatrix) {
  auto screen = open(std::nullopt, "none");
  pushAttitude(*screen, aboutAxis(0.4, 0, 0, 1));
  const auto before = screen->lastRotationMatrix();
  EXPECT_NEAR(screen->yaw(), 0.4, 1e-9);
  const uint64_t sent = screen->rotationMatricesSent();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(motion_->push({0, 0, 0, 0}));
  ASSERT_TRUE(motion_->push({NAN, 0, 0, 1}));
  pushAttitude(*screen, aboutAxis(0.4, 0, 0, 1));
  EXPECT_EQ(screen->rotationMatricesSent(), sent + 1);
  EXPECT_EQ(screen->lastRotationMatrix(), before);
  close(screen);
}

// ---- favourite and share -------------------------------------------------------------------------

TEST_F(ScreenTest, AVisitorsFavouriteAndShareOpenTheLoginAndSendNothing) {
  host_->visitor = true;
  host_->user = "1";
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  const auto& video = backend_->catalogue()[0];
  VideosManager::shareManager().writeVideo(Json{{"videoID", video.id}, {"favorCount", 7}, {"isFavorite", 0},
                                                {"sharePic", backend_->pictureBase() + "/cover.png"}});
  backend_->clearJournal();
  auto screen = open(std::nullopt, video.id);
  screen->setSideController(host_);
  auto overlay = screen->videoPlayView();
  ASSERT_TRUE(tapControl(*screen, overlay->favoriteBtn));
  EXPECT_EQ(host_->logins, 1);
  ASSERT_TRUE(tapControl(*screen, overlay->shareBtn));
  EXPECT_EQ(host_->logins, 2);
  driver_->settle();
  // The login as the shell shows it, full screen over the playback screen: the side container's
  // flag is cleared, and the screen comes back when the login goes.
  host_->presenter = nav_;
  const long overlays = platform::ui::liveCount<VideoPlayView>();
  ASSERT_TRUE(tapControl(*screen, overlay->favoriteBtn));
  driver_->settle();
  EXPECT_EQ(driver_->presented(), host_->login);
  EXPECT_EQ(host_->showFlags, std::vector<bool>{false});
  EXPECT_FALSE(driver_->app().idleTimerDisabled());
  nav_->dismissViewController(true);
  driver_->settle();
  EXPECT_EQ(driver_->top(), screen);
  EXPECT_TRUE(driver_->app().idleTimerDisabled());
  EXPECT_TRUE(nav_->navigationBarHidden());
  EXPECT_EQ(platform::ui::liveCount<VideoPlayView>(), overlays);  // the overlay is built once
  EXPECT_FALSE(overlay->favoriteBtn.lock()->selected());
  EXPECT_EQ(ShareTool::shareManager().shareAlertView(), nullptr);
  EXPECT_TRUE(events("PlayerLike").empty());
  close(screen);
  // A visitor's play is logged like anyone's; no favourite or picture request reached the backend.
  for (const auto& e : backend_->journal()) {
    if (e.path != "/playlog/playVideo") ADD_FAILURE() << e.face << " " << e.path;
  }
  ASSERT_TRUE(until([&] { return !requests("/playlog/playVideo").empty(); }));
  const auto logs = requests("/playlog/playVideo");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(param(logs[0], "userID"), "1");
  EXPECT_EQ(param(logs[0], "videoID"), video.id);
}

TEST_F(ScreenTest, ASignedInFavouriteChangesOnlyOnAnAcceptedAnswer) {
  const auto& video = backend_->catalogue()[1];
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  VideosManager::shareManager().writeVideo(Json{{"videoID", video.id}, {"favorCount", 7}, {"isFavorite", 0}});
  auto screen = open(std::nullopt, video.id);
  auto button = screen->videoPlayView()->favoriteBtn.lock();
  EXPECT_FALSE(button->selected());
  auto model = [&] { return VideosManager::shareManager().videoModelForVid(video.id); };
  auto tapAndWait = [&] {
    const int answers = screen->favoriteAnswers();
    ASSERT_TRUE(tapControl(*screen, button));
    ASSERT_TRUE(until([&] { return screen->favoriteAnswers() > answers; }));
    driver_->settle();
  };

  // Refused answers and failures change nothing held.
  struct Refusal {
    const char* what;
    loopback::Fault fault;
    std::vector<std::string> windowHuds, screenHuds;
  };
  loopback::Fault refused;
  refused.body = R"({"msg":"用户不存在","result":{}})";
  loopback::Fault noMsg;
  noMsg.body = R"({"result":{}})";
  loopback::Fault failed;
  failed.status = 500;
  // A refusal says so as a failed request does: the heart and the model stay as they were.
  const Refusal refusals[] = {{"refused", refused, {}, {VideoPlayViewController::kNetworkFailedText}},
                              {"no msg", noMsg, {}, {VideoPlayViewController::kNetworkFailedText}},
                              {"server error", failed, {}, {VideoPlayViewController::kNetworkFailedText}}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    backend_->setFault("/favorite/collectVideo", r.fault);
    tapAndWait();
    EXPECT_FALSE(button->selected());
    EXPECT_EQ(model()->favorCount(), 7);
    EXPECT_EQ(model()->isFavorite(), 0);
    EXPECT_EQ(driver_->hudTexts(), r.windowHuds);
    EXPECT_EQ(driver_->hudTexts(screen->view()), r.screenHuds);
    driver_->advance(2.5);
  }
  backend_->clearFaults();
  backend_->clearJournal();

  tapAndWait();
  EXPECT_EQ(driver_->hudTexts(), std::vector<std::string>{"已加入收藏"});
  EXPECT_TRUE(button->selected());
  EXPECT_EQ(model()->favorCount(), 8);
  EXPECT_EQ(model()->isFavorite(), 1);
  EXPECT_EQ(backend_->favorCount(video.id), 1);
  const auto collect = requests("/favorite/collectVideo");
  ASSERT_EQ(collect.size(), 1u);
  EXPECT_EQ(param(collect[0], "userID"), user_);
  EXPECT_EQ(param(collect[0], "videoID"), video.id);
  driver_->advance(2.5);

  tapAndWait();
  EXPECT_EQ(driver_->hudTexts(), std::vector<std::string>{"已取消收藏"});
  EXPECT_FALSE(button->selected());
  EXPECT_EQ(model()->favorCount(), 7);
  EXPECT_EQ(backend_->favorCount(video.id), 0);
  std::vector<std::string> likes;
  for (const auto& e : events("PlayerLike")) likes.push_back(e.attributes.value("type", ""));
  EXPECT_EQ(likes, (std::vector<std::string>{"like", "like", "like", "like", "unlike"}));
  close(screen);
}

TEST_F(ScreenTest, ShareHandsTheVideoToTheMessagingAppsEvenWithoutItsPicture) {
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto apps = appplayback::SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
  WechatServiceManager::setClient(apps->wechat());
  QQServiceManager::setClient(apps->qq());
  WechatServiceManager::sharedManager().registerApp();
  QQServiceManager::sharedManager().registerApp();
  driver_->app().setOpenUrlHandler([](const std::string& url) {
    return WechatServiceManager::sharedManager().handleOpenURL(url) ||
           QQServiceManager::sharedManager().handleOpenURL(url);
  });
  const auto& video = backend_->catalogue()[0];
  struct Case {
    const char* what;
    std::string picture;
    bool thumb;  // the picture arrived
  };
  const Case cases[] = {{"picture", backend_->pictureBase() + "/cover/" + video.id + ".jpg", true},
                        {"404 picture", backend_->pictureBase() + "/missing-" + std::to_string(getpid()) + ".png", false}};
  auto screen = open(std::nullopt, video.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VideosManager::shareManager().writeVideo(Json{{"videoID", video.id},
                                                  {"shareUrl", "http://127.0.0.1:9/share/" + video.id},
                                                  {"videoTitle", "标题"},
                                                  {"intro", "简介"},
                                                  {"sharePic", c.picture}});
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
    ASSERT_TRUE(tapControl(*screen, screen->videoPlayView()->shareBtn));
    ASSERT_TRUE(until([&] { return ShareTool::shareManager().shareAlertView() != nullptr; }));
    driver_->settle();
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
    const size_t before = apps->requests().size();
    ASSERT_TRUE(driver_->tap(ShareTool::shareManager().shareAlertView()->wxFriendButton.lock()));
    driver_->settle();
    ASSERT_EQ(apps->requests().size(), before + 1);
    const auto& sent = apps->requests().back();
    EXPECT_EQ(sent.kind, "send");
    EXPECT_EQ(sent.url, "http://127.0.0.1:9/share/" + video.id);
    EXPECT_EQ(sent.title, "标题");
    EXPECT_EQ(sent.description, "简介");
    bool fetched = false;
    for (const auto& e : backend_->journal())
      fetched = fetched || (e.face == "picture" && c.picture.find(e.path) != std::string::npos &&
                            e.status == (c.thumb ? 200 : 404));
    EXPECT_TRUE(fetched);
    // The picture scaled to 120 x 120, or, when it did not come, an empty picture of that size.
    ASSERT_FALSE(sent.thumb.empty());
    auto thumb = platform::ui::Image::decode(std::vector<uint8_t>(sent.thumb.begin(), sent.thumb.end()));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), 120);
    EXPECT_EQ(thumb->height(), 120);
    if (!c.thumb) {
      EXPECT_EQ(thumb->rgbaAt(60, 60).a, 0) << "empty, not a picture";
    }
    ASSERT_TRUE(until([&] { return !events("PlayerWechatShare").empty(); }));
    Analytics::shared().clear();
    driver_->advance(2.5);
    driver_->settle();
  }
  close(screen);
  WechatServiceManager::setClient(nullptr);
  QQServiceManager::setClient(nullptr);
}

// ---- bad input and stops ------------------------------------------------------------------------

TEST_F(ScreenTest, BadPlayAnswersLeaveAUsableScreen) {
  auto base = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(base);
  struct Case {
    const char* what;
    std::optional<Json> info;
    size_t segments;  // what the item gives the player for the screen's quality
  };
  Json notPlay = *base;
  notPlay["status"] = "failed";
  Json empty = *base;
  empty["results"] = Json{{"hd2", Json::array()}};
  const Case cases[] = {
      {"undecodable", std::nullopt, 0},
      {"not a play answer", notPlay, 0},
      {"no segments", empty, 0},
      {"file address", withSegments(*base, {"hd2"}, "file:///etc/passwd?x=1", 4), 0},
      {"ftp address", withSegments(*base, {"mp4"}, "ftp://127.0.0.1/a.mp4?x=1", 4), 0},
      {"duration 0", withSegments(*base, {"hd2"}, coverClipURL(), 0), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto screen = open(c.info, "bad");
    EXPECT_TRUE(screen->playStarted());
    const auto segments = screen->playItem()->videoURLsWithQuality(VideoPlayViewController::kPlayQuality);
    EXPECT_EQ(segments ? segments->size() : 0u, c.segments);
    // Still answers its buttons: pause, play, split view, then close.
    auto overlay = screen->videoPlayView();
    ASSERT_TRUE(tapControl(*screen, overlay->playButton));
    ASSERT_TRUE(tapControl(*screen, overlay->playButton));
    ASSERT_TRUE(tapControl(*screen, overlay->vrButton));
    EXPECT_TRUE(overlay->vrButton.lock()->selected());
    EXPECT_EQ(events("PlayerCardboardSwitch").size(), 1u);
    Analytics::shared().clear();
    close(screen);
    screen.reset();
    ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }));
  }
}

TEST_F(ScreenTest, AStopCodeMidPlayLeavesTheScreenOpen) {
  const auto& video = backend_->catalogue()[0];
  auto info = videoInfoFor(video.id);
  ASSERT_TRUE(info);
  auto screen = open(info, video.id);
  // The catalogue's videos are 12 seconds long: the end arrives as a stop code.
  ASSERT_TRUE(until([&] { return screen->lastStopCode().has_value(); }, 120));
  EXPECT_EQ(*screen->lastStopCode(), 100u);
  EXPECT_EQ(driver_->top(), screen);
  EXPECT_TRUE(screen->videoPlayView()->titleLabel.lock()->text() == (*info)["title"]);
  // Media that is not there (another video, so nothing of it is cached): the stop code shows, the
  // screen stays.
  loopback::Fault gone;
  gone.status = 404;
  backend_->setFault("/fileid/*", gone);
  const auto& other = backend_->catalogue()[2];
  auto otherInfo = videoInfoFor(other.id);
  ASSERT_TRUE(otherInfo);
  auto second = open(otherInfo, other.id);
  ASSERT_TRUE(until([&] { return second->lastStopCode().has_value(); }, 120));
  EXPECT_NE(*second->lastStopCode(), 100u);
  EXPECT_EQ(driver_->top(), second);
  close(second);
  close(screen);
}

// A busy machine lets a person's second tap on the close button arrive while the screen still
// slides away: the list it came from stays, not the empty screen beneath the list.
TEST_F(ScreenTest, ATapWhileTheScreenSlidesAwayLeavesTheScreenItCameFrom) {
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto list = platform::ui::make<platform::ui::ViewController>();
  nav_->pushViewController(list, false);
  driver_->settle();
  auto screen = open(std::nullopt, "two closes");
  auto overlay = screen->videoPlayView();
  ASSERT_TRUE(overlay);
  auto back = overlay->backButon.lock();
  ASSERT_TRUE(back);
  if (back->hidden()) {
    ASSERT_TRUE(driver_->tapAt({160, 240}));
  }
  ASSERT_FALSE(back->hidden());
  const auto frame = back->convertRect(back->bounds(), nullptr);
  const Point at{frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2};
  for (int tap = 0; tap < 2; ++tap) {  // neither lets the slide end: no time passes between them
    driver_->touchDown(at);
    driver_->touchUp(at);
  }
  driver_->settle();
  EXPECT_EQ(driver_->top(), list);
  EXPECT_EQ(nav_->viewControllers().size(), 2u);
}

// Escape closes the screen as its close button does: the whole seconds played reported, the player
// stopped, the screen popped and let go, the screen under it shown again.
TEST_F(ScreenTest, EscapeClosesTheScreenAsItsCloseButtonDoes) {
  auto info = videoInfoFor(backend_->catalogue()[0].id);
  ASSERT_TRUE(info);
  const std::string url = coverClipURL();
  ASSERT_FALSE(url.empty());
  for (const std::string how : {"close button", "Escape"}) {
    SCOPED_TRACE(how);
    Analytics::shared().clear();
    auto list = platform::ui::make<platform::ui::ViewController>();
    nav_->pushViewController(list, false);
    driver_->settle();
    auto screen = open(withSegments(*info, {"hd2"}, url, 30), "cover");
    ASSERT_TRUE(until([&] { return screen->player()->videoStart() && frames(*screen) > 0; }));
    ASSERT_TRUE(tapControl(*screen, screen->videoPlayView()->playButton));  // paused
    screen->player()->seekToTime(7.6);
    std::shared_ptr<DVCorePlayer> player = screen->player();
    std::weak_ptr<VideoPlayViewController> weak = screen;
    if (how == "Escape") {
      EXPECT_TRUE(driver_->app().performEscape());
    } else {
      ASSERT_TRUE(tapControl(*screen, screen->videoPlayView()->backButon));
    }
    driver_->settle();
    EXPECT_EQ(driver_->top(), list);
    EXPECT_EQ(nav_->viewControllers().size(), 2u);
    EXPECT_FALSE(player->videoStart());
    const auto played = events("VideoPlayTime");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].attributes, (Json{{"play", "time_elapse"}}));
    EXPECT_EQ(played[0].counter, 7);
    screen.reset();
    player.reset();
    EXPECT_TRUE(until([&] { return weak.expired(); }));
    nav_->popToRootViewController(false);
    driver_->settle();
  }
}

// Escape takes nothing from under the screen: a second one while the screen slides away leaves
// the screen it came from, and with the mobile-data prompt over the screen (no cancel of its own
// for Escape to take) it closes neither.
TEST_F(ScreenTest, EscapeWhileTheScreenSlidesAwayOrUnderThePromptClosesNothingElse) {
  auto list = platform::ui::make<platform::ui::ViewController>();
  nav_->pushViewController(list, false);
  driver_->settle();
  {
    SCOPED_TRACE("two Escapes");
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
    auto screen = open(std::nullopt, "two escapes");
    EXPECT_TRUE(driver_->app().performEscape());
    EXPECT_TRUE(driver_->app().performEscape());  // no time passes: the slide is still on
    driver_->settle();
    EXPECT_FALSE(driver_->app().performEscape()) << "Escape taken on the list";
    EXPECT_EQ(driver_->top(), list);
    EXPECT_EQ(nav_->viewControllers().size(), 2u);
  }
  {
    SCOPED_TRACE("the prompt");
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWWAN);
    auto screen = open(std::nullopt, "prompt");
    ASSERT_TRUE(driver_->presented());
    EXPECT_FALSE(driver_->app().performEscape());
    driver_->settle();
    EXPECT_EQ(nav_->topViewController(), screen);
    EXPECT_TRUE(driver_->presented());
    ASSERT_TRUE(driver_->tapAlertAction("取消"));
    driver_->settle();
    EXPECT_TRUE(driver_->app().performEscape());
    driver_->settle();
    EXPECT_EQ(driver_->top(), list);
  }
}

TEST_F(ScreenTest, LoadingReportsFromTheEngineThreadKeepTheirOrder) {
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto screen = open(std::nullopt, "order");
  for (const bool endLast : {false, true}) {
    std::thread engine([&] {
      for (int i = 0; i < 50; ++i) {
        screen->corePlayerBeginLoading(*screen->player(), 1);
        if (i < 49 || endLast) screen->corePlayerEndLoading(*screen->player());
      }
    });
    engine.join();
    ASSERT_TRUE(until([] { return platform::main_queue_size() == 0; }));
    driver_->settle();
    EXPECT_EQ(ring(*screen) == nullptr, endLast);
  }
  close(screen);
}

// A loading the player never ended (its end lost to a race with the stop) shows the ring, but the
// taps, the hide and the close button answer as without it.
TEST_F(ScreenTest, ALoadingLeftOpenStopsNeitherTheTapsNorTheHideNorTheClose) {
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto screen = open(std::nullopt, "open loading");
  auto overlay = screen->videoPlayView();
  ASSERT_TRUE(overlay);
  std::thread engine([&] { screen->corePlayerBeginLoading(*screen->player(), 1); });
  engine.join();
  ASSERT_TRUE(until([&] { return ring(*screen) != nullptr; }));
  auto back = overlay->backButon.lock();
  // Taps away from the bars and from the play button and the ring in the middle.
  driver_->advance(VideoPlayView::kAutoHideDelay + 1);
  driver_->settle();
  EXPECT_TRUE(back->hidden()) << "overlay state " << overlay->state();
  ASSERT_TRUE(driver_->tapAt({160, 150}));
  driver_->settle();
  EXPECT_FALSE(back->hidden()) << "overlay state " << overlay->state();
  ASSERT_TRUE(driver_->tapAt({160, 150}));
  driver_->settle();
  EXPECT_TRUE(back->hidden()) << "overlay state " << overlay->state();
  ASSERT_TRUE(driver_->tapAt({160, 150}));
  driver_->settle();
  EXPECT_FALSE(back->hidden()) << "overlay state " << overlay->state();
  driver_->advance(VideoPlayView::kAutoHideDelay + 0.5);
  driver_->settle();
  EXPECT_TRUE(back->hidden()) << "overlay state " << overlay->state();
  std::weak_ptr<VideoPlayViewController> weak = screen;
  close(screen);
  EXPECT_NE(driver_->top(), screen);
  screen.reset();
  overlay.reset();
  back.reset();
  ASSERT_TRUE(until([&] { return weak.expired(); }));
}

TEST_F(ScreenTest, TimeReportsBeforeTheDurationIsKnownLeaveTheSeekBarAlone) {
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto screen = open(std::nullopt, "time");
  auto slider = screen->videoPlayView()->videoSlider.lock();
  auto width = [](const std::weak_ptr<platform::ui::View>& v) { return v.lock()->frame().size.width; };
  slider->layoutIfNeeded();
  const double played = width(slider->playedSlider), buffered = width(slider->bufferSlider);
  std::thread engine([&] {
    screen->corePlayerUpdateVideoLoadedTime(*screen->player(), 3);
    screen->corePlayerUpdateVideoCurrentTime(*screen->player(), 2);
  });
  engine.join();
  ASSERT_TRUE(until([&] { return screen->playerCallbacksHandled() >= 2; }));
  slider->layoutIfNeeded();
  EXPECT_EQ(width(slider->playedSlider), played);
  EXPECT_EQ(width(slider->bufferSlider), buffered);
  EXPECT_EQ(screen->videoPlayView()->progressLabel.lock()->text(), "00:02/00:00");
  close(screen);
}

// ---- the end of a video --------------------------------------------------------------------------

// The end arrives while a finger drags the picture (released, or cancelled as the window cancels a
// touch when it loses the focus), holds the seek bar's thumb at its right end, drags from the left
// edge (the back swipe, let go short of a pop) or rests where it will lift as a tap, the device
// turning all the while: afterwards a tap shows the controls, they hide five seconds later, and the
// close button closes the screen.
TEST_F(ScreenTest, AfterTheEndUnderADragAndTurnsTheScreenStillAnswers) {
  const platform::Quaternion upright = aboutAxis(M_PI / 2, 1, 0, 0);
  auto held = std::make_shared<platform::HeldMotionSource>(upright);
  VideoPlayViewController::setMotionSourceFactory([held] { return held; });
  const auto& video = backend_->catalogue()[0];
  auto info = videoInfoFor(video.id);
  ASSERT_TRUE(info);
  enum class Hold { PictureReleased, PictureCancelled, ThumbReleased, EdgeSwipeReleased, TapAcross };
  for (const Hold hold :
       {Hold::PictureReleased, Hold::PictureCancelled, Hold::ThumbReleased, Hold::EdgeSwipeReleased, Hold::TapAcross}) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(hold)));
    auto screen = open(info, video.id);
    ASSERT_TRUE(until([&] { return screen->player()->videoStart() && frames(*screen) > 0; }, 60));
    auto overlay = screen->videoPlayView();
    ASSERT_TRUE(overlay);
    // Near the end.
    screen->player()->seekToTime(screen->player()->duration() - 2);
    double yaw = 0;
    auto turn = [&] {
      yaw += 0.02;
      held->set(aboutAxis(yaw, 0, 0, 1));
    };
    Point at{100, 200};
    if (hold == Hold::ThumbReleased) {
      if (overlay->state() == OverlayStatePlayingHidden) {
        ASSERT_TRUE(driver_->tapAt({160, 240}));
      }
      driver_->settle();
      auto slider = overlay->videoSlider.lock();
      auto thumb = slider->sliderThumb.lock();
      at = thumb->convertPoint(thumb->bounds().center(), nullptr);
      driver_->touchDown(at);
      at.x += slider->bounds().width();
      driver_->touchMove(at);  // the thumb stops at the right end: a seek to the end on release
    } else {
      if (hold == Hold::EdgeSwipeReleased) at = {2, 200};
      driver_->touchDown(at);
    }
    // Held (and moved, for the picture and the edge) until the playback ends.
    for (int i = 0; !screen->lastStopCode() && i < 6000; ++i) {
      if (hold == Hold::PictureReleased || hold == Hold::PictureCancelled)
        driver_->touchMove({100 + (i % 40) * 3.0, 200});
      if (hold == Hold::EdgeSwipeReleased) driver_->touchMove({at.x + (i % 40) * 3.0, 200});
      turn();
      driver_->advance(0.02);
      platform::run_main_until([] { return false; }, 10);
    }
    ASSERT_TRUE(screen->lastStopCode());
    turn();
    if (hold == Hold::EdgeSwipeReleased) {
      // Back where it started and let go: the screen slides back, nothing is popped.
      driver_->touchMove(at);
      driver_->advance(0.02);
    }
    if (hold == Hold::PictureCancelled) {
      driver_->touchCancel();
    } else {
      driver_->touchUp(at);
    }
    ASSERT_TRUE(until([&] { return !screen->player()->internalPlayer(); }, 30));
    driver_->settle();
    EXPECT_FALSE(driver_->app().touchesActive());

    auto back = overlay->backButon.lock();
    driver_->advance(VideoPlayView::kAutoHideDelay + 1);
    driver_->settle();
    EXPECT_TRUE(back->hidden());
    ASSERT_TRUE(driver_->tapAt({160, 240}));
    driver_->settle();
    EXPECT_FALSE(back->hidden());
    driver_->advance(VideoPlayView::kAutoHideDelay + 0.5);
    driver_->settle();
    EXPECT_TRUE(back->hidden()) << "overlay state " << overlay->state();
    ASSERT_TRUE(driver_->tapAt({160, 240}));
    driver_->settle();
    std::weak_ptr<VideoPlayViewController> weak = screen;
    ASSERT_TRUE(driver_->tap(back));
    driver_->settle();
    EXPECT_NE(driver_->top(), screen);
    screen.reset();
    overlay.reset();
    back.reset();
    ASSERT_TRUE(until([&] { return weak.expired(); }));
  }
}

// ---- threads left after plays ---------------------------------------------------------------------

namespace {

// This process's threads, counted by name (/proc/self/task/<id>/comm); a thread that ends while it
// is read is left out.
std::map<std::string, int> threadsByName() {
  std::map<std::string, int> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) ++out[name];
  }
  closedir(d);
  return out;
}

std::string describe(const std::map<std::string, int>& threads) {
  std::string text;
  for (const auto& [name, n] : threads) text += "\n  " + std::to_string(n) + " x \"" + name + "\"";
  return text;
}

// The names the threads of one play carry: the engine's (and the libraries' threads they start,
// which take their starter's name) and the playback screen's motion.
bool aPlaysThread(const std::string& name) {
  for (const char* prefix : {"msgThread", "render", "audioqueue", "uparser", "audio decoder", "video decoder",
                             "quvix prepare", "ScreenShoter", "play-motion", "motion-source"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

// Ten plays, each to its end and closed: at rest after the tenth the process has the threads it had
// at rest after the second, nothing of a play that ended keeps a thread, and every thread but the
// main one carries a name of its own (the backend's request workers and the queues' threads too),
// so that a look at the threads tells whose each one is.
TEST_F(ScreenTest, TenPlaysLeaveTheThreadsAtRestThatTwoLeft) {
  const auto& video = backend_->catalogue()[0];
  auto info = videoInfoFor(video.id);
  ASSERT_TRUE(info);
  std::string processName;
  std::getline(std::ifstream("/proc/self/comm"), processName);
  auto noPlaysThread = [] {
    for (const auto& [name, n] : threadsByName())
      if (aPlaysThread(name)) return false;
    return true;
  };
  std::map<std::string, int> afterTwo;
  for (int play = 1; play <= 10; ++play) {
    SCOPED_TRACE("play " + std::to_string(play));
    auto screen = open(info, video.id);
    ASSERT_TRUE(until([&] { return screen->player()->videoStart() && frames(*screen) > 0; }, 60));
    // Near the end, which then comes as the stop code of a finished play.
    screen->player()->seekToTime(screen->player()->duration() - 1);
    ASSERT_TRUE(until([&] { return screen->lastStopCode().has_value(); }, 120));
    EXPECT_EQ(*screen->lastStopCode(), 100u);
    ASSERT_TRUE(until([&] { return !screen->player()->internalPlayer(); }, 30));
    std::weak_ptr<VideoPlayViewController> weak = screen;
    close(screen);
    EXPECT_NE(driver_->top(), screen);
    screen.reset();
    ASSERT_TRUE(until([&] { return weak.expired(); }, 30));
    // Ending threads leave the task list a little after they are joined.
    EXPECT_TRUE(until(noPlaysThread, 30)) << "threads of an ended play:" << describe(threadsByName());
    if (play == 2) afterTwo = threadsByName();
  }
  until([&] { return threadsByName() == afterTwo; }, 30);
  const auto afterTen = threadsByName();
  EXPECT_EQ(afterTen, afterTwo) << "after the second play:" << describe(afterTwo)
                                << "\nafter the tenth:" << describe(afterTen);
#if defined(__SANITIZE_THREAD__)
  const int runtimeThreads = 1;  // ThreadSanitizer's background thread, which carries the process's name
#else
  const int runtimeThreads = 0;
#endif
  EXPECT_EQ(afterTen.count(processName) ? afterTen.at(processName) : 0, 1 + runtimeThreads)
      << "threads under the process's own name (only the main thread's should be):" << describe(afterTen);
}
