// The playback screen's overlay on the headless driver: its state table against the main clock
// (the auto-hide at 5.0 s and its postponement), the seek bar driven through real touches and
// hit-testing, the bottom bar against the screen's tap, and loading calls from another thread.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/bundle/app_bundle.h"
#include "app/playback/video_play_view.h"
#include "platform/run_loop.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/layout.h"
#include "platform/ui/testing/driver.h"

using platform::ui::Point;
using platform::ui::View;

namespace {

// One step of 1/1024 s lets a test look just before a deadline and then exactly on it: 1 + (4 -
// kTick) + kTick comes to 5 with no rounding. A decimal step such as 0.001 has no exact binary
// form, so the sum could land on either side of the deadline.
constexpr double kTick = 1.0 / 1024;  // exact in binary: sums of these land on the timer's time

// Gives each test its own driver and root controller. Time passes when a test calls d_->advance(),
// so the 5 s deadlines are met by moving the clock. addOverlay() builds the view under test, and
// its tap recogniser feeds screenTaps_.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appbundle::useForNamedImages();
    platform::ui::testing::DriverOptions o;
    // A failure the driver finds itself becomes a non-fatal test failure, so the rest of the test
    // still runs and reports.
    o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    o.snapshotName = std::string("overlay.") + info->name();
    d_ = std::make_unique<platform::ui::testing::Driver>(o);
    root_ = platform::ui::make<platform::ui::ViewController>();
    d_->setRoot(root_);
    d_->settle();
  }
  void TearDown() override {
    // The order matters: the fixture drops its own references first, then the driver, still alive,
    // moves the clock 10 s, well past the 5 s count, so an armed hide runs and releases its
    // overlay before the driver goes.
    overlay_.reset();
    root_.reset();
    d_->advance(10);  // pending auto-hides fire and let their overlays go
    d_->settle();
    d_.reset();
    platform::ui::Image::setAssetDirectory("");
  }

  // A new overlay over the whole screen, with the screen's tap recogniser as the playback screen
  // attaches it.
  std::shared_ptr<VideoPlayView> addOverlay() {
    auto overlay = platform::ui::make<VideoPlayView>();
    root_->view()->addSubview(overlay);
    platform::ui::layout::makeConstraints(overlay, [](platform::ui::layout::Maker& m) { m.edges().equalToSuperview(); });
    // Layout goes from the outside in: the root gives the overlay its frame, the overlay places
    // its controls, and the seek bar places its own parts. The tests read frames and aim touches
    // straight after this call, so every level has to be laid out by then.
    root_->view()->layoutIfNeeded();
    overlay->layoutIfNeeded();
    if (auto s = overlay->videoSlider.lock()) s->layoutIfNeeded();
    // The recogniser is attached to this overlay, so a strong pointer in its callback could keep
    // the overlay alive through itself, and the lifetime test expects it to go once the armed hide
    // has run.
    std::weak_ptr<VideoPlayView> weak = overlay;
    auto tap = platform::ui::make<platform::ui::TapGestureRecognizer>([weak, this](platform::ui::GestureRecognizer& r) {
      // Counted before the overlay is asked anything, so the number tells which taps reached the
      // screen's recogniser, whatever the overlay then does with them.
      ++screenTaps_;
      if (auto o = weak.lock()) o->tapInterface(r.locationInView(o.get()));
    });
    overlay->addGestureRecognizer(tap);
    // The fixture holds a reference beside the caller's. A test that wants the overlay to go must
    // reset this one too.
    overlay_ = overlay;
    return overlay;
  }

  // Takes the first control as the answer and compares the others with it. A mismatch is reported
  // without stopping the test. The weak pointers are used without a check, so the overlay must
  // still own all ten controls.
  static bool controlsHidden(const VideoPlayView& o) {
    const std::shared_ptr<View> all[] = {o.backButon.lock(),  o.titleLabel.lock(), o.favoriteBtn.lock(),
                                         o.shareBtn.lock(),   o.vrButton.lock(),   o.playButton.lock(),
                                         o.videoSlider.lock(), o.progressLabel.lock(), o.topView.lock(),
                                         o.bottomView.lock()};
    const bool first = all[0]->hidden();
    for (const auto& v : all) EXPECT_EQ(v->hidden(), first) << "the ten controls show and hide together";
    return first;
  }

  // Tests state points in a view's own coordinates, while the driver's touch calls get the
  // converted ones.
  Point inWindow(const std::shared_ptr<View>& v, Point p) { return v->convertPoint(p, nullptr); }

  std::unique_ptr<platform::ui::testing::Driver> d_;
  std::shared_ptr<platform::ui::ViewController> root_;
  std::shared_ptr<VideoPlayView> overlay_;
  int screenTaps_ = 0;
};

