/*
 * Drives a user interface under a virtual clock, playing touches into the application and reading
 * its views back. The constructor replaces the main clock, screen facts and appearance log for the
 * whole process, and the destructor undoes this, so a driver's lifetime bounds its effect.
 * Gestures call the application's touch methods with advance between them, which moves time and
 * lays out the windows, and end in settle, which runs the work they set off. Checks that do not
 * hold end in failWith, which keeps the message and reports it.
 */
#include "platform/ui/testing/driver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/log.h"
#include "platform/ui/constants.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_hud.h"
#include "platform/ui/snapshot_renderer.h"

namespace platform::ui::testing {

// The clock and device facts are saved before either is replaced. The application is made current
// before the window is shown, since makeKeyAndVisible does nothing without one.
Driver::Driver(DriverOptions options) : options_(std::move(options)) {
  old_clock_ = main_clock();
  old_facts_ = device_facts();
  clock_ = std::make_shared<VirtualClock>(1000);
  set_main_clock(clock_);
  set_phone_screen(options_.screen.width, options_.screen.height, options_.scale);
  AppearanceLog::setCurrent(&log_);
  SnapshotRenderer::installTextMeasure();
  app_ = make<Application>();
  app_->makeCurrent();
  window_ = make<Window>(Rect(0, 0, options_.screen.width, options_.screen.height));
  window_->setBackgroundColor(Color::white());
  window_->makeKeyAndVisible();
}

// The queue is drained after the window and application are let go but before the clock goes back,
// so work still queued runs on the virtual clock.
Driver::~Driver() {
  window_.reset();
  app_.reset();
  drain_main_queue();
  AppearanceLog::setCurrent(nullptr);
  set_main_clock(old_clock_);
  set_device_facts(old_facts_);
}

// Its result is false in every case, so a check can report and return in one statement. Without a
// fail callback the message goes to the log.
bool Driver::failWith(const std::string& message) {
  last_failure_ = message;
  if (options_.fail) {
    options_.fail(message);
  } else {
    log_error("driver: %s", message.c_str());
  }
  return false;
}

Point Driver::windowCentre(const View& v) const { return v.convertPoint(v.bounds().center(), nullptr); }

std::string Driver::describe(const View& v) const {
  std::string s = v.kindName();
  const std::string text = v.visibleText();
  if (!text.empty()) s += " \"" + text + "\"";
  const Rect f = v.convertRect(v.bounds(), nullptr);
  char where[96];
  std::snprintf(where, sizeof where, " at (%.0f, %.0f, %.0f x %.0f)", f.origin.x, f.origin.y, f.size.width, f.size.height);
  return s + where;
}

// Taps where a finger would: the hit test at the view's centre must give the view itself or a
// descendant, such as a label inside a button. A covered view therefore fails instead of being
// tapped through.
bool Driver::tap(const std::shared_ptr<View>& view) {
  if (!view) return failWith("tap: no view");
  if (!view->inWindow()) return failWith("tap: " + describe(*view) + " is not in a window");
  const Point p = windowCentre(*view);
  auto hit = app_->hitTest(p);
  if (!hit) return failWith("tap: nothing takes touches at the centre of " + describe(*view));
  if (hit != view && !hit->isDescendantOf(view.get()))
    return failWith("tap: " + describe(*view) + " is covered by " + describe(*hit));
  return tapAt(p);
}

// The finger stays down for kTapHold of virtual time, and settle has run what the tap set off
// before this returns.
bool Driver::tapAt(Point p) {
  app_->touchDown(0, p);
  advance(kTapHold);
  app_->touchUp(0, p);
  settle();
  return true;
}

void Driver::touchDown(Point p, int finger) { app_->touchDown(finger, p); }
void Driver::touchMove(Point p, int finger) { app_->touchMove(finger, p); }
void Driver::touchUp(Point p, int finger) { app_->touchUp(finger, p); }
void Driver::touchCancel(int finger) { app_->touchCancel(finger); }

// Two fingers start span0 apart on a level line through the view's centre and end span1 apart
// after 0.3 s of virtual time. From 100 to 200 in 4 steps, the spans are 125, 150, 175 and 200.
bool Driver::pinch(const std::shared_ptr<View>& view, double span0, double span1, int steps) {
  if (!view || !view->inWindow()) return failWith("pinch: the view is not in a window");
  // The step count is a divisor below, so zero or less counts as one.
  steps = std::max(1, steps);
  const Point c = windowCentre(*view);
  app_->touchDown(0, {c.x - span0 / 2, c.y});
  app_->touchDown(1, {c.x + span0 / 2, c.y});
  for (int i = 1; i <= steps; ++i) {
    advance(0.3 / steps);
    const double s = span0 + (span1 - span0) * i / steps;
    app_->touchMove(0, {c.x - s / 2, c.y});
    app_->touchMove(1, {c.x + s / 2, c.y});
  }
  app_->touchUp(0, {c.x - span1 / 2, c.y});
  app_->touchUp(1, {c.x + span1 / 2, c.y});
  settle();
  return true;
}

void Driver::drag(Point from, Point to, DragOptions o) {
  o.steps = std::max(1, o.steps);
  app_->touchDown(0, from);
  Point p = from;
  for (int i = 1; i <= o.steps; ++i) {
    // Time moves before the finger does, which spreads the moves over o.duration instead of giving
    // them all at one instant.
    advance(o.duration / o.steps);
    p = {from.x + (to.x - from.x) * i / o.steps, from.y + (to.y - from.y) * i / o.steps};
    app_->touchMove(0, p);
  }
  if (o.holdAtEnd) {
    advance(kTapHold);
    app_->touchMove(0, p);  // a move of nothing after the hold: the release has no velocity
  }
  app_->touchUp(0, p);
  settle();
}

// A drag without the hold at its end, so the finger lifts straight after its last move and the
// release keeps its velocity.
void Driver::fling(Point from, Point to, double duration, int steps) {
  DragOptions o;
  o.duration = duration;
  o.steps = steps;
  o.holdAtEnd = false;
  drag(from, to, o);
}

void Driver::pullDown(const std::shared_ptr<ScrollView>& scroll, double overscroll) {
  if (!scroll || !scroll->inWindow()) {
    failWith("pullDown: the scroll view is not in a window");
    return;
  }
  // The finger first covers the way back to the top, then twice the wanted overscroll, as past its
  // edge the content is taken to follow at half speed. Scrolled 40 below the top, an overscroll of
  // 60 needs 40 + 120 = 160.
  const double finger = (scroll->contentOffset().y - scroll->minOffset().y) + 2 * overscroll;
  const Rect f = scroll->convertRect(scroll->bounds(), nullptr);
  const Point from{f.center().x, f.minY() + 5};
  drag(from, {from.x, from.y + finger}, {0.3, 10, true});
}

void Driver::pullUp(const std::shared_ptr<ScrollView>& scroll, double overscroll) {
  if (!scroll || !scroll->inWindow()) {
    failWith("pullUp: the scroll view is not in a window");
    return;
  }
  // As in pullDown, but measured from the bottom: with 30 left to scroll and an overscroll of 60
  // the finger travels 150, upwards from just inside the lower edge.
  const double finger = (scroll->maxOffset().y - scroll->contentOffset().y) + 2 * overscroll;
  const Rect f = scroll->convertRect(scroll->bounds(), nullptr);
  const Point from{f.center().x, f.maxY() - 5};
  drag(from, {from.x, from.y - finger}, {0.3, 10, true});
}

bool Driver::swipeToDelete(const std::shared_ptr<TableView>& table, long row) {
  auto cell = table ? table->cellForRow({0, row}) : nullptr;
  if (!cell) return failWith("swipeToDelete: row " + std::to_string(row) + " is not on screen");
  const Rect f = cell->convertRect(cell->bounds(), nullptr);
  const Point from{f.maxX() - 20, f.center().y};
  drag(from, {from.x - 120, from.y}, {0.2, 8, true});
  // The drag itself reports nothing, so the table's editing row tells whether the swipe took
  // effect on this row and not another.
  if (!table->editingRow() || table->editingRow()->row != row)
    return failWith("swipeToDelete: row " + std::to_string(row) + " shows no delete button");
  return true;
}

void Driver::edgePan(double y, double toX, DragOptions options) { drag({2, y}, {toX, y}, options); }

void Driver::setRoot(const std::shared_ptr<ViewController>& root) {
  window_->setRootViewController(root);
  settle();
}

std::shared_ptr<ViewController> Driver::root() { return window_->rootViewController(); }

// Follows the chain of presented controllers to its end. Null means the root presents nothing, on
// which top() and stack() fall back to the root.
std::shared_ptr<ViewController> Driver::presented() {
  auto vc = root();
  std::shared_ptr<ViewController> last;
  while (vc && vc->presentedViewController()) last = vc = vc->presentedViewController();
  return last;
}

std::shared_ptr<ViewController> Driver::top() {
  auto vc = presented();
  if (!vc) vc = root();
  // Navigation controllers can be nested, so this goes down until it meets another kind; an empty
  // one is returned itself.
  while (auto nav = std::dynamic_pointer_cast<NavigationController>(vc)) {
    auto t = nav->topViewController();
    if (!t) break;
    vc = t;
  }
  return vc;
}

std::vector<std::shared_ptr<ViewController>> Driver::stack() {
  auto vc = presented();
  if (!vc) vc = root();
  if (auto nav = std::dynamic_pointer_cast<NavigationController>(vc)) return nav->viewControllers();
  return {};
}

// Looks for a visible AlertView directly under a window, last window first, and then for an
// AlertController in the presentation chain.
std::shared_ptr<View> Driver::alert() {
  const auto& windows = app_->windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    for (const auto& v : (*it)->subviews()) {
      if (auto a = std::dynamic_pointer_cast<AlertView>(v); a && a->visible()) return a;
    }
  }
  for (auto vc = root(); vc; vc = vc->presentedViewController()) {
    auto p = vc->presentedViewController();
    // Only the last controller of the chain counts: an alert that presents something else is not
    // the one showing.
    if (p && !p->presentedViewController()) {
      if (std::dynamic_pointer_cast<AlertController>(p)) return p->view();
    }
  }
  failWith("alert: no alert is showing");
  return nullptr;
}

