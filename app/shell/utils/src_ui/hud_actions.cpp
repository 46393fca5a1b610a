#include "app/utils/hud_actions.h"

#include <map>

namespace {

using platform::ui::View;

// Callbacks attached to views. The key is the view's address, checked against a weak reference so
// that a new view at a freed address never inherits an old callback; entries of views that are
// gone are dropped on every access.
template <class Block>
class Attached {
 public:
  Block get(const View& v) {
    prune();
    auto it = entries_.find(&v);
    return it == entries_.end() ? Block{} : it->second.block;
  }
  // Answers whether the view had an entry before.
  bool set(View& v, Block block) {
    prune();
    auto it = entries_.find(&v);
    const bool had = it != entries_.end();
    auto& e = entries_[&v];
    if (!had) e.owner = v.weakSelf<View>();
    e.block = std::move(block);
    return had;
  }
  bool hasAction(const View& v) {
    prune();
    auto it = entries_.find(&v);
    return it != entries_.end() && it->second.actionAdded;
  }
  void markAction(View& v) {
    auto& e = entries_[&v];
    if (e.owner.expired()) e.owner = v.weakSelf<View>();
    e.actionAdded = true;
  }

 private:
  struct Entry {
    std::weak_ptr<View> owner;
    Block block;
    bool actionAdded = false;
  };
  void prune() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner.expired()) it = entries_.erase(it);
      else ++it;
    }
  }
  std::map<const View*, Entry> entries_;
};

Attached<Event::ButtonBlock>& buttonBlocks() {
  static Attached<Event::ButtonBlock> a;
  return a;
}

Attached<GestureRecognizer::TapBlock>& tapBlocks() {
  static Attached<GestureRecognizer::TapBlock> a;
  return a;
}

}  // namespace

namespace Addition {

std::shared_ptr<platform::ui::TextHud> showTextHudAddTo(const std::shared_ptr<View>& view, const std::string& title,
                                                        bool animated, double afterDelayHide) {
  if (!view) return nullptr;
  return platform::ui::TextHud::show(view, title, animated, afterDelayHide);
}

}  // namespace Addition

namespace Event {

void addUIControlEventTouchUpInsideBlock(platform::ui::Button& button, ButtonBlock block) {
  buttonBlocks().set(button, std::move(block));
  // The button is its own target once, however often a callback is stored.
  if (buttonBlocks().hasAction(button)) return;
  buttonBlocks().markAction(button);
  button.addTarget(
      [](platform::ui::Control& c) {
        if (auto* b = dynamic_cast<platform::ui::Button*>(&c)) eventTouchUpInside(*b);
      },
      platform::ui::kControlEventTouchUpInside);
}

void eventTouchUpInside(platform::ui::Button& button) {
  // A copy: the callback may replace itself while it runs.
  if (ButtonBlock block = buttonBlocks().get(button)) block(button);
}

ButtonBlock eventTouchUpInsideBlock(const platform::ui::Button& button) { return buttonBlocks().get(button); }

void setEventTouchUpInsideBlock(platform::ui::Button& button, ButtonBlock block) {
  buttonBlocks().set(button, std::move(block));
}

}  // namespace Event

namespace GestureRecognizer {

void addUITapGestureRecognizerBlock(View& view, TapBlock block) {
  tapBlocks().set(view, std::move(block));
  std::weak_ptr<View> weak = view.weakSelf<View>();
  auto tap = platform::ui::make<platform::ui::TapGestureRecognizer>([weak](platform::ui::GestureRecognizer& r) {
    if (auto v = weak.lock()) tapGestureRecognizer(*v, r);
  });
  view.addGestureRecognizer(tap);
}

void tapGestureRecognizer(View& view, platform::ui::GestureRecognizer& recognizer) {
  if (TapBlock block = tapBlocks().get(view)) block(recognizer);
}

TapBlock tapGestureRecognizerBlock(const View& view) { return tapBlocks().get(view); }

void setTapGestureRecognizerBlock(View& view, TapBlock block) { tapBlocks().set(view, std::move(block)); }

}  // namespace GestureRecognizer
