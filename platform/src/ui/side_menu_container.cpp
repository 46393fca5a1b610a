/*
 * Slides a content view aside to uncover a menu beneath it. Calls, the escape action, a tap on the
 * cover and the pan lead to the same show and hide steps, which animate one open fraction between
 * 0 and 1 and report to the delegate. Those steps also send the menu its appearance calls, and the
 * transition flag keeps the menu out of the general list of children meanwhile. The menu counts as
 * visible from the start of showing until the end of hiding.
 */
#include "platform/ui/side_menu_container.h"

#include <algorithm>

#include "platform/ui/animator.h"
#include "platform/ui/screen.h"

namespace platform::ui {

// Takes the touch only where the container says so (see the header).
class SidePan : public PanGestureRecognizer {
 public:
  using PanGestureRecognizer::PanGestureRecognizer;
  std::weak_ptr<SideMenuContainer> container;
  const char* kindName() const override { return "SideMenuPan"; }

 protected:
  // Lets the base class record the touch, then fails the pan unless the touch landed on the root
  // view itself or, with the menu open, on the cover or the content. Touches on the closed content
  // and on the menu's own views are thereby left to other recognizers.
  void touchesBegan(const Touches& touches, const TouchEvent& event) override {
    PanGestureRecognizer::touchesBegan(touches, event);
    auto c = container.lock();
    auto hit = touches.empty() ? nullptr : touches.front()->view.lock();
    // Without a container, a hit view or a loaded view there is nothing to compare, so the pan
    // fails.
    if (!c || !hit || !c->isViewLoaded()) return setState(GestureState::Failed);
    const bool on_root = hit == c->view();
    const bool on_content = hit == c->cover_ || (c->content_ && c->content_->isViewLoaded() &&
                            (hit == c->content_->view() || hit->isDescendantOf(c->content_->view().get())));
    if (!(on_root || (c->visible_ && on_content))) setState(GestureState::Failed);
  }
};

SideMenuContainer::SideMenuContainer(std::shared_ptr<ViewController> content, std::shared_ptr<ViewController> leftMenu)
    : content_(std::move(content)), menu_(std::move(leftMenu)) {}

void SideMenuContainer::objectDidMake() {
  ViewController::objectDidMake();
  if (content_) addChildViewController(content_);
  if (menu_) addChildViewController(menu_);
}

std::shared_ptr<View> SideMenuContainer::makeRootView(Rect frame) { return make<View>(frame); }

// Made on first use, so callers can get the recognizer before the view loads; loadView then
// attaches the same one.
const std::shared_ptr<PanGestureRecognizer>& SideMenuContainer::panGestureRecognizer() {
  if (!pan_) {
    std::weak_ptr<SideMenuContainer> weak = weakSelf<SideMenuContainer>();
    auto pan = make<SidePan>([weak](GestureRecognizer& r) {
      if (auto c = weak.lock()) c->onPan(static_cast<PanGestureRecognizer&>(r));
    });
    pan->container = weak;
    pan_ = pan;
  }
  return pan_;
}

// Order sets the stacking: menu at the bottom, content over it, and the cover on top to catch taps
// while the menu is open.
void SideMenuContainer::loadView() {
  auto root = makeRootView(Screen::bounds());
  root->setBackgroundColor(Color::black());
  setView(root);
  if (menu_) {
    auto mv = menu_->view();
    mv->setFrame({0, 0, leftMenuWidth, root->bounds().height()});
    mv->setHidden(true);
    root->addSubview(mv);
  }
  if (content_) {
    auto cv = content_->view();
    cv->setFrame(root->bounds());
    root->addSubview(cv);
    cover_ = make<View>(root->bounds());
    cover_->setHidden(true);
    // Weak, because the container holds the cover and so, through it, this callback.
    std::weak_ptr<SideMenuContainer> weak = weakSelf<SideMenuContainer>();
    cover_->addGestureRecognizer(make<TapGestureRecognizer>([weak](GestureRecognizer& r) {
      auto c = weak.lock();
      if (c && r.state() == GestureState::Ended) c->hideMenu(true);
    }));
    root->addSubview(cover_);
  }
  root->addGestureRecognizer(panGestureRecognizer());
}

// The menu is left out during a transition, since show and hide drive its appearance calls
// themselves and it would otherwise get them twice.
std::vector<std::shared_ptr<ViewController>> SideMenuContainer::appearanceChildren() const {
  std::vector<std::shared_ptr<ViewController>> out;
  if (content_) out.push_back(content_);
  if (menu_ && visible_ && !menu_in_transition_) out.push_back(menu_);
  return out;
}

StatusBarStyle SideMenuContainer::preferredStatusBarStyle() const {
  // visible_ stays true until hiding completes, so the menu's style lasts through the closing
  // animation.
  if (visible_) return menuPreferredStatusBarStyle;
  return content_ ? content_->preferredStatusBarStyle() : StatusBarStyle::Default;
}

// Puts every view in the state for one fraction. With a menu 200 wide, a fade-out alpha of 0.6 and
// f = 0.5, the content moves to x = 100 at alpha 1 - 0.4 * 0.5 = 0.8. At 0 the cover and menu are
// hidden.
void SideMenuContainer::setOpenFraction(double f) {
  f = std::clamp(f, 0.0, 1.0);
  if (!content_ || !content_->isViewLoaded()) return;
  auto cv = content_->view();
  Rect r = cv->frame();
  r.origin.x = leftMenuWidth * f;
  cv->setFrame(r);
  cv->setAlpha(1 - (1 - contentViewFadeOutAlpha) * f);
  if (cover_) {
    cover_->setFrame(r);
    cover_->setHidden(f <= 0);
  }
  if (menu_ && menu_->isViewLoaded()) {
    menu_->view()->setHidden(f <= 0);
    if (fadeMenuView) menu_->view()->setAlpha(std::max(f, 0.0));
  }
}

void SideMenuContainer::presentLeftMenu() {
  PLATFORM_UI_ASSERT_MAIN();
  if (visible_ || !menu_) return;
  // Loads the view first, because setOpenFraction does nothing until the content view is loaded.
  view();
  show(true);
}

void SideMenuContainer::hideMenu(bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!visible_) return;
  hide(animated);
}