// Each value stands for one call on the overlay in the table test's switch. The two taps make the
// same call and differ in the point they pass.
enum class Event { TapBars, TapElsewhere, AutoHide, Play, Pause, TouchingYes, TouchingNo };

const char* name(Event e) {
  switch (e) {
    case Event::TapBars: return "tap in the bars";
    case Event::TapElsewhere: return "tap elsewhere";
    case Event::AutoHide: return "auto-hide";
    case Event::Play: return "play";
    case Event::Pause: return "pause";
    case Event::TouchingYes: return "finger on the seek bar";
    case Event::TouchingNo: return "finger off the seek bar";
  }
  return "?";
}

// Even states show the controls and odd ones hide them; 0 and 1 are the pair play leads to, 2 and
// 3 the pair pause leads to. Hiding stays within the pair: 0 and 1 give 1, 2 and 3 give 3. Meant
// for states 0 to 3.
int64_t hiddenOf(int64_t s) { return s < 2 ? 1 : 3; }

}  // namespace

// Runs four states against seven events, 28 rows, each on its own clock. For {2, Play, 0, true}:
// state 2 is set at 0 s, play comes at 1 s, state 0 still stands at 5 s and turns to 1 at 6 s. For
// {0, Play, 0, false} the first count goes on, and state 1 comes at 5 s.
TEST_F(OverlayTest, EveryStateAndEventGivesTheTableStateAndRestartsTheCountOnlyWhenShown) {
  struct Case {
    int64_t from;
    Event event;
    int64_t to;
    // True when the event starts the 5 s count afresh, so that the hide falls due at 6 s on the
    // row's clock instead of 5 s.
    bool restarted;
  };
  // A tap in the bars shows the controls and does not hide them, while a tap elsewhere switches
  // between shown and hidden within the pair. Play shows the controls when it comes from 2, but
  // from 3 it goes to 1 and leaves them hidden.
  const Case cases[] = {
      {0, Event::TapBars, 0, true},        {1, Event::TapBars, 0, true},        {2, Event::TapBars, 2, true},
      {3, Event::TapBars, 2, true},        {0, Event::TapElsewhere, 1, false},  {1, Event::TapElsewhere, 0, true},
      {2, Event::TapElsewhere, 3, false},  {3, Event::TapElsewhere, 2, true},   {0, Event::AutoHide, 1, false},
      {1, Event::AutoHide, 1, false},      {2, Event::AutoHide, 3, false},      {3, Event::AutoHide, 3, false},
      {0, Event::Play, 0, false},          {1, Event::Play, 1, false},          {2, Event::Play, 0, true},
      {3, Event::Play, 1, false},          {0, Event::Pause, 2, true},          {1, Event::Pause, 2, true},
      {2, Event::Pause, 2, true},          {3, Event::Pause, 2, true},          {0, Event::TouchingYes, 0, true},
      {1, Event::TouchingYes, 0, true},    {2, Event::TouchingYes, 2, true},    {3, Event::TouchingYes, 2, true},
      {0, Event::TouchingNo, 0, false},    {1, Event::TouchingNo, 1, false},    {2, Event::TouchingNo, 2, false},
      {3, Event::TouchingNo, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " + " + name(c.event));
    // A new overlay for each row, so a hide armed by an earlier row cannot act on this one.
    auto o = addOverlay();
    ASSERT_EQ(o->state(), 0);
    o->setState(c.from);  // a shown state re-arms the count now; a hidden one keeps the first
    EXPECT_EQ(controlsHidden(*o), c.from % 2 == 1);
    // This second between setState and the event sets the two possible deadlines apart: 5 s if the
    // old count runs on, 6 s if the event restarted it.
    d_->advance(1);
    // On the 667-point-high screen the bars cover y 0 to 80 and 587 to 667, so y 20 lies in the
    // top one and y 300 between them.
    const Point bars{100, 20};
    const Point elsewhere{187, 300};
    switch (c.event) {
      case Event::TapBars: o->tapInterface(bars); break;
      case Event::TapElsewhere: o->tapInterface(elsewhere); break;
      case Event::AutoHide: o->autoHidden(); break;
      case Event::Play: o->play(); break;
      case Event::Pause: o->pasue(); break;
      case Event::TouchingYes: o->isTouching(true); break;
      case Event::TouchingNo: o->isTouching(false); break;
    }
    EXPECT_EQ(o->state(), c.to);
    EXPECT_EQ(controlsHidden(*o), c.to % 2 == 1);
    // The pending hide is 5 s after the last show: 4 s from here, or 5 s when the event showed.
    d_->advance(4 - kTick);
    EXPECT_EQ(o->state(), c.to) << "not before 5.0 s";
    d_->advance(kTick);
    // Rows that end in a hidden state expect no change here, as hiddenOf(1) is 1 and hiddenOf(3)
    // is 3: a hide that falls due leaves hidden controls as they are.
    EXPECT_EQ(o->state(), c.restarted ? c.to : hiddenOf(c.to)) << "at exactly 5.0 s after the last show";
    d_->advance(1 - kTick);
    EXPECT_EQ(o->state(), c.restarted ? c.to : hiddenOf(c.to));
    d_->advance(kTick);
    EXPECT_EQ(o->state(), hiddenOf(c.to)) << "the restarted count ends 5.0 s after the event";
    EXPECT_TRUE(controlsHidden(*o));
    o->removeFromSuperview();
    overlay_.reset();
  }
  // A value outside the table is kept and changes nothing else.
  auto o = addOverlay();
  // 7 is odd, yet the controls stay shown: visibility follows the known states, not whether the
  // number is odd. The hide armed at creation falls due in the 5 s below and must leave the 7
  // alone.
  o->setState(7);
  EXPECT_EQ(o->state(), 7);
  EXPECT_FALSE(controlsHidden(*o));
  d_->advance(5);
  EXPECT_EQ(o->state(), 7);
}

