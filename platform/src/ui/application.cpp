/*
 * Holds the program's windows in level order, its active or background state, and the settings and
 * handlers that belong to the whole program. Escape and hit testing walk the windows from the
 * last, which is in front, to the first, and stop at the first taker. Touches pass straight to the
 * dispatcher. State changes move one step at a time between Active, Inactive and Background, each
 * with a notification. Apart from the mutex-guarded current instance, changes are made on the main
 * thread.
 */
#include "platform/ui/application.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/ui/transition_queue.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "touch_dispatcher.h"

namespace platform::ui {
namespace {

std::mutex g_current_mutex;
// Weak, so being current does not keep the application alive; shared returns null once it is gone.
std::weak_ptr<Application> g_current;

}  // namespace

Application::Application()
    : dispatcher_(std::make_unique<TouchDispatcher>(*this)), transitions_(std::make_unique<TransitionQueue>()) {}

Application::~Application() {
  dispatcher_.reset();
  for (auto& w : windows_) w->attach(false);
}

std::shared_ptr<Application> Application::shared() {
  std::lock_guard<std::mutex> lock(g_current_mutex);
  return g_current.lock();
}

void Application::makeCurrent() {
  std::lock_guard<std::mutex> lock(g_current_mutex);
  g_current = self<Application>();
}

void Application::addWindow(const std::shared_ptr<Window>& w) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!w) return;
  // A window already in the list is not added twice, but it is sorted and attached again. A hidden
  // window is listed yet not attached, and hitTest then passes over it.
  if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) windows_.push_back(w);
  sortWindows();
  w->attach(!w->hidden());
  noteDisplayChange();
}

void Application::removeWindow(const Window* w) {
  PLATFORM_UI_ASSERT_MAIN();
  auto it = std::find_if(windows_.begin(), windows_.end(), [w](const auto& x) { return x.get() == w; });
  if (it == windows_.end()) return;
  // Erasing may drop the last reference, so this one keeps the window alive through the detaching
  // and the key window check.
  auto keep = *it;
  windows_.erase(it);
  keep->attach(false);
  if (key_window_.lock() == keep) key_window_.reset();
  noteDisplayChange();
}

void Application::setKeyWindow(const std::shared_ptr<Window>& w) {
  PLATFORM_UI_ASSERT_MAIN();
  key_window_ = w;
  noteDisplayChange();
}

namespace {

// Offers escape depth first: the front subviews, then the view, then the controller whose root
// view this is. A hidden, transparent or non-interactive view shuts out its whole subtree.
bool offerEscape(View& view) {
  if (view.hidden() || view.alpha() <= 0 || !view.userInteractionEnabled()) return false;
  // A copy, since a handler that declines may still have changed the hierarchy.
  const auto subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    if (offerEscape(**it)) return true;
  }
  if (view.performEscape()) return true;
  auto controller = std::dynamic_pointer_cast<ViewController>(view.nextResponder());
  return controller && controller->view().get() == &view && controller->performEscape();
}

}  // namespace

bool Application::performEscape() {
  PLATFORM_UI_ASSERT_MAIN();
  const auto windows = windows_;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (offerEscape(**it)) return true;
  }
  return false;
}

void Application::sortWindows() {
  // The sort is stable, so windows of equal level keep the order they were added in: levels 0, 1,
  // 0 become 0, 0, 1 with the two zeros in their old order.
  std::stable_sort(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) { return a->level() < b->level(); });
}

void Application::setState(ApplicationState s, const char* notification) {
  // The notification's name decides the order. With "Will" in it, observers run while state_ still
  // has the old value; otherwise they run after the change.
  const bool will = std::string(notification).find("Will") != std::string::npos;
  if (will) NotificationCenter::defaultCenter().post(notification, this);
  state_ = s;
  if (!will) NotificationCenter::defaultCenter().post(notification, this);
}

void Application::resignActive() {
  PLATFORM_UI_ASSERT_MAIN();
  if (state_ == ApplicationState::Active) setState(ApplicationState::Inactive, kApplicationWillResignActive);
}

void Application::enterBackground() {
  PLATFORM_UI_ASSERT_MAIN();
  // An active application must pass through Inactive, so observers get both notifications. When it
  // is already in the background, neither step does anything.
  resignActive();
  if (state_ == ApplicationState::Inactive) setState(ApplicationState::Background, kApplicationDidEnterBackground);
}

