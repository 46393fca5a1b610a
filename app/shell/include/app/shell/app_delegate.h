// Process start: the launch sequence, the open-URL routing, the orientation mask, the app's one
// navigation controller and its root screen, the login gate. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/application.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "app/shell/navigation_show_handler.h"

// The app's navigation controller: every screen is pushed on it. It passes the orientation and
// status-bar questions and the show callbacks to the top screen, and keeps the back-swipe off
// except on screens that switch it on when they are shown.
class MainNavigationController : public platform::ui::NavigationController,
                                 public platform::ui::NavigationControllerDelegate {
 public:
  using NavigationController::NavigationController;

  void pushViewController(const std::shared_ptr<platform::ui::ViewController>& vc, bool animated) override;
  void viewDidLoad() override;
  bool gestureRecognizerShouldBegin(platform::ui::GestureRecognizer& r) override;
  void navigationControllerWillShow(platform::ui::NavigationController&, platform::ui::ViewController& vc,
                                    bool animated) override;
  void navigationControllerDidShow(platform::ui::NavigationController&, platform::ui::ViewController& vc,
                                   bool animated) override;

 protected:
  void objectDidMake() override;
};

// The root screen, the login gate: with a stored login it pushes the home screen at once, otherwise
// it presents the login and pushes the home screen when the sign-in or visitor choice succeeds.
class ViewController : public platform::ui::ViewController {
 public:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  bool shouldAutorotate() const override { return true; }
  void pushSideViewController();
  std::shared_ptr<platform::ui::Label> label() const { return label_.lock(); }

 private:
  std::weak_ptr<platform::ui::Label> label_;
};

class AppDelegate {
 public:
  // The launch sequence; puts the navigation controller with the root screen into `window`.
  bool applicationDidFinishLaunchingWithOptions(platform::ui::Application& application,
                                                const std::shared_ptr<platform::ui::Window>& window);
  bool applicationHandleOpenURL(const std::string& url);
  bool applicationOpenURL(const std::string& url, const std::string& sourceApplication);
  // Offers the URL to the deep-link handler (`URLScheme`).
  bool appOpenURL(const std::string& url);
  unsigned applicationSupportedInterfaceOrientationsForWindow(const platform::ui::Window&) const {
    return platform::ui::kOrientationMaskAll;
  }

  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<MainNavigationController> navigationController;
};

// Hands the application to the delegate (what `main` does): builds the delegate, installs it as the
// application's open-URL hook and orientation source, tells the list data layer who is signed in,
// and runs the launch sequence.
std::shared_ptr<AppDelegate> launchApplication(platform::ui::Application& application,
                                               const std::shared_ptr<platform::ui::Window>& window);
