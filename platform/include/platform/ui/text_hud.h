// A text-only HUD: a dark rounded box with a line of text over its host. Touches pass through it
// (interaction off), it hides after its delay on the main clock (never when the delay is <= 0), and
// HUDs on one host stack, the newest on top.
#pragma once

#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "platform/ui/label.h"

namespace platform::ui {

class TextHud : public View {
 public:
  static constexpr double kDefaultDelay = 2;  // seconds

  // Adds a HUD covering `host` and returns it.
  static std::shared_ptr<TextHud> show(const std::shared_ptr<View>& host, const std::string& text, bool animated,
                                       double hideAfter = kDefaultDelay);
  // The HUDs now on `host`, bottom to top.
  static std::vector<std::shared_ptr<TextHud>> hudsOn(const View& host);

  explicit TextHud(Rect frame);
  ~TextHud() override;
  const std::string& text() const { return text_; }
  void hide(bool animated);
  std::string visibleText() const override { return text_; }
  const char* kindName() const override { return "TextHud"; }

 private:
  std::string text_;
  TimerId hide_timer_ = 0;
};

}  // namespace platform::ui
