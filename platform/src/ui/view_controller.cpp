/*
 * Runs the life of a screen: its view is loaded on first use, its appearance callbacks pass
 * through a small state machine, and modals are shown and dismissed. Root changes, presents and
 * dismissals are steps in the application's TransitionQueue, and a step must call end() on
 * whichever path it takes, or later ones wait. The presenter owns the presented controller, which
 * points back weakly. At the end, Window swaps its root controller through the same queue.
 */
#include "platform/ui/view_controller.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/screen.h"
#include "platform/ui/testing/appearance_log.h"
#include "platform/ui/transition_queue.h"
#include "platform/ui/window.h"
#include "transition_timing.h"

namespace platform::ui {
namespace {

constexpr double kPresentDuration = 0.4;  // seconds a full-screen present or dismiss takes

const char* phaseName(ViewController::Phase p) {
  switch (p) {
    case ViewController::Phase::WillAppear: return "viewWillAppear";
    case ViewController::Phase::DidAppear: return "viewDidAppear";
    case ViewController::Phase::WillDisappear: return "viewWillDisappear";
    case ViewController::Phase::DidDisappear: return "viewDidDisappear";
  }
  return "?";
}

}  // namespace

void finishAfter(double duration, std::function<void()> finish, const char* label) {
  // Runs inside the caller, so end() can arrive while the queue is still in its step; the queue's
  // own loop then takes the next one.
  if (duration <= 0) {
    finish();
    return;
  }
  TimerOptions o;
  o.settles = true;
  o.label = label;
  main_post_after(duration, std::move(finish), o);
}

ViewController::ViewController() = default;

ViewController::~ViewController() {
  // The console line every screen writes when it goes, so leaks show in a run's output.
  log_plain("%s..........dealloc.......", name_.c_str());
  testing::AppearanceLog::record(name_ + ".dealloc");
}

// Taken after construction, because inside the constructor the object's dynamic type is still
// ViewController.
void ViewController::objectDidMake() { name_ = className(*this); }

std::shared_ptr<View> ViewController::view() {
  PLATFORM_UI_ASSERT_MAIN();
  if (!view_) {
    loadView();
    // An override of loadView() may set no view; a plain one stands in. view_ is therefore set
    // before viewDidLoad(), where calling view() returns it and does not load again.
    if (!view_) setView(make<View>());
    testing::AppearanceLog::record(name_ + ".viewDidLoad");
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  PLATFORM_UI_ASSERT_MAIN();
  // The old view must lose its link, or its responder chain would still lead to this controller.
  if (view_) view_->setViewController({});
  view_ = std::move(view);
  if (view_) view_->setViewController(weakSelf<Responder>());
}

void ViewController::loadView() {
  auto v = make<View>(Screen::bounds());
  v->setBackgroundColor(Color::white());
  setView(v);
}

std::shared_ptr<Responder> ViewController::nextResponder() const {
  // Reads view_ and not view(), so asking for the next responder does not load a view.
  if (view_) {
    if (auto s = view_->superview()) return s;
  }
  if (auto p = parent_.lock()) return p;
  return presenting_.lock();
}

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!child || child.get() == this) return;
  // A child has one parent: it leaves the old one first, and adding it again to the same parent
  // changes nothing.
  if (auto old = child->parentViewController(); old && old.get() != this) child->removeFromParentViewController();
  if (std::find(children_.begin(), children_.end(), child) != children_.end()) return;
  children_.push_back(child);
  child->parent_ = weakSelf<ViewController>();
}

void ViewController::removeFromParentViewController() {
  PLATFORM_UI_ASSERT_MAIN();
  auto p = parent_.lock();
  parent_.reset();
  if (!p) return;
  // The parent's list may hold the last reference, and this object must live until the erase is
  // done.
  auto keep = self<ViewController>();
  auto& c = p->children_;
  c.erase(std::remove(c.begin(), c.end(), keep), c.end());
}