TEST_F(OverlayTest, TheFirstHideComesFiveSecondsAfterCreationAndKeepsTheOverlayAliveUntilThen) {
  std::weak_ptr<VideoPlayView> weak;
  {
    // The inner scope ends this strong reference, so that after it the weak pointer tells whether
    // something else still holds the overlay.
    auto o = addOverlay();
    weak = o;
    d_->advance(5 - kTick);
    EXPECT_EQ(o->state(), 0);
    d_->advance(kTick);
    EXPECT_EQ(o->state(), 1);
    EXPECT_TRUE(controlsHidden(*o));
    // The first hide has already fired, so this tap, which shows the controls again, arms the one
    // that holds the overlay after the scope ends.
    o->tapInterface({187, 300});
    EXPECT_EQ(o->state(), 0);
    o->removeFromSuperview();
    overlay_.reset();
  }
  EXPECT_FALSE(weak.expired()) << "the armed hide holds the overlay";
  d_->advance(5);
  d_->settle();
  EXPECT_TRUE(weak.expired());
}

TEST_F(OverlayTest, TheLayoutPlacesTheElementsAsDesigned) {
  auto o = addOverlay();
  // The expected frames are written from the screen's edges so the margins can be read off. The
  // seek bar, for instance, is 375 - 13 - 86 = 276 wide, the width the seek bar tests build on.
  const double W = 375, H = 667;
  struct Case {
    std::shared_ptr<View> view;
    double x, y, w, h;
  };
  const Case cases[] = {
      {o->backButon.lock(), W - 2 - 44, 4, 44, 44},
      {o->titleLabel.lock(), 20, 4, W - 2 - 44 - 5 - 20, 44},
      {o->favoriteBtn.lock(), 5, H - 45, 40, 40},
      {o->vrButton.lock(), W / 2 - 20, H - 45, 40, 40},
      {o->shareBtn.lock(), W - 45, H - 45, 40, 40},
      {o->playButton.lock(), W / 2 - 48, H / 2 - 10 - 48, 96, 96},
      {o->videoSlider.lock(), 13, H - 65, W - 13 - 86, 15},
      {o->progressLabel.lock(), W - 86 + 13, H - 65, 80, 15},
      {o->topView.lock(), 0, 0, W, 80},
      {o->bottomView.lock(), 0, H - 80, W, 80},
  };
  for (const auto& c : cases) {
    const auto f = c.view->frame();
    EXPECT_DOUBLE_EQ(f.origin.x, c.x) << platform::ui::className(*c.view);
    EXPECT_DOUBLE_EQ(f.origin.y, c.y) << platform::ui::className(*c.view);
    EXPECT_DOUBLE_EQ(f.size.width, c.w) << platform::ui::className(*c.view);
    EXPECT_DOUBLE_EQ(f.size.height, c.h) << platform::ui::className(*c.view);
  }
  // Subviews are listed from back to front, so the first one is drawn behind the others; the
  // loading test reads the other end of the same list to find the ring in front.
  EXPECT_EQ(o->subviews().front(), o->bottomView.lock()) << "the bars lie behind everything";
  EXPECT_EQ(o->subviews()[1], o->topView.lock());
  EXPECT_NE(d_->findByText("00:00/00:00"), nullptr);
  for (const auto& b : {o->favoriteBtn.lock(), o->vrButton.lock(), o->shareBtn.lock(), o->playButton.lock()}) {
    EXPECT_DOUBLE_EQ(b->layer()->cornerRadius(), 20);
    EXPECT_TRUE(b->clipsToBounds());
    EXPECT_NE(b->image(platform::ui::kControlStateNormal), nullptr) << "artwork from the bundle";
  }
  EXPECT_DOUBLE_EQ(o->backButon.lock()->layer()->cornerRadius(), 0);
  o->setTitle("测试视频");
  EXPECT_NE(d_->findByText("测试视频"), nullptr);
  d_->snapshot("overlay");
}

