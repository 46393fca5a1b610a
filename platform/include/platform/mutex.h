// Locks of the runtime: plain and recursive mutexes (the standard ones serve), and a
// readers-writer lock that lets a waiting writer in ahead of newly arriving readers.
#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

// Readers-writer lock with writer preference: once a writer waits, new readers queue behind it, so a
// steady stream of readers (download callbacks) cannot keep a writer (a task being stopped) out for
// ever. Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work with it.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // readers inside
  int writers_waiting_ = 0;  // writers queued
  bool writer_ = false;      // a writer is inside
};

}  // namespace platform
