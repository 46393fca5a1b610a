/*
 * Carries messages between threads in the order sent: send appends under the lock and then posts
 * the semaphore, and the receivers wait on it before takeHead, so one post stands for one message.
 * A failed append posts nothing.
 */
#include "engine/core/umsgqueue.h"

#include "platform/log.h"

UMsgQueue::UMsgQueue() : mLock(ULock::kNormal), mSem(0) {}

UMsgQueue::~UMsgQueue() = default;

void UMsgQueue::send(int msg, int p1, int p2) {
  {
    ULockGuard guard(mLock);
    try {
      mMessages.push_back(UMsg{msg, p1, p2});
    } catch (const std::bad_alloc&) {
      platform::log_error("UMsgQueue::send:malloc failed");
      return;
    }
  }
  mSem.post();
}

UMsg UMsgQueue::takeHead() {
  ULockGuard guard(mLock);
  if (mMessages.empty()) {
    platform::log_error("UMsgQueue::recv 2");
    return UMsg{-1, 0, 0};
  }
  UMsg m = mMessages.front();
  mMessages.pop_front();
  return m;
}

UMsg UMsgQueue::recv() {
  mSem.wait();
  return takeHead();
}

bool UMsgQueue::recvFor(int64_t timeoutMs, UMsg* out) {
  if (mSem.timedWait(timeoutMs) != 0) return false;
  UMsg m = takeHead();
  if (out) *out = m;
  return true;
}
