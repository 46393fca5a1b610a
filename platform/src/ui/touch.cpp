/*
 * Converts a touch's current and previous window positions into a view's coordinates; a null view
 * leaves them in window coordinates.
 */
#include "platform/ui/touch.h"

#include "platform/ui/view.h"

namespace platform::ui {

Point Touch::locationInView(const View* v) const {
  return v ? v->convertPointFrom(locationInWindow, nullptr) : locationInWindow;
}

Point Touch::previousLocationInView(const View* v) const {
  return v ? v->convertPointFrom(previousLocationInWindow, nullptr) : previousLocationInWindow;
}

}  // namespace platform::ui
