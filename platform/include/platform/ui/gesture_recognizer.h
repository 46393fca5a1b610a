// Gesture recognizers. Recognizers on the hit view and on every ancestor see a touch; candidates
// are tried deepest first and the first to recognize wins, the others fail, except that tap
// recognizers on the same view all fire on one tap. A recognizer that recognizes cancels the touches
// in the hit view (`touchesCancelled`); the hit view's `touchesEnded` waits until pending taps have
// failed. A recognizer whose view is gone fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/run_loop.h"
#include "platform/ui/object.h"
#include "platform/ui/touch.h"

namespace platform::ui {

class View;
class GestureRecognizer;

enum class GestureState { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4, Failed = 5 };
constexpr GestureState kRecognized = GestureState::Ended;

class GestureRecognizerDelegate {
 public:
  virtual ~GestureRecognizerDelegate() = default;
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }
};

class GestureRecognizer : public Object {
 public:
  using Action = std::function<void(GestureRecognizer&)>;

  GestureRecognizer() = default;
  explicit GestureRecognizer(Action action) { addTarget(std::move(action)); }

  void addTarget(Action action);
  GestureState state() const { return state_; }
  std::shared_ptr<View> view() const { return view_.lock(); }
  bool enabled() const { return enabled_; }
  void setEnabled(bool v);
  bool cancelsTouchesInView() const { return cancels_touches_; }
  void setCancelsTouchesInView(bool v) { cancels_touches_ = v; }
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }

  // Centroid of the tracked touches in `view`'s coordinates (window coordinates when null). Once
  // the touches went up (a tap's action runs then), the centroid where they were last.
  Point locationInView(const View* view) const;
  size_t numberOfTouches() const { return touches_.size(); }

  virtual bool isTap() const { return false; }
  virtual const char* kindName() const { return "GestureRecognizer"; }

 protected:
  virtual void touchesBegan(const Touches& touches, const TouchEvent& event);
  virtual void touchesMoved(const Touches& touches, const TouchEvent& event);
  virtual void touchesEnded(const Touches& touches, const TouchEvent& event);
  virtual void touchesCancelled(const Touches& touches, const TouchEvent& event);
  virtual void reset() {}
  // True while the recognizer waits for more input after every touch went up (a double tap).
  virtual bool waitsForMore() const { return false; }

  // From Possible, Began or Ended is a request: the dispatcher grants it when no deeper candidate is
  // still possible, or fails the recognizer when another one won. Other changes apply at once.
  void setState(GestureState s);
  const std::map<int, std::shared_ptr<Touch>>& trackedTouches() const { return touches_; }
  // Fires the dispatcher's resolution outside a touch event (a timer that fails a pending tap).
  void resolveLater();

 private:
  friend class View;
  friend class TouchDispatcher;
  void fire();

  std::weak_ptr<View> view_;
  std::vector<Action> actions_;
  std::weak_ptr<GestureRecognizerDelegate> delegate_;
  GestureState state_ = GestureState::Possible;
  GestureState requested_ = GestureState::Possible;  // Began/Ended waiting for the dispatcher
  bool enabled_ = true;
  bool cancels_touches_ = true;
  std::map<int, std::shared_ptr<Touch>> touches_;
  Point last_location_;  // window coordinates, kept when the touches go
  std::function<void()> on_state_change_;  // set by the dispatcher during a sequence
};

// Recognizes after the required number of taps, each a touch that goes up within the tap slop of
// where it went down; taps after the first must come within the multi-tap interval.
class TapGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  int numberOfTapsRequired = 1;
  bool isTap() const override { return true; }
  const char* kindName() const override { return "Tap"; }

 protected:
  void touchesBegan(const Touches&, const TouchEvent&) override;
  void touchesMoved(const Touches&, const TouchEvent&) override;
  void touchesEnded(const Touches&, const TouchEvent&) override;
  void touchesCancelled(const Touches&, const TouchEvent&) override;
  void reset() override;
  bool waitsForMore() const override { return wait_timer_ != 0; }

 private:
  void cancelWait();
  Point start_;
  int taps_ = 0;
  TimerId wait_timer_ = 0;
};

// Begins once a touch has moved the pan-start distance; reports translation and velocity.
class PanGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  Point translationInView(const View* view) const;
  void setTranslation(Point t, const View* view);
  Point velocityInView(const View* view) const;  // points per second
  const char* kindName() const override { return "Pan"; }

 protected:
  void touchesBegan(const Touches&, const TouchEvent&) override;
  void touchesMoved(const Touches&, const TouchEvent&) override;
  void touchesEnded(const Touches&, const TouchEvent&) override;
  void touchesCancelled(const Touches&, const TouchEvent&) override;
  void reset() override;
  // May the pan begin for a touch that went down at `windowPoint`?
  virtual bool acceptsStart(Point) const { return true; }
  // After a move: 1 begins, -1 fails, 0 waits for more movement. The default begins once the finger
  // is the pan-start distance away.
  virtual int beginDecision(Point translation) const;

 private:
  Point start_;        // window coordinates
  Point translation_;  // window coordinates, since begin or the last setTranslation
  Point last_;
  Point velocity_;  // window points per second
  double last_time_ = 0;
};

// A pan that begins only from within the edge width of the window's left edge.
class ScreenEdgePanGestureRecognizer : public PanGestureRecognizer {
 public:
  using PanGestureRecognizer::PanGestureRecognizer;
  const char* kindName() const override { return "ScreenEdgePan"; }

 protected:
  bool acceptsStart(Point windowPoint) const override;
};

// Two fingers: `scale` is the span over the span at the start (or at the last `setScale`).
class PinchGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  double scale() const { return scale_; }
  void setScale(double s);
  double velocity() const { return velocity_; }  // scale per second
  const char* kindName() const override { return "Pinch"; }

 protected:
  void touchesBegan(const Touches&, const TouchEvent&) override;
  void touchesMoved(const Touches&, const TouchEvent&) override;
  void touchesEnded(const Touches&, const TouchEvent&) override;
  void touchesCancelled(const Touches&, const TouchEvent&) override;
  void reset() override;

 private:
  double span() const;
  double start_span_ = 0;
  double base_scale_ = 1;
  double scale_ = 1;
  double velocity_ = 0;
  double last_time_ = 0;
};

}  // namespace platform::ui
