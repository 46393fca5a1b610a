// The sound's start against the render thread's first turn, with the real output threads, a real
// pipeline and the headless view. A render thread connected to draw may have its first turn seconds
// after the video started (on a loaded machine it loads the GL driver, makes its device, and its
// view may set its surface up inside that turn): the sound waits for the picture it draws. A render
// thread whose view lets its turns pass without drawing (inactive, out of its window, no view at
// all) draws nothing, and the sound does not wait for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine_test_clock.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {
namespace render_first_picture_test {

constexpr int kW = 256;
constexpr int kH = 128;
const char* kMedia = "render-pattern-60s.mp4";

// The view's first drawing turn held until released, as a view whose surface takes long to set up
// holds it (the software player's view makes its surface inside that turn).
struct HeldDraw {
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false;
  bool open = false;

  void install(Rig& rig) {
    rig.view->setDrawFunction([this, &rig] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [&] { return open; });
      }
      if (URenderByEgl* r = rig.current.load()) r->renderFrame();
    });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
};

// Lets a held turn go when the test ends, before the rig disconnects the render thread (which waits
// for that turn).
struct ReleaseAtEnd {
  HeldDraw& held;
  ~ReleaseAtEnd() { held.release(); }
};

// The pipeline has pictures and sound ready and the audio thread has looked for sound several times
// since: a sound that did not wait would have started.
void waitForTheSoundsChance(Rig& rig, Pipeline& p) {
  ASSERT_TRUE(waitUntil([&] { return p.q->videoDecoder()->framesReady() > kStartPicturesAhead; }, 60000));
  double time = 0;
  ASSERT_TRUE(waitUntil([&] { return p.q->audioDecoder()->peekFrameTime(&time); }, 60000));
  ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().starts >= 1; }, 60000));
  const int64_t looks = rig.audio->waits();
  ASSERT_TRUE(waitUntil([&] { return rig.audio->waits() >= looks + 3; }, 60000));
}

// The render thread's first turn comes late (held in the view): the sound does not start with the
// first decoded picture but once that picture has been drawn and presented.
TEST(RenderFirstPicture, SoundWaitsForThePictureOfARenderThreadWhoseFirstTurnIsLate) {
  // On an engine clock that stands still the longest wait for a picture never passes, however long a
  // loaded machine takes to get here: the sound can start only on the picture.
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  HeldDraw held;
  std::atomic<bool> presented{false};
  std::atomic<double> soundAtFirstPresent{-2};
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  ReleaseAtEnd releaseAtEnd{held};
  Pipeline& p = rig.newPipeline();
  held.install(rig);
  rig.view->setPresentHook([&](platform::GlLayer&) {
    if (!presented.exchange(true)) soundAtFirstPresent = p.q->soundClockMs();
  });
  ASSERT_TRUE(p.open(kMedia, testPatternArgs(60), 60, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(held.waitEntered());
  waitForTheSoundsChance(rig, p);
  if (HasFatalFailure()) return;
  EXPECT_LT(p.q->soundClockMs(), 0) << "the sound started while the render thread's first turn was held";

  held.release();
  ASSERT_TRUE(waitUntil([&] { return presented.load(); }, 60000));
  EXPECT_LT(soundAtFirstPresent.load(), 0) << "the sound started before the first picture was presented";
  ASSERT_TRUE(waitUntil([&] { return p.q->soundClockMs() >= 0; }, 60000)) << "the sound never started";
  EXPECT_GT(rig.render->framesDrawn(), 0);
}

// A render thread that draws nothing: the sound starts with the first decoded picture, on an engine
// clock that stands still (so the longest wait for a picture never passes). A view that holds the
// first turn for good holds the sound only until that longest wait has passed.
TEST(RenderFirstPicture, SoundOfARenderThreadThatDoesNotDrawStartsWithoutThePicture) {
  enum Kind { kNoView, kInactive, kOutOfWindow, kHeldForGood };
  const std::pair<Kind, const char*> cases[] = {{kNoView, "no view listener"},
                                                {kInactive, "the view is inactive"},
                                                {kOutOfWindow, "the view is out of its window"},
                                                {kHeldForGood, "the view holds the first turn for good"}};
  for (const auto& [kind, what] : cases) {
    SCOPED_TRACE(what);
    ManualEngineClock clock;
    ScopedEngineClock scoped(&clock);
    HeldDraw held;
    Rig rig(kW, kH, URENDER_MODE_NORMAL);
    ReleaseAtEnd releaseAtEnd{held};
    Pipeline& p = rig.newPipeline();
    if (kind == kHeldForGood) held.install(rig);
    if (kind == kInactive) rig.view->setActive(false);
    if (kind == kOutOfWindow) rig.view->setInWindow(false);
    ASSERT_TRUE(p.open(kMedia, testPatternArgs(60), 60, kind == kNoView ? nullptr : rig.view.get()));
    rig.connect(p.q.get());
    if (kind == kHeldForGood) {
      ASSERT_TRUE(held.waitEntered());
      waitForTheSoundsChance(rig, p);
      if (HasFatalFailure()) return;
      EXPECT_LT(p.q->soundClockMs(), 0) << "the sound did not wait for the held turn";
      clock.advanceUs(kFirstPictureWaitUs);
    }
    EXPECT_TRUE(waitUntil([&] { return p.q->soundClockMs() >= 0; }, 30000)) << "the sound waits for a picture";
    EXPECT_EQ(rig.render->framesDrawn(), 0);
    EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_PRESENT), 0);
  }
}

}  // namespace render_first_picture_test
}  // namespace
