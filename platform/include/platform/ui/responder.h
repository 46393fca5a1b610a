// Something that takes part in the responder chain. An unhandled touch climbs it:
// view -> its controller (when the view is that controller's root view) -> superview -> ... ->
// window -> application, where it is dropped. The default touch methods pass the touch on; a class
// that overrides them consumes it.
#pragma once

#include <memory>

#include "platform/ui/object.h"
#include "platform/ui/touch.h"

namespace platform::ui {

class Responder : public Object {
 public:
  virtual std::shared_ptr<Responder> nextResponder() const { return nullptr; }

  virtual void touchesBegan(const Touches& touches, const TouchEvent& event);
  virtual void touchesMoved(const Touches& touches, const TouchEvent& event);
  virtual void touchesEnded(const Touches& touches, const TouchEvent& event);
  virtual void touchesCancelled(const Touches& touches, const TouchEvent& event);

  // The escape gesture (a keyboard's Escape): what this responder shows over the rest (a sheet, an
  // alert, a menu) goes, as its own cancel would take it away. True when it took the gesture, so
  // that nothing under it hears it.
  virtual bool performEscape() { return false; }
};

}  // namespace platform::ui
