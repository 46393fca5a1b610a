// A turn of the sphere (attitude, drag, pinch) is drawn at once on the picture already shown, while
// the playing pipeline has no new frame due: after its first two frames the clip has a gap, so a
// present in that gap can only be a redraw of the frame taken last.
//
// The gap holds only against a sound that plays: until the output has taken its first sound the
// pictures are paced by their frame rate alone, and the frame after the gap is due one frame
// duration after the second. On a loaded machine the sound output may start that late, so the
// render thread is held when it takes the second picture until the sound has begun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "render_test_support.h"

using namespace rendertest;

namespace {

constexpr int kBurst = 2;  // frames before the gap

// A test pattern at one frame a second that keeps only its first two frames and the one at 30 s,
// with sound under it. A frame that far ahead of a playing sound is held for ten frame durations
// after the last one taken, so for ten seconds after the second frame none is due.
std::string gappedPatternArgs() {
  return "-f lavfi -i testsrc2=size=256x128:rate=1:duration=40"
         " -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=41"
         " -vf 'select=lt(n\\,2)+eq(n\\,30)'"
         " -fps_mode passthrough -c:v libx264 -g 1 -pix_fmt yuv420p -c:a aac -ac 2";
}

struct TurnCase {
  const char* what;
  std::function<void(URenderByEgl&)> turn;
};

TEST(RenderTurn, ATurnIsDrawnOnTheShownPictureBeforeTheNextFrame) {
  const float quarterTurn[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const TurnCase cases[] = {
      {"attitude", [&](URenderByEgl& r) { r.setRotationMatrix(16, quarterTurn); }},
      {"drag", [](URenderByEgl& r) { r.panGesture(2, 150.f, 60.f); }},
      {"pinch", [](URenderByEgl& r) {
         r.pinchGesture(1, 0.f);
         r.pinchGesture(2, 0.3f);
       }},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Read by the picture hook below on the render thread, which may run until the rig is gone.
    int pictures = 0;
    std::atomic<bool> soundBeforeGap{false};
    Rig rig(160, 120, URENDER_MODE_PANORAMIC);
    rig.render->setGyroscope(true);
    Pipeline& p = rig.newPipeline();
    ASSERT_TRUE(p.open("render-gapped-pattern-1fps.mp4", gappedPatternArgs(), 40, rig.view.get()));
    // On the render thread, before the pipeline records the second picture as taken: the gap after
    // it is counted from when the sound plays.
    p.q->setPictureTakenHook([&](const ULink*) {
      if (++pictures == kBurst) soundBeforeGap = waitUntil([&] { return rig.audio->lastTakenMs() >= 0; }, 60000);
    });
    rig.connect(p.q.get());
    ASSERT_TRUE(waitUntil([&] { return rig.render->framesDrawn() >= kBurst; }, 60000));
    ASSERT_TRUE(waitUntil([&] { return rig.presents() >= kBurst; }, 60000));
    ASSERT_TRUE(soundBeforeGap.load()) << "the sound did not start";
    const int64_t taken = rig.render->framesTaken();
    const int64_t redraws = rig.render->viewRedraws();
    const platform::GlImage shown = rig.presented();
    ASSERT_FALSE(shown.empty());

    c.turn(*rig.render);
    // Presents of the unturned picture (a redraw asked before the turn) are passed over; the first
    // picture that differs must be the taken frame, turned, before any further frame is taken.
    platform::GlImage turned;
    while (rig.waitPresents(1)) {
      turned = rig.presented();
      if (maxDifference(turned, shown) > 64) break;
    }
    EXPECT_GT(maxDifference(turned, shown), 64) << "a turned picture was presented";
    EXPECT_EQ(rig.render->framesTaken(), taken)
        << "the turn waited for the next video frame, at " << rig.render->lastFrameTimeMs();
    EXPECT_GT(rig.render->viewRedraws(), redraws) << "the turned picture is a redraw";
    rig.disconnect();
    p.q->setPictureTakenHook(nullptr);
  }
}

}  // namespace