bool Driver::tapAlertAction(const std::string& title) {
  auto a = alert();
  if (!a) return false;
  std::shared_ptr<Button> found;
  // The walk does not stop at a match, so of several buttons with the same title the last in tree
  // order is tapped.
  std::function<void(const std::shared_ptr<View>&)> walk = [&](const std::shared_ptr<View>& v) {
    if (auto b = std::dynamic_pointer_cast<Button>(v); b && b->currentTitle() == title) found = b;
    for (const auto& s : v->subviews()) walk(s);
  };
  walk(a);
  if (!found) return failWith("tapAlertAction: the alert has no action \"" + title + "\"");
  return tap(found);
}

std::vector<std::string> Driver::hudTexts(const std::shared_ptr<View>& host) {
  std::vector<std::string> out;
  // A null host stands for the key window, which must exist in that case.
  const View& h = host ? *host : static_cast<const View&>(*app_->keyWindow());
  for (const auto& hud : TextHud::hudsOn(h)) out.push_back(hud->text());
  return out;
}

void Driver::advance(double seconds) {
  main_advance(seconds);
  // Laying out after each step lets the next touch or check meet frames that match the new time.
  for (const auto& w : app_->windows()) w->layoutIfNeeded();
}

// Jumps from one settling time to the next: with the clock at 1000.1 and work due at 1000.3 it
// advances 0.2. Work already overdue gives a step of 0, never a negative one. The guard ends the
// loop for work that keeps scheduling more.
void Driver::settle() {
  drain_main_queue();
  for (int guard = 0; guard < 100000; ++guard) {
    const auto next = main_next_settling_time();
    if (!next) break;
    advance(std::max(0.0, *next - clock_->now()));
  }
  drain_main_queue();
  for (const auto& w : app_->windows()) w->layoutIfNeeded();
}

