// The application: its windows and key window, its state, the open-URL hook, the status bar and
// the idle timer, and the delivery of touches. State changes run in order and each posts its
// notification synchronously on the default centre: resign-active comes before enter-background,
// enter-foreground before become-active.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/responder.h"
#include "platform/ui/touch.h"

namespace platform::ui {

class Window;
class View;
class TouchDispatcher;
class TransitionQueue;

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };
enum class StatusBarStyle { Default = 0, LightContent = 1 };

inline constexpr const char* kApplicationDidBecomeActive = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActive = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackground = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForeground = "UIApplicationWillEnterForegroundNotification";

class Application : public Responder {
 public:
  Application();
  ~Application() override;

  // The application now in force (set by `makeCurrent`; the driver makes one per test).
  static std::shared_ptr<Application> shared();
  void makeCurrent();

  // Windows, bottom to top by level (equal levels: later on top).
  const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
  void addWindow(const std::shared_ptr<Window>& w);
  void removeWindow(const Window* w);
  std::shared_ptr<Window> keyWindow() const { return key_window_.lock(); }
  void setKeyWindow(const std::shared_ptr<Window>& w);
  void sortWindows();
  // The escape gesture (a keyboard's Escape), offered to what is shown front-most first: the top
  // window's views, front to back, each view before the one it lies on, a controller's root view
  // handing it to the controller. True when one took it (`Responder::performEscape`).
  bool performEscape() override;

  ApplicationState state() const { return state_; }
  void resignActive();     // Active -> Inactive
  void enterBackground();  // (resign first) -> Background
  void enterForeground();  // Background -> Inactive
  void becomeActive();     // (enter foreground first) -> Active

  using OpenUrlHandler = std::function<bool(const std::string& url)>;
  void setOpenUrlHandler(OpenUrlHandler h) { open_url_ = std::move(h); }
  bool openURL(const std::string& url);
  const std::vector<std::string>& openedUrls() const { return opened_; }

  // The application delegate's orientation mask for a window (all four orientations when unset).
  using OrientationsForWindow = std::function<unsigned(const Window& window)>;
  void setSupportedOrientationsHandler(OrientationsForWindow h) { orientations_ = std::move(h); }
  unsigned supportedOrientationsForWindow(const Window& window) const;
  // What the screen on top answers (the key window's root, through what it presents, then each
  // container's child for these questions), and the orientations in force: the window's mask and
  // the screen's.
  struct ScreenAnswers {
    std::string screen;  // the class name of the screen that answered
    unsigned supportedOrientations = 0;
    bool shouldAutorotate = false;
    StatusBarStyle preferredStatusBarStyle = StatusBarStyle::Default;
    bool prefersStatusBarHidden = false;
    unsigned orientationsInForce = 0;
  };
  ScreenAnswers screenAnswers() const;

  StatusBarStyle statusBarStyle() const { return status_style_; }
  void setStatusBarStyle(StatusBarStyle s);
  bool statusBarHidden() const { return status_hidden_; }
  void setStatusBarHidden(bool h);
  // A tap on the status bar: the one scroll view on screen that scrolls to the top does so,
  // animated; with none or several candidates nothing happens.
  void tapStatusBar();
  bool idleTimerDisabled() const { return idle_disabled_; }
  void setIdleTimerDisabled(bool d);

  // Screen transitions of this application, one at a time.
  TransitionQueue& transitions() { return *transitions_; }

  // The topmost view under a window point, through the windows from the top.
  std::shared_ptr<View> hitTest(Point windowPoint) const;

  // Touch delivery: raw phases of finger `id` at a point in the key window's coordinates.
  void touchDown(int id, Point p);
  void touchMove(int id, Point p);
  void touchUp(int id, Point p);
  void touchCancel(int id);
  bool touchesActive() const;

 private:
  void setState(ApplicationState s, const char* notification);

  std::vector<std::shared_ptr<Window>> windows_;
  std::weak_ptr<Window> key_window_;
  ApplicationState state_ = ApplicationState::Active;
  OpenUrlHandler open_url_;
  OrientationsForWindow orientations_;
  std::vector<std::string> opened_;
  StatusBarStyle status_style_ = StatusBarStyle::Default;
  bool status_hidden_ = false;
  bool idle_disabled_ = false;
  std::unique_ptr<TouchDispatcher> dispatcher_;
  std::unique_ptr<TransitionQueue> transitions_;
};

}  // namespace platform::ui