TEST_F(OverlayTest, TheSeekBarFollowsFractionsAndDragsSeekWithinTheEnds) {
  auto o = addOverlay();
  auto slider = o->videoSlider.lock();
  auto thumb = slider->sliderThumb.lock();
  auto played = slider->playedSlider.lock();
  auto buffer = slider->bufferSlider.lock();
  // The thumb's centre runs from T/2 to W - T/2, 7.5 to 268.5, a path of W - T = 261 points.
  // Fraction f therefore puts it at 261 * f + 7.5, and 0.5 gives 138. The sizes are asserted
  // because every later number rests on them.
  const double W = slider->bgSlider.lock()->frame().size.width;
  const double T = thumb->frame().size.width;
  ASSERT_DOUBLE_EQ(W, 276);
  ASSERT_DOUBLE_EQ(T, 15);
  ASSERT_DOUBLE_EQ(slider->bgSlider.lock()->frame().size.height, 5);
  std::vector<double> seeks;
  slider->addSeekToVideoWithProgress([&](double f) { seeks.push_back(f); });

  // Fractions, including ones from a broken time report.
  struct Fraction {
    double in;
    double thumbX;
  };
  // Values outside 0 to 1 stop at the nearer end, and NAN counts as the left end.
  for (const auto& f : {Fraction{0, T / 2}, Fraction{1, W - T / 2}, Fraction{0.5, (W - T) / 2 + T / 2},
                        Fraction{-0.5, T / 2}, Fraction{1.5, W - T / 2}, Fraction{NAN, T / 2}}) {
    slider->playedProgress(f.in);
    slider->bufferProgress(f.in);
    EXPECT_DOUBLE_EQ(thumb->center().x, f.thumbX) << f.in;
    EXPECT_DOUBLE_EQ(played->frame().size.width, f.thumbX) << f.in;
    EXPECT_DOUBLE_EQ(thumb->center().y, 7.5) << f.in;
    // The buffered bar is held to its range rather than an exact width. A NAN width would fail
    // both comparisons, so this catches one too.
    EXPECT_GE(buffer->frame().size.width, 0) << f.in;
    EXPECT_LE(buffer->frame().size.width, W) << f.in;
  }
  EXPECT_TRUE(seeks.empty()) << "fractions from the player never seek";

  // Drags through real touches: (start offset from the thumb's centre, finger movement, how it
  // ends) -> the fraction sought, or none. The touch area reaches 10 points past the thumb.
  enum class End { Up, Cancel };
  struct Drag {
    double startFraction;
    double grabOffset;  // from the thumb's centre along the bar
    double move;
    End end;
    double wantSeek;  // < 0: no seek
  };
  // The thumb keeps its distance from the finger. Grabbed 17.5 points to the right and moved 50,
  // it travels 50 points, not 67.5, and seeks 50 / 261, about 0.19. At 18.5 points the touch
  // misses it and no seek follows.
  const Drag drags[] = {
      {0, 0, 1000, End::Up, 1},                       // past the right end: stops there
      {1, 0, -1000, End::Up, 0},                      // past the left end
      {0, 0, 100, End::Cancel, 100 / (W - T)},        // a lost drag seeks where the thumb stands
      {0.5, 0, 0, End::Up, 0.5},                      // a tap on it: the screen's tap takes the touch
      {0, T / 2 + 10, 50, End::Up, 50 / (W - T)},     // grabbed 10 points right of the thumb
      {0, T / 2 + 11, 50, End::Up, -1},               // 11 points: the bar, not the thumb
      {0.5, -(T / 2 + 10), -30, End::Up, 0.5 - 30 / (W - T)},
      {0.5, -(T / 2 + 11), -30, End::Up, -1},
  };
  for (const auto& g : drags) {
    SCOPED_TRACE(std::to_string(g.startFraction) + " grab " + std::to_string(g.grabOffset) + " move " +
                 std::to_string(g.move));
    seeks.clear();
    slider->playedProgress(g.startFraction);
    const double before = thumb->center().x;
    const Point start = inWindow(slider, {thumb->center().x + g.grabOffset, 7.5});
    d_->touchDown(start);
    // Moving in two steps checks that the thumb ends where the whole movement puts it, not just
    // the last step.
    d_->touchMove({start.x + g.move / 2, start.y});
    d_->touchMove({start.x + g.move, start.y});
    // Played updates during a drag move the bar, not the thumb; a touch on the bar moves nothing.
    const double during = thumb->center().x;
    if (g.wantSeek < 0) {
      EXPECT_DOUBLE_EQ(during, before);
    }
    // A report of 0.25 arrives while the finger is still down. The played bar goes to 261 * 0.25 +
    // 7.5 = 72.75 in each row, but the thumb goes there only when the touch missed it.
    slider->playedProgress(0.25);
    EXPECT_DOUBLE_EQ(played->frame().size.width, (W - T) * 0.25 + T / 2);
    EXPECT_DOUBLE_EQ(thumb->center().x, g.wantSeek < 0 ? (W - T) * 0.25 + T / 2 : during);
    if (g.end == End::Up) {
      d_->touchUp({start.x + g.move, start.y});
    } else {
      d_->touchCancel();
    }
    d_->settle();
    if (g.wantSeek < 0) {
      EXPECT_TRUE(seeks.empty());
    } else {
      // Exactly one seek, made at the end of the touch and not for each move. The assertion also
      // guards seeks[0] below.
      ASSERT_EQ(seeks.size(), 1u);
      // The fraction is worked back from a position in points, so a tiny rounding difference is
      // allowed.
      EXPECT_NEAR(seeks[0], g.wantSeek, 1e-9);
      EXPECT_FALSE(thumb->isMoving);
      slider->playedProgress(0.75);
      EXPECT_DOUBLE_EQ(thumb->center().x, (W - T) * 0.75 + T / 2) << "after the drag the thumb follows again";
    }
  }

  // A tap on the bar away from the thumb seeks nothing and keeps the controls shown for 5 s more.
  slider->playedProgress(0);
  seeks.clear();
  d_->advance(3);
  // The clock is read before the tap and the next advance is reckoned from it, so any time the tap
  // itself takes does not shift the checks. They fall at about 4.9 s and 5.2 s after the tap, on
  // either side of the 5 s deadline.
  const double tapTime = platform::main_now();
  ASSERT_TRUE(d_->tapAt(inWindow(slider, {200, 7.5})));
  EXPECT_TRUE(seeks.empty());
  EXPECT_EQ(o->state(), 0);
  d_->advance(tapTime + 4.9 - platform::main_now());
  EXPECT_EQ(o->state(), 0) << "the count restarted at the tap";
  d_->advance(0.3);
  EXPECT_EQ(o->state(), 1);
}

