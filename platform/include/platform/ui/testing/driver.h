// Drives the view layer the way a person and time would: builds the application, a key window and
// a virtual clock, and sends every gesture through real hit-testing and the recognizers. Time moves
// only through `advance` and `settle`; work from real threads is awaited with `runUntil`.
// A failed step (an occluded tap, a missing text, a time-out) is reported through the `fail`
// handler (tests pass one that records a test failure) and answered with false or nullptr.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/ui/application.h"
#include "platform/ui/image.h"
#include "platform/ui/testing/appearance_log.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace platform::ui::testing {

struct DriverOptions {
  Size screen{375, 667};
  double scale = 2;
  // Snapshots go to $UI_SNAPSHOT_DIR/<snapshotName>/<nn>-<step>.png (only when the variable is set).
  std::string snapshotName = "driver";
  std::function<void(const std::string& message)> fail;
};

struct DragOptions {
  double duration = 0.3;
  int steps = 10;
  bool holdAtEnd = true;  // release with velocity 0
};

class Driver {
 public:
  explicit Driver(DriverOptions options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Application& app() { return *app_; }
  const std::shared_ptr<Window>& window() { return window_; }

  // Taps the centre of `view`; fails, naming the occluder, when hit-testing there finds a view that
  // is neither `view` nor inside it.
  bool tap(const std::shared_ptr<View>& view);
  bool tapAt(Point p);
  void touchDown(Point p, int finger = 0);
  void touchMove(Point p, int finger = 0);
  void touchUp(Point p, int finger = 0);
  void touchCancel(int finger = 0);
  // Two fingers level across the view's centre, from span0 to span1 points apart.
  bool pinch(const std::shared_ptr<View>& view, double span0, double span1, int steps = 10);
  void drag(Point from, Point to, DragOptions options = {});
  // Releases with the last step's velocity, so a scroll view decelerates.
  void fling(Point from, Point to, double duration = 0.1, int steps = 5);
  // Drags past the top (bottom) edge of `scroll` so that the content shows `overscroll` points
  // beyond it; the finger moves twice that past the edge (rubber band 0.5).
  void pullDown(const std::shared_ptr<ScrollView>& scroll, double overscroll);
  void pullUp(const std::shared_ptr<ScrollView>& scroll, double overscroll);
  // Swipes the row left so that its "删除" button shows.
  bool swipeToDelete(const std::shared_ptr<TableView>& table, long row);
  // A pan from x = 2 at height `y` to `toX` (the back-swipe, the side menu).
  void edgePan(double y, double toX, DragOptions options = {});

  // Controllers: the key window's root, what is presented on top of it, the stack of the
  // navigation controller that is on screen.
  void setRoot(const std::shared_ptr<ViewController>& root);
  std::shared_ptr<ViewController> root();
  std::shared_ptr<ViewController> presented();
  std::shared_ptr<ViewController> top();
  std::vector<std::shared_ptr<ViewController>> stack();
  testing::AppearanceLog& log() { return log_; }

  // The alert on top: an old-style alert view's window, else the top presented alert controller.
  // Answers its view (nullptr, and a failure, when none shows).
  std::shared_ptr<View> alert();
  // Taps the alert's button titled `title` through hit-testing; fails when it is missing.
  bool tapAlertAction(const std::string& title);
  // The texts of the HUDs on `host` (the key window when null), bottom to top.
  std::vector<std::string> hudTexts(const std::shared_ptr<View>& host = nullptr);

  void advance(double seconds);
  // Advances through every animation, transition and gesture wait until nothing moves.
  void settle();
  bool runUntil(const std::function<bool()>& pred, double realTimeoutSeconds = 10);

  // On-screen views only: in a window, not hidden, alpha >= 0.01 up the tree, inside the window.
  std::shared_ptr<View> findByText(const std::string& text);
  template <class T>
  std::vector<std::shared_ptr<T>> findAll() {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& v : visibleViews()) {
      if (auto t = std::dynamic_pointer_cast<T>(v)) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> visibleTexts();
  std::vector<std::shared_ptr<View>> visibleViews();

  std::shared_ptr<const Image> render(double scale = 0);
  // Writes the key window's picture; returns the path, or "" when $UI_SNAPSHOT_DIR is unset.
  std::string snapshot(const std::string& step);
  bool snapshotTo(const std::string& path, double scale = 0);

  const std::string& lastFailure() const { return last_failure_; }

 private:
  bool failWith(const std::string& message);
  Point windowCentre(const View& view) const;
  std::string describe(const View& view) const;

  DriverOptions options_;
  AppearanceLog log_;
  std::shared_ptr<Clock> old_clock_;
  DeviceFacts old_facts_;
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<Application> app_;
  std::shared_ptr<Window> window_;
  int snapshots_ = 0;
  std::string last_failure_;
};

}  // namespace platform::ui::testing
