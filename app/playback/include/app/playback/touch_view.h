// The overlay's bottom bar: it keeps the touches that land on it, so a drag that starts there never
// reaches the screen's drag-to-look. Taps are still seen by recognizers of the views above it.
#pragma once

#include "platform/ui/view.h"

class TouchView : public platform::ui::View {
 public:
  using View::View;
  void touchesBegan(const platform::ui::Touches&, const platform::ui::TouchEvent&) override {}
  void touchesMoved(const platform::ui::Touches&, const platform::ui::TouchEvent&) override {}
  void touchesEnded(const platform::ui::Touches&, const platform::ui::TouchEvent&) override {}
  const char* kindName() const override { return "TouchView"; }
};