TEST_F(OverlayTest, TheScreensTapSeesTheBottomBarWhileButtonsKeepTheirTaps) {
  auto o = addOverlay();
  int favourites = 0;
  o->favoriteBtn.lock()->addTarget([&](platform::ui::Control&) { ++favourites; },
                                   platform::ui::kControlEventTouchUpInside);
  // The two counts are running totals, and each step starts in the state the one before it left,
  // so the steps must stay in order.
  struct Step {
    const char* what;
    std::function<bool()> tap;
    int64_t before, after;
    int screenTaps, favourites;
  };
  auto bar = o->bottomView.lock();
  // The point (120, 647) lies in the bottom bar but clear of its buttons: the favourite button
  // ends at x 45 and the VR button starts at 167.5. The tap on the favourite button raises its own
  // count and leaves the screen's at 1. With the controls hidden, a tap at the bar's place brings
  // them back.
  const Step steps[] = {
      {"bottom bar, shown", [&] { return d_->tapAt({120, 667 - 20}); }, 0, 0, 1, 0},
      {"favourite button", [&] { return d_->tap(o->favoriteBtn.lock()); }, 0, 0, 1, 1},
      {"middle, shown", [&] { return d_->tapAt({187, 200}); }, 0, 1, 2, 1},
      {"bottom bar, hidden", [&] { return d_->tapAt({120, 667 - 20}); }, 1, 0, 3, 1},
      {"top bar, shown", [&] { return d_->tapAt({120, 30}); }, 0, 0, 4, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(o->state(), s.before);
    EXPECT_TRUE(s.tap());
    d_->settle();
    EXPECT_EQ(o->state(), s.after);
    EXPECT_EQ(screenTaps_, s.screenTaps);
    EXPECT_EQ(favourites, s.favourites);
  }
  // A drag on the bottom bar stays there: the view behind the overlay never hears it.
  EXPECT_TRUE(bar->userInteractionEnabled());
  std::vector<std::string> heard;
  // Stands behind the overlay and writes down each touch that gets through to it. It does not own
  // the log, which must outlive the view.
  class Recorder : public View {
   public:
    explicit Recorder(std::vector<std::string>* log) : View(platform::ui::Rect{0, 0, 375, 667}), log_(log) {}
    void touchesBegan(const platform::ui::Touches&, const platform::ui::TouchEvent&) override { log_->push_back("began"); }
    void touchesMoved(const platform::ui::Touches&, const platform::ui::TouchEvent&) override { log_->push_back("moved"); }
    void touchesEnded(const platform::ui::Touches&, const platform::ui::TouchEvent&) override { log_->push_back("ended"); }

   private:
    std::vector<std::string>* log_;
  };
  // The overlay sits in this view, as the playback screen's overlay sits in its view.
  auto host = platform::ui::make<Recorder>(&heard);
  o->removeFromSuperview();
  root_->view()->addSubview(host);
  host->addSubview(o);
  // The frame is set by hand because addOverlay() made the constraints against the root's view,
  // which is no longer the overlay's superview.
  o->setFrame(host->bounds());
  o->layoutIfNeeded();
  // At y 637 the drag runs inside the bottom bar, below the seek bar, which ends at 617.
  d_->drag({100, 667 - 30}, {300, 667 - 30});
  EXPECT_TRUE(heard.empty()) << "a drag on the bottom bar";
  d_->drag({100, 300}, {300, 300});
  EXPECT_FALSE(heard.empty()) << "a drag elsewhere reaches the view behind";
  // The root outlives this function, while the recorder points at a local vector, so the recorder
  // leaves the tree before the vector goes.
  host->removeFromSuperview();
}

// Makes the calls on a second thread and looks at the overlay after the main queue has run dry, so
// what is checked is the outcome of the whole sequence.
TEST_F(OverlayTest, LoadingCallsFromAnotherThreadKeepTheirOrder) {
  auto o = addOverlay();
  struct Case {
    std::vector<bool> calls;  // true: beginLoad
    bool wantRing;
  };
  // The last call decides. Loads are not counted: after two begins, a single end takes the ring
  // away. An end with no begin before it changes nothing.
  const Case cases[] = {
      {{true}, true},
      {{true, true}, true},
      {{true, false}, false},
      {{true, false, true}, true},
      {{true, true, false}, false},
      {{false}, false},
      {{false, true, false, true, false, true}, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (bool b : c.calls) label += b ? "begin " : "end ";
    SCOPED_TRACE(label);
    std::thread engine([&] {
      for (bool b : c.calls) {
        if (b) {
          o->beginLoad();
        } else {
          o->endLoad();
        }
      }
    });
    // After the join the calls have been made, but their work may still wait on the main queue.
    // The ring can be judged only once that queue is empty.
    engine.join();
    ASSERT_TRUE(d_->runUntil([] { return platform::main_queue_size() == 0; }));
    auto ring = o->vrActivityIndicatorView.lock();
    EXPECT_EQ(ring != nullptr, c.wantRing);
    // Counts the rings alive in the whole process, so it also finds a second one the overlay no
    // longer points to.
    EXPECT_EQ(platform::ui::liveCount<VRActivityIndicatorView>(), c.wantRing ? 1 : 0) << "one ring at most";
    EXPECT_EQ(o->playButton.lock()->hidden(), c.wantRing);
    if (ring) {
      EXPECT_TRUE(ring->isAnimationing());
      EXPECT_FALSE(ring->hidden());
      EXPECT_EQ(o->subviews().back(), ring) << "in front";
      // Asserted first because at() throws when the key is absent.
      ASSERT_EQ(ring->layerAnimations().count("myrotate"), 1u);
      const auto& turn = ring->layerAnimations().at("myrotate");
      EXPECT_EQ(turn.keyPath, "transform.rotation.z");
      // A change of 2π over 1 s is one full turn a second.
      EXPECT_DOUBLE_EQ(turn.by, 2 * M_PI);
      EXPECT_DOUBLE_EQ(turn.duration, 1.0);
      EXPECT_FALSE(turn.removedOnCompletion);
      // The ring was added after the overlay's last layout, so its frame is read only after a new
      // one. Its centre height, 323.5, is also the play button's.
      o->layoutIfNeeded();
      EXPECT_DOUBLE_EQ(ring->frame().size.width, 36);
      EXPECT_DOUBLE_EQ(ring->center().y, 667.0 / 2 - 10);
    }
    // Clears the ring for the next row. Rows that already ended their load get a second end here,
    // which must do no harm.
    o->endLoad();
    d_->settle();
  }
  // The play button comes back with the controls' visibility.
  o->setState(1);
  o->beginLoad();
  o->endLoad();
  d_->settle();
  EXPECT_TRUE(o->playButton.lock()->hidden()) << "controls hidden: so is the play button";
  o->setState(0);
  o->beginLoad();
  d_->settle();
  EXPECT_TRUE(o->playButton.lock()->hidden()) << "hidden while loading";
  // The state is already 0, so this also shows that setting the same state again applies the
  // visibility anew. The endLoad() that follows must leave the button shown.
  o->setState(0);
  EXPECT_FALSE(o->playButton.lock()->hidden()) << "showing the controls shows it, loading or not";
  o->endLoad();
  d_->settle();
  EXPECT_FALSE(o->playButton.lock()->hidden());
}

TEST_F(OverlayTest, TimeReportsMoveTheSeekBarOnlyWithAKnownDuration) {
  auto o = addOverlay();
  auto slider = o->videoSlider.lock();
  auto thumb = slider->sliderThumb.lock();
  auto played = slider->playedSlider.lock();
  // The sizes that the seek bar test asserts, repeated here as plain numbers; if the design
  // changes, both places must follow.
  const double W = 276, T = 15;
  struct Case {
    double position, buffered, duration;
    double wantThumbX;
  };
  // The rows share one overlay, so their order matters. The first gives 30 / 120 = 0.25 and puts
  // the thumb at 72.75; the next three, without a usable duration, must leave it there though the
  // position is now 50. Then 150 / 120 = 1.25 stops at the right end, 268.5, and -5 at the left,
  // 7.5.
  const Case cases[] = {
      {30, 60, 120, (W - T) * 0.25 + T / 2},
      {50, 60, 0, (W - T) * 0.25 + T / 2},       // duration unknown: unchanged
      {50, 60, -1, (W - T) * 0.25 + T / 2},
      {50, 60, NAN, (W - T) * 0.25 + T / 2},
      {150, 200, 120, W - T / 2},                 // past the end: clamped
      {-5, 0, 120, T / 2},
  };
  for (const auto& c : cases) {
    o->updateProgress(c.position, c.buffered, c.duration);
    EXPECT_DOUBLE_EQ(thumb->center().x, c.wantThumbX) << c.position << "/" << c.duration;
    EXPECT_DOUBLE_EQ(played->frame().size.width, c.wantThumbX) << c.position << "/" << c.duration;
  }
}
