/*
 * Runs a stack of view controllers under a navigation bar, with pushes, pops and an edge swipe
 * back. Changes go through the application's transition queue one at a time, and each run must
 * finish with transitions().end(), on early exits too, or the queue stays held. On screen, the
 * delegate hears willShow, the Will phases go out, the incoming view is placed, and a timed
 * completion removes the outgoing view, sends the Did phases and reports didShow. Off screen, the
 * stack and views change without these messages. Queued work holds a strong reference to the
 * controller, so it outlives the wait.
 */
#include "platform/ui/navigation_controller.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/ui/animator.h"
#include "platform/ui/application.h"
#include "platform/ui/screen.h"
#include "platform/ui/testing/appearance_log.h"
#include "platform/ui/transition_queue.h"
#include "transition_timing.h"

namespace platform::ui {
void NavigationBar::setBarBackgroundColor(Color c) {
  PLATFORM_UI_ASSERT_MAIN();
  c.a = 1;  // the colour sits opaque behind the bar
  bar_color_ = c;
  setBackgroundColor(c);
}

void NavigationBar::setHairlineHidden(bool h) {
  PLATFORM_UI_ASSERT_MAIN();
  hairline_hidden_ = h;
  if (hairline_) hairline_->setHidden(h);
}

void NavigationBar::showItem(const NavigationItem& item) {
  PLATFORM_UI_ASSERT_MAIN();
  const Rect b = bounds();
  constexpr double kStatusBar = 20, kSide = 8;
  // The label and hairline are built on first use, sized from the bar's bounds at that moment; the
  // flexible width lets them follow later changes.
  if (!title_label_) {
    title_label_ = make<Label>(Rect(60, kStatusBar, b.width() - 120, b.height() - kStatusBar));
    title_label_->setAlignment(TextAlignment::Center);
    title_label_->setBold(true);
    title_label_->setAutoresizingMask(kFlexibleWidth);
    addSubview(title_label_);
    hairline_ = make<View>(Rect(0, b.height() - 0.5, b.width(), 0.5));
    hairline_->setBackgroundColor(Color::rgb(0xb2, 0xb2, 0xb2));
    hairline_->setAutoresizingMask(kFlexibleWidth);
    // setHairlineHidden may have been called before the hairline existed, so the remembered flag
    // is applied here.
    hairline_->setHidden(hairline_hidden_);
    addSubview(hairline_);
  }
  for (auto& v : item_views_) v->removeFromSuperview();
  item_views_.clear();
  // The label is emptied when a title view takes its place, or both would be drawn in the same
  // spot.
  title_label_->setText(item.titleView ? std::string() : item.title);
  auto place = [&](const std::shared_ptr<View>& v, double x) {
    Rect f = v->frame();
    // Centres the view vertically in the area below the top 20 points: in a bar 64 high, a view 30
    // high gets y = 20 + (44 - 30) / 2 = 27. Its own size is kept.
    f.origin = {x, kStatusBar + (b.height() - kStatusBar - f.height()) / 2};
    v->setFrame(f);
    addSubview(v);
    item_views_.push_back(v);
  };
  if (item.titleView) place(item.titleView, (b.width() - item.titleView->frame().width()) / 2);
  if (item.leftCustomView) place(item.leftCustomView, kSide);
  if (item.rightCustomView) place(item.rightCustomView, b.width() - kSide - item.rightCustomView->frame().width());
}

// The root waits in pending_root_ because the parent link is made in objectDidMake, once
// construction is complete.
NavigationController::NavigationController(std::shared_ptr<ViewController> root) : pending_root_(std::move(root)) {}

void NavigationController::objectDidMake() {
  ViewController::objectDidMake();
  if (auto root = std::exchange(pending_root_, nullptr)) {
    stack_.push_back(root);
    addChildViewController(root);
  }
}

void NavigationController::loadView() {
  auto v = make<View>(Screen::bounds());
  v->setBackgroundColor(Color::white());
  setView(v);
  // Called for its effect of creating bar_. The bar has to be in the container before
  // placeContent, which uses it as the anchor.
  navigationBar();
  v->addSubview(bar_);
  v->addGestureRecognizer(interactivePopGestureRecognizer());
  if (auto top = topViewController()) placeContent(top);
  updateBar();
}

// Creates the bar on demand, so it can be styled before the view is loaded.
const std::shared_ptr<NavigationBar>& NavigationController::navigationBar() {
  if (!bar_) {
    bar_ = make<NavigationBar>(Rect(0, 0, Screen::bounds().width(), kBarHeight));
    bar_->setBarBackgroundColor(Color::white());
    bar_->setAutoresizingMask(kFlexibleWidth);
  }
  return bar_;
}

const std::shared_ptr<ScreenEdgePanGestureRecognizer>& NavigationController::interactivePopGestureRecognizer() {
  if (!back_swipe_) {
    // The controller owns the recognizer, so a strong capture here would form a cycle that keeps
    // both alive.
    std::weak_ptr<NavigationController> weak = weakSelf<NavigationController>();
    back_swipe_ = make<ScreenEdgePanGestureRecognizer>([weak](GestureRecognizer& r) {
      if (auto nav = weak.lock()) nav->onBackSwipe(static_cast<PanGestureRecognizer&>(r));
    });
    back_swipe_->setDelegate(std::weak_ptr<GestureRecognizerDelegate>(self<NavigationController>()));
  }
  return back_swipe_;
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  bar_hidden_ = hidden;
  // Makes sure bar_ exists before the animation block dereferences it.
  navigationBar();
  Animator::animate("navigationBarHidden", animated ? 0.2 : 0, [this, hidden] { bar_->setHidden(hidden); });
}

void NavigationController::updateBar() {
  if (!bar_) return;
  auto top = topViewController();
  bar_->showItem(top ? top->navigationItem() : NavigationItem{});
  if (isViewLoaded()) view()->bringSubviewToFront(bar_);
}

// Inserts the view at the anchor's index, which puts it directly behind the anchor. The default
// anchor is the bar, so content stays under it; a pop passes the outgoing view so that the
// revealed screen lies beneath. If the anchor isn't found, the index equals the subview count and
// the view goes on top.
void NavigationController::placeContent(const std::shared_ptr<ViewController>& vc, const std::shared_ptr<View>& below) {
  if (!isViewLoaded()) return;
  auto container = view();
  auto v = vc->view();
  v->setFrame(container->bounds());
  v->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  const auto& subs = container->subviews();
  auto anchor = below ? below : std::static_pointer_cast<View>(bar_);
  auto it = std::find(subs.begin(), subs.end(), anchor);
  container->insertSubview(v, size_t(it - subs.begin()));
}

void NavigationController::notifyWillShow(ViewController& vc, bool animated) {
  testing::AppearanceLog::record(name() + ".willShow(" + vc.name() + ")");
  if (auto d = delegate_.lock()) d->navigationControllerWillShow(*this, vc, animated);
}

void NavigationController::notifyDidShow(ViewController& vc, bool animated) {
  testing::AppearanceLog::record(name() + ".didShow(" + vc.name() + ")");
  if (auto d = delegate_.lock()) d->navigationControllerDidShow(*this, vc, animated);
}

// Just the top screen is reported; those it covers stay in the stack but take no part in
// appearance.
std::vector<std::shared_ptr<ViewController>> NavigationController::appearanceChildren() const {
  if (stack_.empty()) return {};
  return {stack_.back()};
}

// This and the next three queries defer to the top screen. With an empty stack they fall back to
// the base class mask, no autorotation, the default style and a visible status bar.
unsigned NavigationController::supportedInterfaceOrientations() const {
  auto top = topViewController();
  return top ? top->supportedInterfaceOrientations() : ViewController::supportedInterfaceOrientations();
}
bool NavigationController::shouldAutorotate() const {
  auto top = topViewController();
  return top ? top->shouldAutorotate() : false;
}
StatusBarStyle NavigationController::preferredStatusBarStyle() const {
  auto top = topViewController();
  return top ? top->preferredStatusBarStyle() : StatusBarStyle::Default;
}
bool NavigationController::prefersStatusBarHidden() const {
  auto top = topViewController();
  return top ? top->prefersStatusBarHidden() : false;
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& vc, bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  if (!vc || !app) return;
  auto keep = self<NavigationController>();
  app->transitions().request("push " + vc->name(), [keep, vc, animated] { keep->runPush(vc, animated); });
}

void NavigationController::runPush(const std::shared_ptr<ViewController>& vc, bool animated) {
  auto app = Application::shared();
  // Checked when the push runs rather than when it is requested, because earlier queued
  // transitions may have changed the stack in the meantime.
  if (std::find(stack_.begin(), stack_.end(), vc) != stack_.end() || vc->parentViewController() ||
      vc->presentingViewController()) {
    log_plain("Pushing a view controller that is already shown (%s) is not supported", vc->name().c_str());
    app->transitions().end();
    return;
  }
  auto old_top = topViewController();
  stack_.push_back(vc);
  addChildViewController(vc);
  vc->view();  // loads it once, before anything else hears of the push
  if (!onScreen() || !old_top) {
    // Covered or not shown: the stack changes silently and the new top waits out of the window.
    if (isViewLoaded()) {
      if (old_top && old_top->isViewLoaded()) old_top->view()->removeFromSuperview();
      placeContent(vc);
      updateBar();
    }
    app->transitions().end();
    return;
  }
  notifyWillShow(*vc, animated);
  old_top->sendAppearance(Phase::WillDisappear, animated);
  vc->sendAppearance(Phase::WillAppear, animated);
  // With no second argument the new view goes just behind the bar, in front of the old top, which
  // stays in place until the completion removes it.
  placeContent(vc);
  updateBar();
  auto keep = self<NavigationController>();
  finishAfter(animated ? kPushDuration : 0,
              [keep, vc, old_top, animated, app] {
                if (old_top->isViewLoaded()) old_top->view()->removeFromSuperview();
                old_top->sendAppearance(Phase::DidDisappear, animated);
                vc->sendAppearance(Phase::DidAppear, animated);
                keep->notifyDidShow(*vc, animated);
                app->transitions().end();
              },
              "push");
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  if (!app || stack_.size() < 2) return nullptr;
  auto keep = self<NavigationController>();
  app->transitions().request("pop", [keep, animated] { keep->runPop(animated, false); });
  return topViewController();
}

void NavigationController::popToRootViewController(bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  if (!app) return;
  auto keep = self<NavigationController>();
  app->transitions().request("pop to root", [keep, animated] { keep->runPop(animated, true); });
}

// Handles both kinds of pop. The stack size is tested again because the request may have waited
// behind other transitions.
void NavigationController::runPop(bool animated, bool toRoot) {
  auto app = Application::shared();
  if (stack_.size() < 2) {
    app->transitions().end();
    return;
  }
  auto old_top = stack_.back();
  // With four screens A, B, C, D, a plain pop keeps three and removes D; a pop to root keeps one
  // and removes B, C and D. Of the removed ones, just the old top gets disappearance messages.
  const size_t keep_count = toRoot ? 1 : stack_.size() - 1;
  std::vector<std::shared_ptr<ViewController>> removed(stack_.begin() + long(keep_count), stack_.end());
  stack_.resize(keep_count);
  auto new_top = stack_.back();
  auto release = [](std::vector<std::shared_ptr<ViewController>>& gone) {
    for (const auto& r : gone) r->removeFromParentViewController();
    gone.clear();  // the last strong references: popped screens go now, on main
  };
  if (!onScreen()) {
    if (isViewLoaded()) {
      if (old_top->isViewLoaded()) old_top->view()->removeFromSuperview();
      placeContent(new_top);
      updateBar();
    }
    // This extra reference is dropped first, so that clearing the list in release can let the old
    // top go.
    old_top.reset();
    release(removed);
    app->transitions().end();
    return;
  }
  notifyWillShow(*new_top, animated);
  old_top->sendAppearance(Phase::WillDisappear, animated);
  new_top->sendAppearance(Phase::WillAppear, animated);
  // Placed behind the outgoing view, which keeps covering it until the completion.
  placeContent(new_top, old_top->view());
  updateBar();
  auto keep = self<NavigationController>();
  // The references move into the completion, which keeps the popped screens alive until they have
  // had DidDisappear. They are released before end(), so they are gone from here before the next
  // queued transition.
  finishAfter(animated ? kPushDuration : 0,
              [keep, old_top = std::move(old_top), new_top, animated, app, removed = std::move(removed),
               release]() mutable {
                if (old_top->isViewLoaded()) old_top->view()->removeFromSuperview();
                old_top->sendAppearance(Phase::DidDisappear, animated);
                new_top->sendAppearance(Phase::DidAppear, animated);
                keep->notifyDidShow(*new_top, animated);
                old_top.reset();
                release(removed);
                app->transitions().end();
              },
              "pop");
}

// Other recognizers are allowed through. The back swipe needs a screen to return to, an idle and
// empty queue and a controller on screen; the swipe delegate is asked last, so it can refuse a
// swipe but can't force one.
bool NavigationController::gestureRecognizerShouldBegin(GestureRecognizer& r) {
  if (&r != back_swipe_.get()) return true;
  auto app = Application::shared();
  if (!app || stack_.size() < 2 || app->transitions().running() || app->transitions().queued() > 0) return false;
  if (!onScreen()) return false;
  if (auto d = swipe_delegate_.lock()) return d->gestureRecognizerShouldBegin(r);
  return true;
}

void NavigationController::onBackSwipe(PanGestureRecognizer& pan) {
  auto app = Application::shared();
  if (!app) return;
  switch (pan.state()) {
    case GestureState::Began: {
      if (stack_.size() < 2 || app->transitions().running()) return;
      swipe_top_ = stack_.back();
      swipe_below_ = stack_[stack_.size() - 2];
      // Holds the queue for the whole gesture: what is asked meanwhile runs after it.
      auto keep = self<NavigationController>();
      // The block reads both swipe members when it runs, so they are set before the request. It
      // doesn't call end(); finishBackSwipe does that once the gesture has settled.
      app->transitions().request("back-swipe", [keep] {
        keep->notifyWillShow(*keep->swipe_below_, true);
        keep->swipe_top_->sendAppearance(Phase::WillDisappear, true);
        keep->swipe_below_->sendAppearance(Phase::WillAppear, true);
        keep->placeContent(keep->swipe_below_, keep->swipe_top_->view());
      });
      break;
    }
    case GestureState::Changed: {
      // An empty swipe_top_ means that no swipe was started at Began, so the later states of the
      // gesture are ignored.
      if (!swipe_top_) return;
      // Leftward movement is cut to 0, so the screen can't be dragged past its resting place.
      const double tx = std::max(0.0, pan.translationInView(nullptr).x);
      auto v = swipe_top_->view();
      Rect f = v->frame();
      f.origin.x = tx;
      v->setFrame(f);
      break;
    }
    case GestureState::Ended:
    case GestureState::Cancelled: {
      if (!swipe_top_) return;
      const double width = view()->bounds().width();
      const double tx = std::max(0.0, pan.translationInView(nullptr).x);
      const double speed = pan.velocityInView(nullptr).x / 1000.0;  // points per millisecond
      // Past half the width, or a fast enough flick over any distance, completes the pop; a
      // cancelled gesture returns the screen.
      const bool pop = pan.state() == GestureState::Ended && (tx > width / 2 || speed > kBackSwipeSpeed);
      // The share of the way still to go sets the time. At 200 of 320 the pop has 120 / 320 =
      // 0.375 of kPushDuration left; letting go slowly at 80 goes back in 0.25 of it.
      const double left = pop ? (width - tx) / width : tx / width;
      finishBackSwipe(pop, kPushDuration * std::clamp(left, 0.0, 1.0));
      break;
    }
    default:
      break;
  }
}

void NavigationController::finishBackSwipe(bool pop, double duration) {
  auto app = Application::shared();
  // Emptying the members ends the gesture's claim on them; the completion works with its own
  // references.
  auto top = std::exchange(swipe_top_, nullptr);
  auto below = std::exchange(swipe_below_, nullptr);
  auto keep = self<NavigationController>();
  // The Will phases sent at the start promised a pop. Abandoning it sends the opposite pair, so
  // that the Did phases in the completion match the last Will each screen received.
  if (!pop) {
    top->sendAppearance(Phase::WillAppear, true);
    below->sendAppearance(Phase::WillDisappear, true);
  }
  finishAfter(std::max(duration, 1.0 / 60),
              [keep, top, below, pop, app]() mutable {
                auto tv = top->view();
                Rect f = tv->frame();
                // Undoes the drag offset in both outcomes, so a popped screen that is pushed again
                // doesn't start out shifted.
                f.origin.x = 0;
                tv->setFrame(f);
                if (pop) {
                  auto& s = keep->stack_;
                  s.erase(std::remove(s.begin(), s.end(), top), s.end());
                  tv->removeFromSuperview();
                  top->sendAppearance(Phase::DidDisappear, true);
                  below->sendAppearance(Phase::DidAppear, true);
                  keep->notifyDidShow(*below, true);
                  top->removeFromParentViewController();
                  // The swipe changes the bar here, once the pop is certain, whereas push and pop
                  // change it at their start.
                  keep->updateBar();
                } else {
                  if (below->isViewLoaded()) below->view()->removeFromSuperview();
                  below->sendAppearance(Phase::DidDisappear, true);
                  top->sendAppearance(Phase::DidAppear, true);
                }
                top.reset();
                app->transitions().end();
              },
              "back-swipe");
}

}  // namespace platform::ui