void ViewController::sendAppearance(Phase phase, bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  // A callback that would not change the state (appearing twice, a did without its will) is not
  // sent: covered and off-screen controllers stay silent.
  switch (phase) {
    case Phase::WillAppear:
      // A will may reverse a transition half way: a controller that is Disappearing can go back to
      // Appearing. A did must match its own will, so DidAppear on a Disappeared controller is
      // dropped.
      if (appearance_ == Appearance::Appearing || appearance_ == Appearance::Appeared) return;
      appearance_ = Appearance::Appearing;
      break;
    case Phase::DidAppear:
      if (appearance_ != Appearance::Appearing) return;
      appearance_ = Appearance::Appeared;
      break;
    case Phase::WillDisappear:
      if (appearance_ == Appearance::Disappearing || appearance_ == Appearance::Disappeared) return;
      appearance_ = Appearance::Disappearing;
      break;
    case Phase::DidDisappear:
      if (appearance_ != Appearance::Disappearing) return;
      appearance_ = Appearance::Disappeared;
      break;
  }
  // The state is already updated here, so a callback that sends the same phase again is ignored.
  // The reference keeps this object alive if a callback releases it.
  auto keep = self<ViewController>();
  // Gives entries such as "Name.viewWillAppear(1)", with 1 for animated and 0 for not.
  testing::AppearanceLog::record(name_ + "." + phaseName(phase) + (animated ? "(1)" : "(0)"));
  switch (phase) {
    case Phase::WillAppear: viewWillAppear(animated); break;
    case Phase::DidAppear: viewDidAppear(animated); break;
    case Phase::WillDisappear: viewWillDisappear(animated); break;
    case Phase::DidDisappear: viewDidDisappear(animated); break;
  }
  // Children follow after this controller's own callback, and each one filters the phase by its
  // own state.
  for (const auto& child : appearanceChildren()) child->sendAppearance(phase, animated);
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  // endAppearanceTransition() takes no arguments, so the direction and the animated flag are kept
  // here for its matching did.
  manual_appearing_ = appearing;
  manual_animated_ = animated;
  ++manual_depth_;
  sendAppearance(appearing ? Phase::WillAppear : Phase::WillDisappear, animated);
}

void ViewController::endAppearanceTransition() {
  PLATFORM_UI_ASSERT_MAIN();
  // An end without a begin is logged and sends nothing, so the depth cannot go below zero.
  if (manual_depth_ == 0) {
    log_plain("Unbalanced calls to begin/end appearance transitions for %s.", name_.c_str());
    return;
  }
  --manual_depth_;
  sendAppearance(manual_appearing_ ? Phase::DidAppear : Phase::DidDisappear, manual_animated_);
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  // The search starts at the parent, so a navigation controller gets the one around it, not
  // itself.
  for (auto p = parent_.lock(); p; p = p->parent_.lock()) {
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(p)) return nav;
  }
  return nullptr;
}

// The topmost parent presents on behalf of its children: for a page inside a navigation
// controller, a full-screen modal covers the navigation controller's view too.
std::shared_ptr<ViewController> ViewController::presentationContainer() {
  auto c = self<ViewController>();
  while (auto p = c->parent_.lock()) c = p;
  return c;
}

void ViewController::becomeRootOf(const std::shared_ptr<Window>& window) {
  auto app = Application::shared();
  if (!app || !window) return;
  auto keep = self<ViewController>();
  // The step holds the controller and the window, so both live until the queue reaches it, perhaps
  // after other transitions.
  app->transitions().request("root " + name_, [keep, window, app] {
    auto v = keep->view();
    v->setFrame(window->bounds());
    keep->sendAppearance(Phase::WillAppear, false);
    // Index 0 puts the root's view behind whatever the window already shows.
    window->insertSubview(v, 0);
    keep->sendAppearance(Phase::DidAppear, false);
    app->transitions().end();
  });
}

void ViewController::presentViewController(const std::shared_ptr<ViewController>& vc, bool animated,
                                           Completion completion) {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  if (!vc || !app) return;
  auto container = presentationContainer();
  app->transitions().request("present " + vc->name(), [container, vc, animated, completion, app] {
    container->runPresent(vc, animated, completion);
  });
}

void ViewController::runPresent(const std::shared_ptr<ViewController>& vc, bool animated, Completion completion) {
  auto app = Application::shared();
  if (!app) return;
  // Checked when the step runs and not when it is requested, because earlier steps in the queue
  // may change who presents whom. A refusal still calls end() so that the queue moves on, but it
  // does not run the completion.
  if (presented_ || vc->presenting_.lock() || vc->parent_.lock()) {
    log_plain("Warning: Attempt to present %s on %s which is already presenting %s", vc->name().c_str(),
              name_.c_str(), presented_ ? presented_->name().c_str() : "(in use)");
    app->transitions().end();
    return;
  }
  // Reads view_ directly, so a presenter without a loaded view falls back to the key window and
  // does not load one.
  std::shared_ptr<Window> window = view_ ? view_->window() : nullptr;
  if (!window) window = app->keyWindow();
  if (!window) {
    log_plain("Warning: Attempt to present %s on %s whose view is not in the window hierarchy", vc->name().c_str(),
              name_.c_str());
    app->transitions().end();
    return;
  }
  // Both links are set before vc->view() below, so code run while the new view loads can already
  // see its presenter.
  presented_ = vc;
  vc->presenting_ = weakSelf<ViewController>();
  const bool full = vc->style_ == ModalPresentationStyle::FullScreen;
  const bool anim = animated && full;  // alerts and sheets appear at once
  auto v = vc->view();
  v->setFrame(window->bounds());
  auto self_vc = self<ViewController>();
  // Under an alert or sheet this controller stays visible, so it gets no disappearance callbacks.
  if (full) sendAppearance(Phase::WillDisappear, anim);
  vc->sendAppearance(Phase::WillAppear, anim);
  window->addSubview(v);
  finishAfter(anim ? kPresentDuration : 0,
              [self_vc, vc, full, anim, completion, app] {
                if (full && self_vc->view_) {
                  // The covered views leave the window so that nothing under a full-screen modal draws.
                  if (auto s = self_vc->view_->superview()) {
                    // The place is noted before the view is removed, since the index can be read
                    // only while it is in the list. runDismiss() uses it to put the view back.
                    const auto& subs = s->subviews();
                    self_vc->covered_index_ =
                        size_t(std::find(subs.begin(), subs.end(), self_vc->view_) - subs.begin());
                    self_vc->covered_super_ = s;
                    self_vc->view_->removeFromSuperview();
                  }
                  self_vc->sendAppearance(Phase::DidDisappear, anim);
                }
                vc->sendAppearance(Phase::DidAppear, anim);
                // The transition still counts as running here, so a present or dismiss requested
                // by the completion is queued and starts after end().
                if (completion) completion();
                app->transitions().end();
              },
              "present");
}