// The timeout is in real seconds, unlike advance, and is passed on in milliseconds: 2.5 becomes
// 2500. On failure the message lists the work still pending, to show what the condition may be
// waiting for.
bool Driver::runUntil(const std::function<bool()>& pred, double realTimeoutSeconds) {
  if (run_main_until(pred, static_cast<int64_t>(realTimeoutSeconds * 1000))) return true;
  std::string msg = "runUntil: condition still false after " + std::to_string(realTimeoutSeconds) + " s; pending:";
  const auto pending = main_pending_description();
  if (pending.empty()) msg += " nothing";
  for (const auto& line : pending) msg += "\n  " + line;
  return failWith(msg);
}

std::vector<std::shared_ptr<View>> Driver::visibleViews() {
  std::vector<std::shared_ptr<View>> out;
  std::function<void(const std::shared_ptr<View>&, const Rect&)> walk = [&](const std::shared_ptr<View>& v,
                                                                             const Rect& windowBounds) {
    // Hiding or fading out a view takes its whole subtree out of the result.
    if (v->hidden() || v->alpha() < kMinVisibleAlpha) return;
    const Rect f = v->convertRect(v->bounds(), nullptr);
    // A view without area still counts if its origin lies in the window. Its subviews are walked
    // whether or not it counts itself, as they may reach outside its bounds. Parents come before
    // children, an order findByText relies on.
    if (f.intersects(windowBounds) || (f.isEmpty() && windowBounds.contains(f.origin))) out.push_back(v);
    for (const auto& s : v->subviews()) walk(s, windowBounds);
  };
  for (const auto& w : app_->windows()) {
    if (w->inWindow()) walk(w, w->bounds());
  }
  return out;
}