void Application::enterForeground() {
  PLATFORM_UI_ASSERT_MAIN();
  if (state_ == ApplicationState::Background) setState(ApplicationState::Inactive, kApplicationWillEnterForeground);
}

void Application::becomeActive() {
  PLATFORM_UI_ASSERT_MAIN();
  // From Background this first moves to Inactive, which the next test requires.
  enterForeground();
  if (state_ == ApplicationState::Inactive) setState(ApplicationState::Active, kApplicationDidBecomeActive);
}

unsigned Application::supportedOrientationsForWindow(const Window& window) const {
  return orientations_ ? orientations_(window) : static_cast<unsigned>(kOrientationMaskAll);
}

Application::ScreenAnswers Application::screenAnswers() const {
  ScreenAnswers out;
  auto w = keyWindow();
  // With no key window or no root controller, the default answers are returned.
  if (!w || !w->rootViewController()) return out;
  std::shared_ptr<ViewController> vc = w->rootViewController();
  // Full-screen presentations answer for what they cover; an alert over its presenter does not.
  while (auto p = vc->presentedViewController()) {
    if (p->modalPresentationStyle() != ModalPresentationStyle::FullScreen) break;
    vc = p;
  }
  // The outermost controller asks its child; the innermost that has no child answers.
  std::shared_ptr<ViewController> answering = vc;
  while (auto child = answering->childForStatusBarAndOrientation()) answering = child;
  // The name comes from the innermost controller, but the answers below are asked of vc, the
  // topmost full-screen one.
  out.screen = answering->name();
  out.supportedOrientations = vc->supportedInterfaceOrientations();
  out.shouldAutorotate = vc->shouldAutorotate();
  out.preferredStatusBarStyle = vc->preferredStatusBarStyle();
  out.prefersStatusBarHidden = vc->prefersStatusBarHidden();
  // Both the window and the controller must allow an orientation: masks 6 and 3 leave 2, and masks
  // with no common bit leave 0.
  out.orientationsInForce = supportedOrientationsForWindow(*w) & out.supportedOrientations;
  return out;
}

bool Application::openURL(const std::string& url) {
  PLATFORM_UI_ASSERT_MAIN();
  // The URL is kept whether or not a handler takes it. Without a handler the result is false.
  opened_.push_back(url);
  const bool handled = open_url_ ? open_url_(url) : false;
  if (!handled) log_info("ui: no handler opened %s", redact_urls(url).c_str());
  return handled;
}

void Application::setStatusBarStyle(StatusBarStyle s) {
  PLATFORM_UI_ASSERT_MAIN();
  status_style_ = s;
}
void Application::setStatusBarHidden(bool h) {
  PLATFORM_UI_ASSERT_MAIN();
  status_hidden_ = h;
}
void Application::setIdleTimerDisabled(bool d) {
  PLATFORM_UI_ASSERT_MAIN();
  idle_disabled_ = d;
}

std::shared_ptr<View> Application::hitTest(Point p) const {
  if (!p.finite()) return nullptr;
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    const auto& w = *it;
    if (!w->inWindow()) continue;
    const Rect f = w->frame(), b = w->bounds();
    // Turns a screen point into the window's own coordinates. With the frame at x 100 and the
    // bounds at x 20, a touch at 110 lands at 110 - 100 + 20 = 30. A window that returns no hit
    // lets the point through to the one behind it.
    if (auto hit = w->hitTest({p.x - f.origin.x + b.origin.x, p.y - f.origin.y + b.origin.y})) return hit;
  }
  return nullptr;
}

void Application::touchDown(int id, Point p) {
  PLATFORM_UI_ASSERT_MAIN();
  dispatcher_->down(id, p);
}
void Application::touchMove(int id, Point p) {
  PLATFORM_UI_ASSERT_MAIN();
  dispatcher_->move(id, p);
}
void Application::touchUp(int id, Point p) {
  PLATFORM_UI_ASSERT_MAIN();
  dispatcher_->up(id, p);
}
void Application::touchCancel(int id) {
  PLATFORM_UI_ASSERT_MAIN();
  dispatcher_->cancel(id);
}
bool Application::touchesActive() const { return dispatcher_->active(); }

}  // namespace platform::ui
