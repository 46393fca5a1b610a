// A screen: it owns a view made on first use (`loadView` then `viewDidLoad`), child controllers and
// what it presents, and it hears when its view comes and goes (`viewWillAppear` ... `viewDidDisappear`,
// each with the animated flag). Children hear with their parent, all will-callbacks of a transition
// before any did-callback. Transitions run one at a time (see `TransitionQueue`).
//
// Presenting full screen covers the presenter's visible chain, which hears will/didDisappear and
// leaves the window when the transition ends; an alert or sheet (`OverCurrentContext`) sits over
// its presenter, which hears nothing and stays in the window. A controller that already presents
// something refuses a second presentation with a console line; a child presents through the
// outermost container it sits in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/responder.h"
#include "platform/ui/view.h"

namespace platform::ui {

class NavigationController;

enum class ModalPresentationStyle { FullScreen, OverCurrentContext };

// Portrait, landscape left, landscape right as bits of a mask (portrait only = 2, all = 30).
enum InterfaceOrientationMask : unsigned {
  kOrientationMaskPortrait = 1u << 1,
  kOrientationMaskLandscapeLeft = 1u << 4,
  kOrientationMaskLandscapeRight = 1u << 3,
  kOrientationMaskAll = 30,
};

// What a navigation bar shows for a controller.
struct NavigationItem {
  std::string title;
  std::shared_ptr<View> leftCustomView;
  std::shared_ptr<View> rightCustomView;
  std::shared_ptr<View> titleView;
};

class ViewController : public Responder {
 public:
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  using Completion = std::function<void()>;

  ViewController();
  ~ViewController() override;

  // The view, made on the first call.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view);
  // Makes the view (the default: a white view the size of the screen). Override, call `setView`.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  Appearance appearance() const { return appearance_; }

  // Containment.
  void addChildViewController(const std::shared_ptr<ViewController>& child);
  void removeFromParentViewController();
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
  // Controllers that hear this one's appearance callbacks (a navigation controller: only its top).
  virtual std::vector<std::shared_ptr<ViewController>> appearanceChildren() const { return children_; }
  // By hand, for a container that shows a controller which is not its child (balanced pairs).
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();

  // Presentation.
  void presentViewController(const std::shared_ptr<ViewController>& vc, bool animated, Completion completion = nullptr);
  // Dismisses what this controller presents, or this controller when it presents nothing.
  void dismissViewController(bool animated, Completion completion = nullptr);
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  ModalPresentationStyle modalPresentationStyle() const { return style_; }
  void setModalPresentationStyle(ModalPresentationStyle s) { style_ = s; }

  // The nearest navigation controller up the parents.
  std::shared_ptr<NavigationController> navigationController() const;
  NavigationItem& navigationItem() { return item_; }
  const std::string& title() const { return item_.title; }
  void setTitle(std::string t) { item_.title = std::move(t); }

  // Orientation and status bar: what the screen answers (portrait only unless overridden). The
  // application asks these through `Application` and the answers are recorded for tests.
  virtual unsigned supportedInterfaceOrientations() const { return kOrientationMaskPortrait; }
  virtual bool shouldAutorotate() const { return false; }
  virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::Default; }
  virtual bool prefersStatusBarHidden() const { return false; }
  // The controller whose answers count: containers pass the questions to their visible screen.
  virtual std::shared_ptr<ViewController> childForStatusBarAndOrientation() const { return nullptr; }

  std::shared_ptr<Responder> nextResponder() const override;
  // The class name used in console lines and the appearance log.
  const std::string& name() const { return name_; }

  // Framework side: calls the callback of `phase` on this controller and its appearance children
  // (parent first), updating the state and writing the appearance log.
  enum class Phase { WillAppear, DidAppear, WillDisappear, DidDisappear };
  void sendAppearance(Phase phase, bool animated);
  // Parent link, set by containers.
  void setParent(const std::shared_ptr<ViewController>& parent) { parent_ = parent; }
  // The window's root: shown without animation, through the transition queue.
  void becomeRootOf(const std::shared_ptr<Window>& window);
  // Removes a presented controller without callbacks (its presenter is going away).
  void dropPresentation();

 protected:
  void objectDidMake() override;

 private:
  void runPresent(const std::shared_ptr<ViewController>& vc, bool animated, Completion completion);
  void runDismiss(bool animated, Completion completion);
  std::shared_ptr<ViewController> presentationContainer();

  std::string name_ = "ViewController";
  std::shared_ptr<View> view_;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::weak_ptr<ViewController> parent_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  ModalPresentationStyle style_ = ModalPresentationStyle::FullScreen;
  Appearance appearance_ = Appearance::Disappeared;
  NavigationItem item_;
  // Where the covered view sat, to put it back on dismissal.
  std::weak_ptr<View> covered_super_;
  size_t covered_index_ = 0;
  int manual_depth_ = 0;
  bool manual_appearing_ = false;
  bool manual_animated_ = false;
};

}  // namespace platform::ui
