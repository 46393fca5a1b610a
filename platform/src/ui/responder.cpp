/*
 * Passes each of the four touch phases unchanged to the next responder, so a touch that no
 * override handles climbs the chain; with no next responder it is dropped.
 */
#include "platform/ui/responder.h"

namespace platform::ui {

void Responder::touchesBegan(const Touches& t, const TouchEvent& e) {
  if (auto next = nextResponder()) next->touchesBegan(t, e);
}
void Responder::touchesMoved(const Touches& t, const TouchEvent& e) {
  if (auto next = nextResponder()) next->touchesMoved(t, e);
}
void Responder::touchesEnded(const Touches& t, const TouchEvent& e) {
  if (auto next = nextResponder()) next->touchesEnded(t, e);
}
void Responder::touchesCancelled(const Touches& t, const TouchEvent& e) {
  if (auto next = nextResponder()) next->touchesCancelled(t, e);
}

}  // namespace platform::ui
