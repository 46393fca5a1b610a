// The telephony call centre's stand-in: a call centre hears every change of a phone call's state
// and hands it to its handler on the call-event queue (one serial queue for the process, never the
// main thread). There is no telephony here: the platform side, and tests, announce call events with
// `CallCenter::announce`, which every live call centre hears.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class CallState { Disconnected, Connected, Incoming, Dialing, Other };

struct Call {
  std::string callID;
  CallState callState = CallState::Other;
};

class CallCenter {
 public:
  using Handler = std::function<void(const Call&)>;

  CallCenter();
  // After this returns the handler is no longer started; a call in progress on the queue finishes.
  ~CallCenter();
  CallCenter(const CallCenter&) = delete;
  CallCenter& operator=(const CallCenter&) = delete;

  // Replaces the handler (an empty one ignores calls). Safe from any thread.
  void setCallEventHandler(Handler handler);

  // A call changed state: queued for every call centre alive now. Answers how many will hear it.
  static size_t announce(const Call& call);
  // Returns once every call event announced before it has been handled.
  static void waitUntilHandled();

  struct Shared;  // the handler and whether the centre still lives; the queue holds it weakly

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
