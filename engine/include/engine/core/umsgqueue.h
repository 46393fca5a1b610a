// The playlist controller's message queue: unbounded, never blocks the sender.
#pragma once

#include <cstdint>
#include <deque>

#include "engine/core/ulock.h"
#include "engine/core/usemaphore.h"

struct UMsg {
  int msg = -1;
  int p1 = 0;
  int p2 = 0;
};

class UMsgQueue {
 public:
  UMsgQueue();
  UMsgQueue(const UMsgQueue&) = delete;
  UMsgQueue& operator=(const UMsgQueue&) = delete;
  ~UMsgQueue();

  void send(int msg, int p1, int p2);
  // Blocks until a message is queued.
  UMsg recv();
  // Waits at most `timeoutMs`; false on time-out.
  bool recvFor(int64_t timeoutMs, UMsg* out);

 private:
  UMsg takeHead();

  ULock mLock;
  USemaphore mSem;
  std::deque<UMsg> mMessages;
};
