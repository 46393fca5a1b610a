// The render thread against the view's drawing gate, with a real pipeline: the order of the codes
// the view receives, set-up per connection, drawing disabled, paused repeats and a sphere toggle in
// the middle of playback.
#include <gtest/gtest.h>

#include "render_test_support.h"

using namespace rendertest;

namespace {
namespace render_gate_test {

constexpr int kW = 256;
constexpr int kH = 128;

std::vector<int> codesOf(URenderHeadlessView& view) {
  std::vector<int> codes;
  for (const auto& r : view.received()) codes.push_back(r.code);
  return codes;
}

// Every present follows the turn that drew it (code 5, or the set-up inside that turn); every
// set-up comes inside a turn. A render thread with no pipeline yet may ask for the surface ahead
// (code 6) between turns, never inside one.
void expectTurnsFrameEveryCode(const std::vector<int>& codes) {
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == QUVIX_VIDEO_INFO_PREPARE) {
      continue;
    } else if (codes[i] == QUVIX_VIDEO_INFO_PRESENT) {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(codes[i - 1] == QUVIX_VIDEO_INFO_DRAW || codes[i - 1] == QUVIX_VIDEO_INFO_SETUP) << "at " << i;
    } else if (codes[i] == QUVIX_VIDEO_INFO_SETUP) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(codes[i - 1], QUVIX_VIDEO_INFO_DRAW) << "at " << i;
    } else {
      EXPECT_EQ(codes[i], QUVIX_VIDEO_INFO_DRAW) << "at " << i;
    }
  }
}

TEST(RenderGate, SetUpComesInsideTheFirstTurnTheViewLetsDrawAndAgainAfterAReconnect) {
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  // The sound plays on in real time while the test thread goes from step to step; the video lasts
  // as long as the longest wait, so a test thread held up by a loaded machine still finds pictures
  // to draw after the reconnection.
  ASSERT_TRUE(p.open("render-pattern-60s.mp4", testPatternArgs(60), 60, rig.view.get()));
  // The gate is closed at first: turns come, nothing is set up or drawn.
  rig.view->setActive(false);
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_DRAW, 5, 30000));
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_SETUP), 0);
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_PRESENT), 0);
  const size_t closedTurns = rig.view->received().size();

  rig.view->setActive(true);
  const size_t openedAt = rig.view->received().size();
  ASSERT_TRUE(rig.waitPresents(10));
  std::vector<int> codes = codesOf(*rig.view);
  ASSERT_GT(codes.size(), closedTurns + 1);
  // The first turn after the gate opened carries the set-up.
  size_t firstSetup = std::find(codes.begin(), codes.end(), QUVIX_VIDEO_INFO_SETUP) - codes.begin();
  ASSERT_LT(firstSetup, codes.size());
  EXPECT_GE(firstSetup, closedTurns);
  // The next turn carries it; one turn may have been under way (gate still closed) when it opened.
  EXPECT_LE(firstSetup, openedAt + 2);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), QUVIX_VIDEO_INFO_SETUP), 1);
  expectTurnsFrameEveryCode(codes);
  EXPECT_EQ(rig.view->videoWidth(), static_cast<float>(kW));
  EXPECT_EQ(rig.view->videoHeight(), static_cast<float>(kH));

  // A reconnection sets up again, once.
  rig.render->disconnect();
  const size_t beforeReconnect = rig.view->received().size();
  ASSERT_EQ(rig.render->connect(p.q.get()), 0);
  ASSERT_TRUE(rig.waitPresents(5));
  codes = codesOf(*rig.view);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), QUVIX_VIDEO_INFO_SETUP), 2);
  EXPECT_EQ(codes[beforeReconnect], QUVIX_VIDEO_INFO_DRAW);
  EXPECT_EQ(codes[beforeReconnect + 1], QUVIX_VIDEO_INFO_SETUP);
  expectTurnsFrameEveryCode(codes);
  EXPECT_EQ(rig.view->failedSetups(), 0);
}