std::shared_ptr<View> Driver::findByText(const std::string& text) {
  std::shared_ptr<View> found;
  for (const auto& v : visibleViews()) {
    if (v->visibleText() == text) found = v;  // the last one is the topmost
  }
  if (!found) failWith("findByText: no view on screen shows \"" + text + "\"");
  return found;
}

std::vector<std::string> Driver::visibleTexts() {
  std::vector<std::string> out;
  for (const auto& v : visibleViews()) {
    const std::string t = v->visibleText();
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Draws the key window alone, after a layout pass so that pending changes show. A scale of zero or
// less means the driver's own.
std::shared_ptr<const Image> Driver::render(double scale) {
  for (const auto& w : app_->windows()) w->layoutIfNeeded();
  auto key = app_->keyWindow();
  if (!key) return nullptr;
  return SnapshotRenderer::render(*key, scale > 0 ? scale : options_.scale);
}

bool Driver::snapshotTo(const std::string& path, double scale) {
  auto img = render(scale);
  return img && writePng(*img, path);
}

// Without UI_SNAPSHOT_DIR this quietly returns an empty path; a failed write returns one too, but
// is reported.
std::string Driver::snapshot(const std::string& step) {
  const char* dir = std::getenv("UI_SNAPSHOT_DIR");
  if (!dir || !*dir) return {};
  const std::filesystem::path folder = std::filesystem::path(dir) / options_.snapshotName;
  std::error_code ec;
  // The error code keeps this from throwing; a folder that could not be made shows up as a failed
  // write below.
  std::filesystem::create_directories(folder, ec);
  char name[32];
  // Numbers files in the order taken: a third step "done" becomes 03-done.png. The count goes up
  // even if the write fails.
  std::snprintf(name, sizeof name, "%02d-", ++snapshots_);
  const std::string path = (folder / (name + step + ".png")).string();
  if (!snapshotTo(path)) {
    failWith("snapshot: cannot write " + path);
    return {};
  }
  return path;
}

}  // namespace platform::ui::testing
