// Delivery of one touch sequence: hit-testing at the first touch-down, the recognizers that see the
// sequence (the hit view's and every ancestor's, deepest first), their arbitration, and the touch
// methods of the hit view (cancelled when a recognizer wins, `touchesEnded` held back while a tap
// may still fire).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"

namespace platform::ui {

class Application;

class TouchDispatcher {
 public:
  explicit TouchDispatcher(Application& app) : app_(app) {}
  ~TouchDispatcher();

  void down(int id, Point p);
  void move(int id, Point p);
  void up(int id, Point p);
  void cancel(int id);
  bool active() const { return session_ != nullptr; }

 private:
  struct Session {
    std::weak_ptr<View> hit;
    std::vector<std::shared_ptr<GestureRecognizer>> candidates;  // deepest first
    std::map<int, std::shared_ptr<Touch>> touches;               // fingers down
    std::shared_ptr<GestureRecognizer> winner;
    std::shared_ptr<Touch> lifted;  // the last finger up, for a view cancelled after it lifted
    bool view_cancelled = false;
    std::vector<std::pair<Touches, TouchEvent>> held_ended;
  };

  TouchEvent eventNow() const;
  void feed(TouchPhase phase, const std::shared_ptr<Touch>& touch, const TouchEvent& ev);
  void resolve();
  void fail(GestureRecognizer& r);
  bool tapPending() const;
  void cancelView();
  void releaseHeldEnded();
  void maybeEnd();

  Application& app_;
  std::unique_ptr<Session> session_;
  bool resolving_ = false;
};

}  // namespace platform::ui
