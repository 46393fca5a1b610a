// A stack of screens with a bar on top. Push and pop hear, in order: the pushed screen's first
// load, the delegate's willShow, the leaving screen's willDisappear, the arriving screen's
// willAppear, then (0.35 s later when animated) the leaving screen's didDisappear, the arriving
// screen's didAppear and the delegate's didShow. A popped screen is released on main after its
// didDisappear. While covered by a full-screen modal the stack changes silently.
//
// The back-swipe is a screen-edge pan on the controller's view. It begins only when enabled, with at
// least two screens, no transition running and the back-swipe delegate agreeing; released past half
// the width or faster than 0.5 pt/ms it pops, otherwise the top screen stays (it hears willDisappear,
// then willAppear and didAppear).
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

class NavigationController;

class NavigationControllerDelegate {
 public:
  virtual ~NavigationControllerDelegate() = default;
  virtual void navigationControllerWillShow(NavigationController&, ViewController&, bool /*animated*/) {}
  virtual void navigationControllerDidShow(NavigationController&, ViewController&, bool /*animated*/) {}
};

// The bar: an opaque background colour, the layer shadow, whether the hairline under it shows, and
// the top screen's navigation item (title or title view in the middle, custom views at the sides).
class NavigationBar : public View {
 public:
  using View::View;
  Color barBackgroundColor() const { return bar_color_; }
  void setBarBackgroundColor(Color c);
  bool hairlineHidden() const { return hairline_hidden_; }
  void setHairlineHidden(bool h);
  // Shows `item` (the views move into the bar).
  void showItem(const NavigationItem& item);
  const std::shared_ptr<Label>& titleLabel() const { return title_label_; }
  const char* kindName() const override { return "NavigationBar"; }

 private:
  Color bar_color_ = Color::white();
  bool hairline_hidden_ = false;
  std::shared_ptr<Label> title_label_;
  std::shared_ptr<View> hairline_;
  std::vector<std::shared_ptr<View>> item_views_;
};

class NavigationController : public ViewController, public GestureRecognizerDelegate {
 public:
  static constexpr double kBarHeight = 64;           // points, status bar included
  static constexpr double kPushDuration = 0.35;      // seconds
  static constexpr double kBackSwipeSpeed = 0.5;     // points per millisecond

  explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);

  virtual void pushViewController(const std::shared_ptr<ViewController>& vc, bool animated);
  // The screen that will leave (the top now), or nullptr when the stack holds one.
  std::shared_ptr<ViewController> popViewController(bool animated);
  void popToRootViewController(bool animated);
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  std::shared_ptr<ViewController> topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }

  void setDelegate(std::weak_ptr<NavigationControllerDelegate> d) { delegate_ = std::move(d); }

  const std::shared_ptr<NavigationBar>& navigationBar();
  bool navigationBarHidden() const { return bar_hidden_; }
  void setNavigationBarHidden(bool hidden, bool animated);

  // The back-swipe.
  const std::shared_ptr<ScreenEdgePanGestureRecognizer>& interactivePopGestureRecognizer();
  void setBackSwipeDelegate(std::weak_ptr<GestureRecognizerDelegate> d) { swipe_delegate_ = std::move(d); }
  bool gestureRecognizerShouldBegin(GestureRecognizer& r) override;

  std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;
  std::shared_ptr<ViewController> childForStatusBarAndOrientation() const override { return topViewController(); }
  unsigned supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;
  StatusBarStyle preferredStatusBarStyle() const override;
  bool prefersStatusBarHidden() const override;

  void loadView() override;

 protected:
  void objectDidMake() override;

 private:
  void runPush(const std::shared_ptr<ViewController>& vc, bool animated);
  void runPop(bool animated, bool toRoot);
  void onBackSwipe(PanGestureRecognizer& pan);
  void finishBackSwipe(bool pop, double duration);
  bool onScreen() const { return appearance() == Appearance::Appeared; }
  void placeContent(const std::shared_ptr<ViewController>& vc, const std::shared_ptr<View>& below = nullptr);
  void updateBar();
  void notifyWillShow(ViewController& vc, bool animated);
  void notifyDidShow(ViewController& vc, bool animated);

  std::shared_ptr<ViewController> pending_root_;
  std::vector<std::shared_ptr<ViewController>> stack_;
  std::weak_ptr<NavigationControllerDelegate> delegate_;
  std::weak_ptr<GestureRecognizerDelegate> swipe_delegate_;
  std::shared_ptr<NavigationBar> bar_;
  std::shared_ptr<ScreenEdgePanGestureRecognizer> back_swipe_;
  bool bar_hidden_ = false;
  // The back-swipe in progress: the screen leaving and the one beneath.
  std::shared_ptr<ViewController> swipe_top_, swipe_below_;
};

}  // namespace platform::ui
