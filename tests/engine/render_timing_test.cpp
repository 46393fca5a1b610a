// Audio/video timing through both output threads and a real pipeline: frames are drawn in
// presentation order, each when the pipeline's audio clock says it is due.
#include <gtest/gtest.h>

#include <algorithm>

#include "render_test_support.h"

using namespace rendertest;

namespace {

// The pipeline shows a frame once it is at most 100 ms ahead of its audio clock (the time of the
// last PCM frame handed to the audio thread). A frame must not be drawn earlier than that, and not
// later than one frame interval behind the clock.
constexpr double kLeadMs = 100;
constexpr double kFrameIntervalMs = 40;  // 25 frames per second

TEST(RenderTiming, FramesAreDrawnInOrderWhenTheAudioClockMakesThemDue) {
  Rig rig(256, 128, URENDER_MODE_NORMAL);
  struct Drawn {
    double frameMs;
    double audioMs;
  };
  std::mutex mutex;
  std::vector<Drawn> drawn;
  rig.view->setPresentHook([&](platform::GlLayer&) {
    URenderByEgl* r = rig.current.load();
    Drawn d{r ? r->lastFrameTimeMs() : -1, rig.audio->lastTakenMs()};
    std::lock_guard<std::mutex> lock(mutex);
    drawn.push_back(d);
  });
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-4s.mp4", testPatternArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(p.log->waitFor(MEDIA_INFO_COMPLETED, 60000));
  ASSERT_TRUE(waitUntil([&] { return rig.render->lastFrameTimeMs() >= 3900; }, 30000));
  rig.disconnect();

  std::vector<Drawn> got;
  {
    std::lock_guard<std::mutex> lock(mutex);
    got = drawn;
  }
  ASSERT_GE(got.size(), 50u) << "most of the 100 frames are drawn";
  for (size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i].frameMs, got[i - 1].frameMs) << "frame " << i;
  std::vector<double> leads;
  for (const auto& d : got) {
    if (d.audioMs < 0) continue;  // before the first sound: paced by the frame rate
    const double lead = d.frameMs - d.audioMs;
    EXPECT_LE(lead, kLeadMs + kFrameIntervalMs) << "frame at " << d.frameMs << " drawn early";
    leads.push_back(lead);
  }
  ASSERT_GE(leads.size(), 40u);
  std::sort(leads.begin(), leads.end());
  const double median = leads[leads.size() / 2];
  EXPECT_GE(median, -kFrameIntervalMs);
  EXPECT_LE(median, kLeadMs + kFrameIntervalMs);
  // On a loaded machine a few frames may come late; most come within the window.
  const auto inWindow = std::count_if(leads.begin(), leads.end(), [](double l) { return l >= -kFrameIntervalMs; });
  EXPECT_GE(inWindow * 10, static_cast<long>(leads.size()) * 8);
}

}  // namespace
