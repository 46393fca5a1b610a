// A container with a content controller in the centre and a menu controller on the left, both its
// children. The menu opens by `presentLeftMenu` or by a pan on the container's root view, and closes
// by `hideMenu` or a pan on the content. The pan takes a touch only when the hit view is the root
// view itself (menu closed: a root view that claims an edge strip lets the drag start there) or
// anything on the content (menu open); being deeper than a navigation controller's back-swipe, it
// wins where the root view claims the touch. While the menu shows, the content's visible strip is
// covered: a tap there hides the menu, a pan moves it, and neither reaches the content. The menu
// hears its appearance by hand-forwarding.
#pragma once

#include <memory>

#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

class SideMenuContainer;

class SideMenuDelegate {
 public:
  virtual ~SideMenuDelegate() = default;
  virtual void sideMenuDidRecognizePanGesture(SideMenuContainer&, PanGestureRecognizer&) {}
  virtual void sideMenuWillShowMenu(SideMenuContainer&, ViewController&) {}
  virtual void sideMenuDidShowMenu(SideMenuContainer&, ViewController&) {}
  virtual void sideMenuWillHideMenu(SideMenuContainer&, ViewController&) {}
  virtual void sideMenuDidHideMenu(SideMenuContainer&, ViewController&) {}
};

class SideMenuContainer : public ViewController {
 public:
  SideMenuContainer(std::shared_ptr<ViewController> content, std::shared_ptr<ViewController> leftMenu);

  // Settings (recorded; the layout below uses the fade, the duration and the menu width).
  StatusBarStyle menuPreferredStatusBarStyle = StatusBarStyle::Default;
  double contentViewFadeOutAlpha = 1.0;
  bool scaleContentView = true;
  bool scaleMenuView = true;
  bool fadeMenuView = true;
  bool bouncesHorizontally = true;
  bool parallaxEnabled = true;
  double animationDuration = 0.35;  // seconds
  double contentViewInPortraitOffsetCenterX = 30;
  double contentViewInLandscapeOffsetCenterX = 30;
  double leftMenuWidth = 260;  // points

  void setDelegate(std::weak_ptr<SideMenuDelegate> d) { delegate_ = std::move(d); }
  const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
  const std::shared_ptr<ViewController>& leftMenuViewController() const { return menu_; }
  void presentLeftMenu();
  void hideMenu(bool animated);
  bool menuVisible() const { return visible_; }
  // Hides the menu while it shows.
  bool performEscape() override;
  const std::shared_ptr<PanGestureRecognizer>& panGestureRecognizer();

  void loadView() override;
  std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;
  std::shared_ptr<ViewController> childForStatusBarAndOrientation() const override { return content_; }
  StatusBarStyle preferredStatusBarStyle() const override;

 protected:
  // The root view; a subclass returns one that claims an edge strip for the pan.
  virtual std::shared_ptr<View> makeRootView(Rect frame);
  void objectDidMake() override;

 private:
  friend class SidePan;
  void onPan(PanGestureRecognizer& pan);
  void setOpenFraction(double f);
  void show(bool animated);
  void hide(bool animated);

  std::shared_ptr<ViewController> content_, menu_;
  std::weak_ptr<SideMenuDelegate> delegate_;
  std::shared_ptr<PanGestureRecognizer> pan_;
  // Over the content while the menu shows, at the content's place: takes what lands there.
  std::shared_ptr<View> cover_;
  bool visible_ = false;
  bool menu_in_transition_ = false;
  double pan_start_ = 0;
};

}  // namespace platform::ui