TEST(RenderGate, ConnectRefusesWhatItCannotDraw) {
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  Pipeline& withVideo = rig.newPipeline();
  Pipeline& soundOnly = rig.newPipeline();
  ASSERT_TRUE(withVideo.open("render-pattern-4s.mp4", testPatternArgs(4), 4, rig.view.get()));
  ASSERT_TRUE(soundOnly.open("render-tone-3s.mov",
                             "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le", 3,
                             rig.view.get()));
  struct Case {
    const char* what;
    Quvix* pipeline;
    int want;
  };
  const Case cases[] = {
      {"null pipeline", nullptr, -1},
      {"no video stream", soundOnly.q.get(), -1},
      {"video", withVideo.q.get(), 0},
      {"a second pipeline", withVideo.q.get(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.render->connect(c.pipeline), c.want) << c.what;
  EXPECT_EQ(rig.render->getPlayer(), withVideo.q.get());
}

TEST(RenderGate, DrawingDisabledConsumesFramesInOrderWithoutPresenting) {
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  rig.owner.renderEnabled = false;
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-4s.mp4", testPatternArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  std::vector<double> times;
  ASSERT_TRUE(waitUntil([&] {
    double t = rig.render->lastFrameTimeMs();
    if (t >= 0 && (times.empty() || t != times.back())) times.push_back(t);
    return rig.render->framesTaken() >= 25;
  }, 60000));
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_PRESENT), 0);
  EXPECT_EQ(rig.render->framesDrawn(), 0);
  EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_SETUP), 1);
  EXPECT_GT(rig.view->count(QUVIX_VIDEO_INFO_DRAW), 25);
}

TEST(RenderGate, SphereToggleDuringPlaybackKeepsDrawing) {
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  // Long enough that playback does not run out during the toggles however slowly they come.
  ASSERT_TRUE(p.open("render-pattern-60s.mp4", testPatternArgs(60), 60, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(5));
  const int modes[] = {URENDER_MODE_PANORAMIC, URENDER_MODE_NORMAL, URENDER_MODE_PANORAMIC};
  for (int mode : modes) {
    SCOPED_TRACE(mode);
    const int setups = rig.view->count(QUVIX_VIDEO_INFO_SETUP);
    rig.toggleSphere(mode);
    ASSERT_TRUE(rig.waitPresents(5, 60000));
    EXPECT_EQ(rig.view->count(QUVIX_VIDEO_INFO_SETUP), setups + 1);
    EXPECT_EQ(rig.view->failedSetups(), 0);
    EXPECT_GT(rig.render->framesDrawn(), 0);
    // The new thread really drew: the picture is not the clear colour.
    platform::GlImage img = rig.presented();
    ASSERT_FALSE(img.empty());
    int lit = 0;
    for (int y = 0; y < img.height; y += 8)
      for (int x = 0; x < img.width; x += 8) {
        auto px = img.at(x, y);
        lit += (px.r + px.g + px.b) > 60;
      }
    EXPECT_GT(lit, 50);
  }
  expectTurnsFrameEveryCode(codesOf(*rig.view));
}

// Paused: which turns repeat the last picture (code 4 without a new frame).
TEST(RenderGate, PausedRepeatsFollowTheEnhanceStateAndTheSphere) {
  struct Case {
    const char* what;
    int mode;
    bool enhance;
    float line;
    bool repeatsKeepComing;
  };
  const Case cases[] = {
      {"normal, enhance on, divider inside", URENDER_MODE_NORMAL, true, 0.5f, true},
      {"normal, enhance on, divider past the edge", URENDER_MODE_NORMAL, true, 1.05f, false},
      {"normal, enhance off", URENDER_MODE_NORMAL, false, 0.f, false},
      {"panoramic", URENDER_MODE_PANORAMIC, false, 0.f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(kW, kH, c.mode);
    Pipeline& p = rig.newPipeline();
    ASSERT_TRUE(p.open("render-pattern-6s.mp4", testPatternArgs(6), 6, rig.view.get()));
    rig.connect(p.q.get());
    ASSERT_TRUE(rig.waitPresents(3));
    rig.owner.enhance = c.enhance;
    rig.owner.line = c.line;
    rig.render->setEnhanceMode(c.enhance, c.line, 1.2f);
    ASSERT_EQ(p.q->pause(), 1);
    // Repeats (at most one for a changed flag) settle, then a window of turns is watched.
    ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_DRAW, rig.view->count(QUVIX_VIDEO_INFO_DRAW) + 10, 30000));
    const int64_t drawn = rig.render->framesTaken();
    const int presents = rig.presents();
    ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_DRAW, rig.view->count(QUVIX_VIDEO_INFO_DRAW) + 20, 30000));
    EXPECT_EQ(rig.render->framesTaken(), drawn) << "no frame is taken while paused";
    if (c.repeatsKeepComing) {
      EXPECT_GE(rig.presents() - presents, 15);
    } else {
      EXPECT_EQ(rig.presents(), presents);
    }
    if (c.mode == URENDER_MODE_NORMAL && c.enhance && c.line > 1.0f) {
      EXPECT_FLOAT_EQ(rig.render->storedLinePos(), 1.2f);
    }
    ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
    ASSERT_TRUE(rig.waitPresents(3));
  }
}

