/*
 * Ties a window to the shared application, whose window list, key window and place as next
 * responder it relies on.
 */
#include "platform/ui/window.h"

#include "platform/ui/application.h"

namespace platform::ui {

void Window::setLevel(double level) {
  PLATFORM_UI_ASSERT_MAIN();
  level_ = level;
  if (auto app = Application::shared()) app->sortWindows();
}

// Does nothing without a current application, so one must be made current first; the window joins
// the list before it becomes key.
void Window::makeKeyAndVisible() {
  PLATFORM_UI_ASSERT_MAIN();
  auto app = Application::shared();
  if (!app) return;
  auto self_window = self<Window>();
  app->addWindow(self_window);
  app->setKeyWindow(self_window);
}

bool Window::isKeyWindow() const {
  auto app = Application::shared();
  return app && app->keyWindow().get() == this;
}

std::shared_ptr<Responder> Window::nextResponder() const { return Application::shared(); }

void Window::attach(bool visible) {
  PLATFORM_UI_ASSERT_MAIN();
  in_window_.store(visible, std::memory_order_release);
  setWindowRecursive(visible ? self<Window>() : nullptr);
}

}  // namespace platform::ui