void ViewController::dismissViewController(bool animated, Completion completion) {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  if (!app) return;
  auto keep = self<ViewController>();
  app->transitions().request("dismiss " + name_, [keep, animated, completion, app] {
    // Chosen when the step runs: this controller if it presents something, else its presenter,
    // else the presenter of its topmost parent. If A presents a navigation controller holding B, a
    // dismissal from B takes the third way and A closes its modal.
    auto target = keep->presented_ ? keep : keep->presenting_.lock();
    if (!target) target = keep->presentationContainer()->presenting_.lock();
    // With nothing to dismiss, the step just ends and the completion is not run.
    if (!target || !target->presented_) {
      app->transitions().end();
      return;
    }
    target->runDismiss(animated, completion);
  });
}

void ViewController::runDismiss(bool animated, Completion completion) {
  auto app = Application::shared();
  // The caller has checked that presented_ is set. This copy keeps the modal alive after the link
  // is cleared.
  auto vc = presented_;
  if (vc->presented_) vc->dropPresentation();  // what it presents goes with it
  const bool full = vc->style_ == ModalPresentationStyle::FullScreen;
  const bool anim = animated && full;
  vc->sendAppearance(Phase::WillDisappear, anim);
  if (full && view_) {
    // The view goes back only if its old superview still exists and it has not been placed
    // elsewhere. The index is clamped because siblings may have left. A view noted at 0 returns to
    // 0, beneath the modal's view, so it is already there while the dismissal runs.
    if (auto s = covered_super_.lock(); s && !view_->superview()) {
      s->insertSubview(view_, std::min(covered_index_, s->subviews().size()));
    }
    covered_super_.reset();
    sendAppearance(Phase::WillAppear, anim);
  }
  auto self_vc = self<ViewController>();
  finishAfter(anim ? kPresentDuration : 0,
              [self_vc, vc, full, anim, completion, app] {
                if (vc->view_) vc->view_->removeFromSuperview();
                vc->sendAppearance(Phase::DidDisappear, anim);
                if (full) self_vc->sendAppearance(Phase::DidAppear, anim);
                // Both links are cleared before the completion and end(), so a present queued next
                // finds the two controllers free.
                self_vc->presented_.reset();
                vc->presenting_.reset();
                if (completion) completion();
                if (app) app->transitions().end();
              },
              "dismiss");
}

void ViewController::dropPresentation() {
  if (!presented_) return;
  // The link is cut before going deeper, and the local reference keeps the controller alive. If A
  // presents B and B presents C, C's view is removed first, then B's. This runs outside the queue
  // and sends no appearance callbacks.
  auto vc = std::exchange(presented_, nullptr);
  vc->dropPresentation();
  if (vc->view_) vc->view_->removeFromSuperview();
  vc->presenting_.reset();
}

// --- Window's root controller ---------------------------------------------------------------

void Window::setRootViewController(std::shared_ptr<ViewController> root) {
  PLATFORM_UI_ASSERT_MAIN();
  if (root_ == root) return;
  if (root_) {
    root_->dropPresentation();
    // The check avoids loading a view just to remove it.
    if (root_->isViewLoaded()) root_->view()->removeFromSuperview();
  }
  root_ = std::move(root);
  // The old root's view is gone at once, but the new one arrives through the queue, so it may wait
  // for a transition that is still running.
  if (root_) root_->becomeRootOf(self<Window>());
}

}  // namespace platform::ui