// A pipeline paused before its first picture (the controller holds a new video while its buffer
// fills) gives the paused turns nothing to repeat: nothing is presented until the first picture is
// drawn, so the first thing the view shows is the video, never the empty drawable.
TEST(RenderGate, PausedBeforeTheFirstPictureNothingIsPresentedUntilItIsDrawn) {
  struct Case {
    const char* what;
    int mode;
    bool enhance;  // with the divider inside, the normal mode repeats while paused
  };
  const Case cases[] = {
      {"panoramic", URENDER_MODE_PANORAMIC, false},
      {"normal, enhance on, divider inside", URENDER_MODE_NORMAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(kW, kH, c.mode);
    Pipeline& p = rig.newPipeline();
    ASSERT_TRUE(p.open("render-bars-4s.mp4", colourBarsArgs(4), 4, rig.view.get()));
    rig.owner.enhance = c.enhance;
    rig.owner.line = 0.5f;
    rig.render->setEnhanceMode(c.enhance, 0.5f, 1.2f);
    ASSERT_EQ(p.q->pause(), 1);
    rig.connect(p.q.get());
    ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_DRAW, 20, 30000));
    EXPECT_EQ(rig.render->framesTaken(), 0);
    EXPECT_EQ(rig.presents(), 0) << "a paused turn presented before any picture was drawn";

    ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
    ASSERT_TRUE(rig.waitPresents(1));
    const platform::GlImage first = rig.owner.firstPresented();
    ASSERT_EQ(first.width, kW);
    int lit = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const platform::GlRgba px = first.at(x, y);
        if (std::max({px.r, px.g, px.b}) > 100) ++lit;
      }
    EXPECT_GT(lit, kW * kH * 9 / 10) << "the first present is not the video's picture";
  }
}

// While paused, the sight-enhance divider is redrawn and presented; switching enhance off repeats
// once more, and that repeat is drawn before it is presented: the divider leaves the screen.
TEST(RenderGate, EnhanceSwitchWhilePausedPresentsTheRedrawnPicture) {
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-bars-4s.mp4", colourBarsArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(3));
  ASSERT_EQ(p.q->pause(), 1);
  ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_DRAW, rig.view->count(QUVIX_VIDEO_INFO_DRAW) + 5, 30000));
  // Divider in the middle (data column 128), orange.
  rig.owner.enhance = true;
  rig.owner.line = 0.5f;
  rig.owner.lineColor = 1;
  rig.render->setEnhanceMode(1, 0.5f, 1.2f);
  ASSERT_TRUE(rig.waitPresents(3));
  platform::GlImage img = rig.presented();
  ASSERT_EQ(img.width, kW);
  EXPECT_GT(img.at(kW / 2, kH * 3 / 4).r, 150) << "divider missing while paused";
  EXPECT_LT(img.at(kW / 2 + 8, kH * 3 / 4).r, 60);

  rig.owner.enhance = false;
  rig.render->setEnhanceMode(0, 0.5f, 1.2f);
  // Repeats end after the switch; the turns keep coming.
  int last = -1;
  for (int i = 0; i < 10 && last != rig.presents(); ++i) {
    last = rig.presents();
    ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_DRAW, rig.view->count(QUVIX_VIDEO_INFO_DRAW) + 10, 30000));
  }
  EXPECT_EQ(last, rig.presents()) << "repeats went on with enhance off";
  img = rig.presented();
  EXPECT_LT(img.at(kW / 2, kH * 3 / 4).r, 60) << "the last present showed the picture before the repeat";
  ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
}

}  // namespace render_gate_test
}  // namespace
