// Nothing is left behind across connections, disconnections and sphere toggles: every GL object the
// render threads made is deleted (checked by name on the view's context once the threads ended),
// and every PCM frame went back to the pipeline.
#include <gtest/gtest.h>

#include "gl_live_objects.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {

using gltest::countLive;
using gltest::LiveObjects;

TEST(RenderResources, ConnectDisconnectAndSphereTogglesLeaveNoGlObjectsOrFramesBehind) {
  Rig rig(128, 64, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  // A minute of pictures: the steps below wait for presents, so the play must outlast them on a
  // loaded machine (six seconds ran out under ThreadSanitizer, and with no new picture nothing more
  // is presented).
  ASSERT_TRUE(p.open("render-pattern-60s.mp4", testPatternArgs(60), 60, rig.view.get()));
  const int modes[] = {URENDER_MODE_PANORAMIC, URENDER_MODE_NORMAL, URENDER_MODE_PANORAMIC, URENDER_MODE_NORMAL};
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(3));
  for (int mode : modes) {
    SCOPED_TRACE(mode);
    rig.disconnect();
    EXPECT_EQ(rig.audio->framesHeld(), 0);
    rig.connect(p.q.get());
    ASSERT_TRUE(rig.waitPresents(2));
    rig.toggleSphere(mode);
    ASSERT_TRUE(rig.waitPresents(2));
    EXPECT_EQ(rig.view->failedSetups(), 0);
  }
  rig.disconnect();
  EXPECT_EQ(rig.audio->framesHeld(), 0);
  rig.dropRender();  // the last thread deletes its objects and lets the context go

  platform::GlLayer* layer = rig.view->layer();
  ASSERT_NE(layer, nullptr);
  ASSERT_TRUE(layer->makeCurrent()) << "a render thread kept the context";
  LiveObjects live = countLive();
  const LiveObjects own = gltest::layerOwnObjects();
  layer->releaseCurrent();
  // Only the layer's own drawable is left.
  EXPECT_EQ(live, own);
}

}  // namespace
