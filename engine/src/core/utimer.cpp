#include "engine/core/utimer.h"

#include <mutex>
#include <thread>

#include "engine/core/engine_clock.h"
#include "platform/log.h"
#include "platform/thread.h"

// The process-wide registry of timers and its one thread. The registry lives to the end of the
// process so that a timer destroyed during static destruction still finds it.
struct UTimerRegistry {
  std::mutex mutex;
  UTimer* head = nullptr;
  bool running = false;
  // Bumped whenever the thread is told to end, so that a thread on its way out never keeps
  // serving after a new one was started for a later timer.
  uint64_t generation = 0;
  std::thread thread;

  static UTimerRegistry& get() {
    static UTimerRegistry* registry = new UTimerRegistry;
    return *registry;
  }

  bool contains(UTimer* t) {
    for (UTimer* p = head; p; p = p->mNext)
      if (p == t) return true;
    return false;
  }

  void run(uint64_t myGeneration) {
    platform::log_info("timerThread enter");
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running || generation != myGeneration) break;
      }
      engineClock().sleepUs(UTimer::kTickUs);
      std::lock_guard<std::mutex> lock(mutex);
      if (!running || generation != myGeneration) break;
      int64_t now = engineClock().nowUs();
      for (UTimer* t = head; t; t = t->mNext) {
        if (!t->mEnabled || !t->mCallback) continue;
        if (now - t->mLastFireUs >= static_cast<int64_t>(t->mPeriodUs)) {
          t->mLastFireUs = now;
          t->mCallback(t->mOpaque);
        }
      }
    }
    platform::log_info("timerThread exit");
  }
};

UTimer::UTimer(Callback callback, void* opaque, unsigned periodUs)
    : mOpaque(opaque), mPeriodUs(periodUs) {
  if (periodUs > static_cast<unsigned>(kTickUs)) mCallback = callback;
}

void UTimer::start() {
  if (!mCallback) return;
  UTimerRegistry& r = UTimerRegistry::get();
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.contains(this)) {
      if (!mEnabled) {
        mLastFireUs = engineClock().nowUs();
        mEnabled = true;
      }
      return;
    }
    mNext = r.head;
    r.head = this;
    mEnabled = true;
    mLastFireUs = engineClock().nowUs();
    if (r.running) return;
    r.running = true;
    // A thread told to end but not yet joined by its stopper is collected by whoever joins it;
    // a new generation starts here.
    ++r.generation;
    if (r.thread.joinable()) old = std::move(r.thread);
    uint64_t gen = r.generation;
    try {
      r.thread = platform::start_named_thread("UTimer", [&r, gen] { r.run(gen); });
    } catch (const std::system_error&) {
      platform::log_error("pthread_create timerThread failed:start");
      r.running = false;
    }
  }
  if (old.joinable()) {
    engineClock().interruptSleepers();
    old.join();
  }
}

void UTimer::stop() {
  UTimerRegistry& r = UTimerRegistry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  mEnabled = false;
}

UTimer::~UTimer() {
  UTimerRegistry& r = UTimerRegistry::get();
  std::thread toJoin;
  {
    std::unique_lock<std::mutex> lock(r.mutex, std::defer_lock);
    platform::log_info("UTimer::~UTimer 1");
    lock.lock();
    platform::log_info("UTimer::~UTimer 1.1");
    if (!r.contains(this)) return;
    UTimer** pp = &r.head;
    while (*pp != this) pp = &(*pp)->mNext;
    *pp = mNext;
    mNext = nullptr;
    mEnabled = false;
    if (!r.head) {
      r.running = false;
      ++r.generation;
      toJoin = std::move(r.thread);
    }
    platform::log_info("UTimer::~UTimer 2");
  }
  platform::log_info("UTimer::~UTimer 3");
  if (toJoin.joinable()) {
    engineClock().interruptSleepers();
    toJoin.join();
  }
  platform::log_info("UTimer::~UTimer 4");
}

bool UTimer::threadRunning() {
  UTimerRegistry& r = UTimerRegistry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.running && r.thread.joinable();
}
