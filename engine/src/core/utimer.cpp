#include "engine/core/utimer.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/engine_clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

// The registry's mutex. An error-checking mutex: a failure (a thread locking it twice, say) is
// reported instead of hanging the process, and the caller carries on.
class TimerMutex {
 public:
  TimerMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  void lock() {
    if (pthread_mutex_lock(&mMutex) != 0) platform::log_error("UTimer::lock failed");
  }
  void unlock() {
    if (pthread_mutex_unlock(&mMutex) != 0) platform::log_error("UTimer::unlock failed");
  }

 private:
  pthread_mutex_t mMutex;
};

}  // namespace

// The process-wide registry of timers and its one thread. The registry lives to the end of the
// process so that a timer destroyed during static destruction still finds it.
//
// Callbacks run on the timer thread without the registry's mutex, so a callback may start, stop
// or destroy any timer, its own included. The timer whose callback runs is marked as firing: its
// destructor, on any other thread, waits until the callback has returned, so that no callback
// runs on a destroyed owner.
struct UTimerRegistry {
  TimerMutex mutex;
  std::condition_variable_any fired;  // a callback returned
  UTimer* head = nullptr;
  bool running = false;
  // Bumped whenever the thread is told to end, so that a thread on its way out never keeps
  // serving after a new one was started for a later timer.
  uint64_t generation = 0;
  std::thread thread;
  // The callbacks running now: the timer and the thread it runs on (there may briefly be two
  // threads, one told to end and its successor). Entries are matched by address only, so a timer
  // its own callback destroyed is never touched.
  std::vector<std::pair<const UTimer*, std::thread::id>> firing;

  bool firingElsewhere(const UTimer* t) const {
    for (const auto& f : firing)
      if (f.first == t && f.second != std::this_thread::get_id()) return true;
    return false;
  }

  static UTimerRegistry& get() {
    static UTimerRegistry* registry = new UTimerRegistry;
    return *registry;
  }

  bool contains(UTimer* t) {
    for (UTimer* p = head; p; p = p->mNext)
      if (p == t) return true;
    return false;
  }

  // The first enabled timer whose period has passed, marked as fired now; null when none is due.
  UTimer* nextDue(int64_t now) {
    for (UTimer* t = head; t; t = t->mNext) {
      if (!t->mEnabled || !t->mCallback) continue;
      if (now - t->mLastFireUs >= static_cast<int64_t>(t->mPeriodUs)) {
        t->mLastFireUs = now;
        return t;
      }
    }
    return nullptr;
  }

  void run(uint64_t myGeneration) {
    platform::log_info("timerThread enter");
    std::unique_lock<TimerMutex> lock(mutex);
    for (;;) {
      if (!running || generation != myGeneration) break;
      lock.unlock();
      engineClock().sleepUs(UTimer::kTickUs);
      lock.lock();
      if (!running || generation != myGeneration) break;
      const int64_t now = engineClock().nowUs();
      // Each pass looks for a due timer afresh: a callback may have changed the registry. A timer
      // that fired carries `now` as its last firing, so it is not due again in this wake-up.
      while (UTimer* t = nextDue(now)) {
        UTimer::Callback callback = t->mCallback;
        void* opaque = t->mOpaque;
        const auto me = std::make_pair(static_cast<const UTimer*>(t), std::this_thread::get_id());
        firing.push_back(me);
        lock.unlock();
        callback(opaque);
        lock.lock();
        firing.erase(std::find(firing.begin(), firing.end(), me));
        fired.notify_all();
        if (!running || generation != myGeneration) break;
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
    std::lock_guard<TimerMutex> lock(r.mutex);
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
    if (old.get_id() == std::this_thread::get_id()) {
      // Started from a callback after the last timer was destroyed: the old thread is this one,
      // and it ends by itself once the callback returns.
      old.detach();
    } else {
      engineClock().interruptSleepers();
      old.join();
    }
  }
}

void UTimer::stop() {
  UTimerRegistry& r = UTimerRegistry::get();
  std::lock_guard<TimerMutex> lock(r.mutex);
  mEnabled = false;
}

UTimer::~UTimer() {
  UTimerRegistry& r = UTimerRegistry::get();
  std::thread toJoin;
  {
    std::unique_lock<TimerMutex> lock(r.mutex, std::defer_lock);
    platform::log_info("UTimer::~UTimer 1");
    lock.lock();
    platform::log_info("UTimer::~UTimer 1.1");
    if (!r.contains(this)) return;
    UTimer** pp = &r.head;
    while (*pp != this) pp = &(*pp)->mNext;
    *pp = mNext;
    mNext = nullptr;
    mEnabled = false;
    // A callback of this timer that runs on another thread still uses what it was given.
    r.fired.wait(lock, [&] { return !r.firingElsewhere(this); });
    const bool onTimerThread = r.thread.joinable() && r.thread.get_id() == std::this_thread::get_id();
    if (!r.head) {
      r.running = false;
      ++r.generation;
      // The timer thread cannot join itself: it ends when the callback returns, and the next
      // start (or nobody, at exit) collects it.
      if (!onTimerThread) toJoin = std::move(r.thread);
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
  std::lock_guard<TimerMutex> lock(r.mutex);
  return r.running && r.thread.joinable();
}
