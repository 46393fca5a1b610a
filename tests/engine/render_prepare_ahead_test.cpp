// The render thread's preparation before any pipeline is connected: while the item still opens, it
// asks its owner's view for the surface (code 6) and makes and warms up what drawing needs, a step a
// turn, so that the first picture does not wait for it. Nothing is presented meanwhile; a view that
// cannot set its surface up at once is asked again; a thread stopped in the middle of the
// preparation ends after the step in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {
namespace render_prepare_ahead_test {

constexpr int kW = 256;
constexpr int kH = 128;
constexpr const char* kProgramMade = "[EGL]:Create new panoramic program !";

// The lines the program logs, kept while the test runs; `onLine` runs on the logging thread.
class LogLines {
 public:
  LogLines() {
    platform::set_log_sink([this](std::string_view line) {
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
        hook = onLine_;
      }
      if (hook) hook(line);
    });
  }
  ~LogLines() { platform::set_log_sink({}); }
  void onLine(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onLine_ = std::move(hook);
  }
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> onLine_;
};

struct ModeCase {
  const char* name;
  int mode;
  int programsMade;  // panoramic programs the preparation makes
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class RenderPrepareAhead : public ::testing::TestWithParam<ModeCase> {};

// Before any pipeline: the view's surface is set up and the drawing prepared, nothing presented. The
// first picture of the pipeline connected then is drawn with what was prepared (no program made
// again) and shows the media.
TEST_P(RenderPrepareAhead, TheDrawingIsPreparedBeforeAnyPipelineAndUsedByTheFirstPicture) {
  LogLines log;
  Rig rig(kW, kH, GetParam().mode, false);
  ASSERT_TRUE(waitUntil([&] { return rig.render->drawingPrepared(); }, 60000)) << "not prepared ahead";
  EXPECT_GE(rig.view->count(QUVIX_VIDEO_INFO_PREPARE), 1);
  EXPECT_NE(rig.view->layer(), nullptr);
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_SETUP), 0);
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_PRESENT), 0);
  EXPECT_EQ(log.count(kProgramMade), GetParam().programsMade);
  // Prepared, the thread no longer asks.
  const int asked = rig.view->count(QUVIX_VIDEO_INFO_PREPARE);
  const int64_t turns = rig.view->count(QUVIX_VIDEO_INFO_DRAW);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-bars-4s.mp4", colourBarsArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(1));
  EXPECT_GT(rig.view->count(QUVIX_VIDEO_INFO_DRAW), turns);
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_PREPARE), asked);
  EXPECT_EQ(log.count(kProgramMade), GetParam().programsMade);
  const platform::GlImage first = rig.presented();
  ASSERT_FALSE(first.empty());
  if (GetParam().mode == URENDER_MODE_NORMAL) {
    // The flat picture fills the drawable: red above, blue below.
    EXPECT_LE(channelDistance(first.at(kW * 3 / 4, kH / 4), kRed), 40);
    EXPECT_LE(channelDistance(first.at(kW * 3 / 4, kH * 3 / 4), kBlue), 40);
  }
  rig.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Modes, RenderPrepareAhead,
                         ::testing::Values(ModeCase{"Normal", URENDER_MODE_NORMAL, 0},
                                           ModeCase{"Panoramic", URENDER_MODE_PANORAMIC, 1}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A view without a frame (or inactive) does not set its surface up when asked ahead, and is not
// waited for: the thread asks again at later turns and prepares once the view can.
TEST(RenderPrepareAheadView, AViewThatCannotSetUpNowIsAskedAgainAndNotWaitedFor) {
  TestOwner owner;
  URenderHeadlessView view(kW, kH);
  view.setHasFrame(false);
  owner.view = &view;
  URenderByEgl render("render", &owner, URENDER_MODE_PANORAMIC);
  render.start();
  ASSERT_TRUE(view.waitForCount(QUVIX_VIDEO_INFO_PREPARE, 3, 60000));
  EXPECT_EQ(view.layer(), nullptr);
  EXPECT_FALSE(render.drawingPrepared());
  view.setHasFrame(true);
  ASSERT_TRUE(waitUntil([&] { return render.drawingPrepared(); }, 60000));
  EXPECT_NE(view.layer(), nullptr);
  EXPECT_EQ(view.count(QUVIX_VIDEO_INFO_PRESENT), 0);
}

// Stopped while its preparation is half done (the program made, not warmed up), the thread ends
// after that step: its owner, releasing the player, does not wait for the rest.
TEST(RenderPrepareAheadView, AThreadStoppedWhilePreparingEndsAfterTheStepInProgress) {
  LogLines log;
  TestOwner owner;
  URenderHeadlessView view(kW, kH);
  owner.view = &view;
  URenderByEgl render("render", &owner, URENDER_MODE_PANORAMIC);
  std::atomic<bool> stopped{false};
  log.onLine([&](std::string_view line) {
    if (line.find(kProgramMade) != std::string_view::npos && !stopped.exchange(true)) render.stop();
  });
  render.start();
  ASSERT_TRUE(waitUntil([&] { return render.ended(); }, 60000));
  log.onLine({});
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(render.drawingPrepared()) << "the warm-up ran after the stop";
}

}  // namespace render_prepare_ahead_test
}  // namespace
