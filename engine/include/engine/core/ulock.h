// Engine mutex: the platform mutex of a chosen kind (normal or recursive). Failures of the system
// calls are logged and the caller carries on.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

class ULock {
 public:
  static constexpr int kNormal = PTHREAD_MUTEX_NORMAL;
  static constexpr int kRecursive = PTHREAD_MUTEX_RECURSIVE;

  explicit ULock(int kind = kNormal);
  ULock(const ULock&) = delete;
  ULock& operator=(const ULock&) = delete;
  ~ULock();

  void lock();
  void unlock();
  int kind() const { return mKind; }
  pthread_mutex_t* native() { return &mMutex; }

 private:
  int mKind;
  pthread_mutex_t mMutex;
};

// Scoped holder for a ULock.
class ULockGuard {
 public:
  explicit ULockGuard(ULock& lock) : mLock(lock) { mLock.lock(); }
  ~ULockGuard() { mLock.unlock(); }
  ULockGuard(const ULockGuard&) = delete;
  ULockGuard& operator=(const ULockGuard&) = delete;

 private:
  ULock& mLock;
};

// The process-wide lock that the playlist controller's constructor takes.
ULock& staticLock();

// Counts the threads inside the calls of an object that another thread may free. The owner locks
// the gate out (no new entries, and it returns once every thread inside has left), frees or swaps
// what the callers use, and lets them in again; callers that come meanwhile are turned away.
// A caller blocked inside must be released first (by closing the queue it waits on, say).
class UUseGate {
 public:
  bool enter() {
    std::lock_guard<std::mutex> l(mMutex);
    if (mLockedOut) return false;
    ++mUsers;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> l(mMutex);
    if (--mUsers == 0) mLeft.notify_all();
  }
  void lockOut() {
    std::unique_lock<std::mutex> l(mMutex);
    mLockedOut = true;
    mLeft.wait(l, [&] { return mUsers == 0; });
  }
  void letIn() {
    std::lock_guard<std::mutex> l(mMutex);
    mLockedOut = false;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mLeft;
  int mUsers = 0;
  bool mLockedOut = false;
};

// One caller's stay inside a UUseGate; false when it was turned away.
class UUseGuard {
 public:
  explicit UUseGuard(UUseGate& gate) : mGate(gate), mIn(gate.enter()) {}
  ~UUseGuard() {
    if (mIn) mGate.leave();
  }
  UUseGuard(const UUseGuard&) = delete;
  UUseGuard& operator=(const UUseGuard&) = delete;
  explicit operator bool() const { return mIn; }

 private:
  UUseGate& mGate;
  bool mIn;
};
