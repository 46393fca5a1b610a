// Audio/video timing through both output threads and a real pipeline: frames are drawn in
// presentation order, each when the pipeline's audio clock says it is due.
#include <gtest/gtest.h>

#include <algorithm>

#include "render_test_support.h"

using namespace rendertest;

namespace {

// Which frames are drawn, and how far each is ahead of the audio clock when it is drawn, depends on
// how the threads are scheduled (a loaded machine draws fewer and later): those figures are measured
// by bench_render ("A/V lead"). What holds on any machine is checked here: frames go to the screen
// in presentation order, each at most once, up to the last frame of the file.
TEST(RenderTiming, FramesAreDrawnInOrderWhenTheAudioClockMakesThemDue) {
  Rig rig(256, 128, URENDER_MODE_NORMAL);
  std::mutex mutex;
  std::vector<double> drawn;
  rig.view->setPresentHook([&](platform::GlLayer&) {
    URenderByEgl* r = rig.current.load();
    const double frameMs = r ? r->lastFrameTimeMs() : -1;
    std::lock_guard<std::mutex> lock(mutex);
    drawn.push_back(frameMs);
  });
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-4s.mp4", testPatternArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(p.log->waitFor(MEDIA_INFO_COMPLETED, 60000));
  ASSERT_TRUE(waitUntil([&] { return rig.render->lastFrameTimeMs() >= 3900; }, 30000));
  EXPECT_GT(rig.audio->lastTakenMs(), 0) << "the sound played: the audio clock paced the pictures";
  rig.disconnect();

  std::vector<double> got;
  {
    std::lock_guard<std::mutex> lock(mutex);
    got = drawn;
  }
  ASSERT_GE(got.size(), 2u);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i], got[i - 1]) << "frame " << i;
  EXPECT_GE(got.back(), 3900);
  EXPECT_LE(got.size(), 100u) << "no frame twice";
}

}  // namespace
