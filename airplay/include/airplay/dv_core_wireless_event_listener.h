// The engine listener that the AirPlay client reports receiver events through. It runs on the
// socket loop's thread (or an operation's), so it only queues each event for the main queue, and
// it reads its target when that queued call runs: a stop that clears the target drops the events
// still on their way.
#pragma once

#include <atomic>

#include "engine/pipeline/quvix_listener.h"

// What the listener tells the controller; all optional.
class DVCoreWirelessEventListenerDelegate {
 public:
  virtual ~DVCoreWirelessEventListenerDelegate() = default;
  virtual void wirelessPlayerPauseEvent() {}
  virtual void wirelessPlayerPlayEvent() {}
  virtual void wirelessPlayerStopEvent() {}
  virtual void wirelessPlayerLoadingEvent() {}
  virtual void wirelessPlayerSocketError() {}
};

class DVCoreWirelessEventListener : public QuvixListener {
 public:
  // The target is not owned; it must outlive the listener's queued calls (the controller lives
  // for the whole process).
  void setDelegate(DVCoreWirelessEventListenerDelegate* target) { target_.store(target); }
  DVCoreWirelessEventListenerDelegate* delegate() const { return target_.load(); }

  void notify(int msg, int param1, int param2) override;
  void onFatal(int, int, const char*) override {}

 private:
  std::atomic<DVCoreWirelessEventListenerDelegate*> target_{nullptr};
};
