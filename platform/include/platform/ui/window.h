// A window: the root of a view tree on screen. Windows are ordered by level; hit-testing goes
// through them from the top. The window's next responder is the application.
#pragma once

#include "platform/ui/view.h"

namespace platform::ui {

class ViewController;

class Window : public View {
 public:
  Window() = default;
  explicit Window(Rect frame) : View(frame) {}

  double level() const { return level_; }
  void setLevel(double level);  // higher levels are above lower ones
  // Adds the window to the application's windows and makes it the key window.
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  std::shared_ptr<Responder> nextResponder() const override;
  const char* kindName() const override { return "Window"; }

  // The window owns its root controller; setting one puts its view in the window and lets the
  // controller (and its visible chain) hear will/didAppear.
  void setRootViewController(std::shared_ptr<ViewController> root);
  const std::shared_ptr<ViewController>& rootViewController() const { return root_; }

  // Puts this window's tree in or out of a window (called by the application).
  void attach(bool visible);

 private:
  double level_ = 0;
  std::shared_ptr<ViewController> root_;
};

}  // namespace platform::ui
