/*
 * Maps receiver event numbers to delegate methods and runs the chosen one later on the main
 * thread.
 */
#include "airplay/dv_core_wireless_event_listener.h"

#include "airplay/airplay_constants.h"
#include "platform/run_loop.h"

void DVCoreWirelessEventListener::notify(int msg, int param1, int) {
  if (msg != airplay::kAirplayMessage) return;
  void (DVCoreWirelessEventListenerDelegate::*event)() = nullptr;
  switch (param1) {
    case airplay::kEventPlaying: event = &DVCoreWirelessEventListenerDelegate::wirelessPlayerPlayEvent; break;
    case airplay::kEventPaused: event = &DVCoreWirelessEventListenerDelegate::wirelessPlayerPauseEvent; break;
    case airplay::kEventStopped: event = &DVCoreWirelessEventListenerDelegate::wirelessPlayerStopEvent; break;
    case airplay::kEventSocketError: event = &DVCoreWirelessEventListenerDelegate::wirelessPlayerSocketError; break;
    default: return;  // loading and unknown numbers change nothing
  }
  platform::main_post(
      [this, event] {
        // The target is read when the task runs, not when it is posted, so an event still queued
        // when the delegate is cleared calls nothing.
        if (auto* target = target_.load()) (target->*event)();
      },
      "airplay receiver event");
}
