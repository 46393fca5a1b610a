// Nothing is left behind across connections, disconnections and sphere toggles: every GL object the
// render threads made is deleted (checked by name on the view's context once the threads ended),
// and every PCM frame went back to the pipeline.
#include <gtest/gtest.h>

#include "render_test_support.h"

using namespace rendertest;

namespace {

struct LiveObjects {
  int textures = 0, buffers = 0, framebuffers = 0, renderbuffers = 0, programs = 0, shaders = 0;
  bool operator==(const LiveObjects&) const = default;
};

// GL names are handed out from 1 upwards; a name that is still an object is alive.
LiveObjects countLive() {
  LiveObjects n;
  for (GLuint name = 1; name < 4096; ++name) {
    n.textures += glIsTexture(name);
    n.buffers += glIsBuffer(name);
    n.framebuffers += glIsFramebuffer(name);
    n.renderbuffers += glIsRenderbuffer(name);
    n.programs += glIsProgram(name);
    n.shaders += glIsShader(name);
  }
  return n;
}

std::ostream& operator<<(std::ostream& os, const LiveObjects& n) {
  return os << "textures " << n.textures << ", buffers " << n.buffers << ", framebuffers " << n.framebuffers
            << ", renderbuffers " << n.renderbuffers << ", programs " << n.programs << ", shaders " << n.shaders;
}

TEST(RenderResources, ConnectDisconnectAndSphereTogglesLeaveNoGlObjectsOrFramesBehind) {
  Rig rig(128, 64, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-6s.mp4", testPatternArgs(6), 6, rig.view.get()));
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
  layer->releaseCurrent();
  // Only the layer's own drawable is left: two framebuffers and their two renderbuffers.
  EXPECT_EQ(live, (LiveObjects{0, 0, 2, 2, 0, 0}));
}

}  // namespace