// Returns true if the escape was used to close the menu, false if there was nothing to close.
bool SideMenuContainer::performEscape() {
  if (!visible_) return false;
  hideMenu(true);
  return true;
}

// Needs a non-null menu, which both callers check. The completion holds a strong reference, so the
// container outlives the animation.
void SideMenuContainer::show(bool animated) {
  auto keep = self<SideMenuContainer>();
  visible_ = true;
  menu_in_transition_ = true;
  if (auto d = delegate_.lock()) d->sideMenuWillShowMenu(*this, *menu_);
  // A container that is not on screen itself must not tell its menu that it is appearing.
  if (appearance() == Appearance::Appeared) menu_->beginAppearanceTransition(true, animated);
  Animator::animate("sideMenuShow", animated ? animationDuration : 0, [this] { setOpenFraction(1); },
                    [keep](bool) {
                      keep->menu_in_transition_ = false;
                      // Checked again because either state may have changed during the animation;
                      // an end call without a matching begin would break the pairing.
                      if (keep->appearance() == Appearance::Appeared &&
                          keep->menu_->appearance() == Appearance::Appearing)
                        keep->menu_->endAppearanceTransition();
                      if (auto d = keep->delegate_.lock()) d->sideMenuDidShowMenu(*keep, *keep->menu_);
                    });
}

void SideMenuContainer::hide(bool animated) {
  auto keep = self<SideMenuContainer>();
  menu_in_transition_ = true;
  if (auto d = delegate_.lock()) d->sideMenuWillHideMenu(*this, *menu_);
  // Remembered for the completion, so the end call is sent exactly when the begin call was.
  const bool forward = menu_->appearance() == Appearance::Appeared || menu_->appearance() == Appearance::Appearing;
  if (forward) menu_->beginAppearanceTransition(false, animated);
  Animator::animate("sideMenuHide", animated ? animationDuration : 0, [this] { setOpenFraction(0); },
                    [keep, forward](bool) {
                      keep->visible_ = false;
                      keep->menu_in_transition_ = false;
                      if (forward) keep->menu_->endAppearanceTransition();
                      if (auto d = keep->delegate_.lock()) d->sideMenuDidHideMenu(*keep, *keep->menu_);
                    });
}

void SideMenuContainer::onPan(PanGestureRecognizer& pan) {
  auto keep = self<SideMenuContainer>();
  if (auto d = delegate_.lock()) d->sideMenuDidRecognizePanGesture(*this, pan);
  if (!menu_ || !content_) return;
  const double tx = pan.translationInView(nullptr).x;
  switch (pan.state()) {
    case GestureState::Began:
      // The drag is measured from where the content stands, so a pan that starts with the menu
      // open starts from its open position and not from 0.
      pan_start_ = content_->view()->frame().origin.x;
      if (menu_->isViewLoaded()) menu_->view()->setHidden(false);
      [[fallthrough]];
    case GestureState::Changed: {
      double x = pan_start_ + tx;
      if (!bouncesHorizontally) x = std::clamp(x, 0.0, leftMenuWidth);
      setOpenFraction(x / leftMenuWidth);
      break;
    }
    case GestureState::Ended:
    case GestureState::Cancelled: {
      const double v = pan.velocityInView(nullptr).x;
      const double x = content_->view()->frame().origin.x;
      // A moving finger decides by its direction, a still one by whether the content is past half
      // the menu width. Cancelling closes.
      const bool open = pan.state() == GestureState::Ended && (v > 0 || (v == 0 && x > leftMenuWidth / 2));
      if (open && !visible_) {
        show(true);
      } else if (!open && visible_) {
        hide(true);
      } else {
        // The menu is already in the wanted state, so the views are only put back in place, with
        // no delegate or appearance calls. For a width of 200, an open menu dragged to 150 and
        // released at rest goes back to 200 this way.
        Animator::animate("sideMenuSettle", animationDuration, [this, open] { setOpenFraction(open ? 1 : 0); });
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace platform::ui
