// Something a finger works: enabled, selected and highlighted states and actions sent for control
// events. A control consumes its touches; an ancestor's tap recognizer does not begin over an
// enabled control (controls win). A disabled control passes its touches on.
#pragma once

#include <functional>
#include <vector>

#include "platform/ui/view.h"

namespace platform::ui {

enum ControlState : unsigned {
  kControlStateNormal = 0,
  kControlStateHighlighted = 1u << 0,
  kControlStateDisabled = 1u << 1,
  kControlStateSelected = 1u << 2,
};

enum ControlEvents : unsigned {
  kControlEventTouchDown = 1u << 0,
  kControlEventTouchUpInside = 1u << 6,
  kControlEventTouchUpOutside = 1u << 7,
  kControlEventTouchCancel = 1u << 8,
  kControlEventValueChanged = 1u << 12,
};

enum class ContentHorizontalAlignment { Center, Left, Right };

class Control : public View {
 public:
  using Action = std::function<void(Control&)>;
  // How far outside its bounds a finger may go and still count as inside (points).
  static constexpr double kTouchSlop = 70;

  using View::View;

  bool enabled() const { return enabled_; }
  void setEnabled(bool v);
  bool selected() const { return selected_; }
  void setSelected(bool v);
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool v);
  unsigned state() const;
  ContentHorizontalAlignment contentHorizontalAlignment() const { return h_align_; }
  void setContentHorizontalAlignment(ContentHorizontalAlignment a);

  // Actions run in the order added. Returns an id for `removeTarget`.
  int addTarget(Action action, unsigned events);
  void removeTarget(int id);
  void removeAllTargets() { targets_.clear(); }
  size_t targetCount() const { return targets_.size(); }
  void sendActions(unsigned events);

  void touchesBegan(const Touches& touches, const TouchEvent& event) override;
  void touchesMoved(const Touches& touches, const TouchEvent& event) override;
  void touchesEnded(const Touches& touches, const TouchEvent& event) override;
  void touchesCancelled(const Touches& touches, const TouchEvent& event) override;
  const char* kindName() const override { return "Control"; }

 protected:
  virtual void stateDidChange() {}

 private:
  bool touchInside(const Touches& touches) const;

  struct Target {
    int id;
    unsigned events;
    Action action;
  };
  std::vector<Target> targets_;
  int next_id_ = 1;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  ContentHorizontalAlignment h_align_ = ContentHorizontalAlignment::Center;
};

}  // namespace platform::ui
