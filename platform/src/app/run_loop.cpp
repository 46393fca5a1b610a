/*
 * Runs posted tasks and timers one at a time, for the main thread and for separate RunLoop
 * objects. Both are built on Scheduler, which keeps a queue of ready tasks and a time-ordered set
 * of timers under one mutex. Other threads may post; the owning thread takes an item out under the
 * lock and runs it after releasing the lock. The main scheduler can also be given a virtual clock,
 * and main_advance then moves the time forward from timer to timer. Timer objects are a layer over
 * the main scheduler's timer ids.
 */
#include "platform/run_loop.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"

namespace platform {

double SteadyClock::now() const {
  return std::chrono::duration<double>(MonoClock::now().time_since_epoch()).count();
}

namespace {

// NaN, infinite and negative delays all become 0, so an infinite delay means as soon as possible
// and not never.
double sane_delay(double d) { return (std::isfinite(d) && d > 0) ? d : 0; }

// Ready FIFO plus timer heap on a clock; one lock guards both, and no task runs under it.
class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  struct Timer {
    double fire = 0;
    uint64_t seq = 0;
    double interval = 0;
    bool settles = false;
    std::string label;
    std::shared_ptr<Task> task;
    std::shared_ptr<const void> target;  // kept alive until the timer ran or was removed
  };

  // Work taken off the queue, run without the lock.
  struct Work {
    // Shared because a repeating timer stays registered while its task runs; this reference keeps
    // the task alive even if the run cancels its own timer.
    std::shared_ptr<Task> task;
    std::shared_ptr<const void> target;
    explicit operator bool() const { return task != nullptr; }
    void run() {
      if (task && *task) (*task)();
    }
  };

  std::shared_ptr<Clock> clock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_;
  }
  void setClock(std::shared_ptr<Clock> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(c);
  }
  double now() { return clock()->now(); }

  bool post(Task task, const char* label) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopped_) {
        lock.unlock();
        task = nullptr;  // destroyed outside the lock: it may hold things whose destructors post
        return false;
      }
      tasks_.push_back({std::make_shared<Task>(std::move(task)), label ? label : ""});
    }
    cond_.notify_all();
    return true;
  }

  // With the clock at 10.0, a delay of 0.5 stores a fire time of 10.5. Returns 0 once stopped,
  // which is never a real id because ids begin at 1.
  TimerId addTimer(double delay, Task task, const TimerOptions& o, std::shared_ptr<const void> target) {
    TimerId id;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopped_) {
        lock.unlock();
        task = nullptr;
        target.reset();
        return 0;
      }
      id = next_id_++;
      Timer t;
      t.fire = clock_->now() + sane_delay(delay);
      // Breaks ties between equal fire times, so such timers run in the order they were scheduled.
      t.seq = next_seq_++;
      t.interval = (std::isfinite(o.interval) && o.interval > 0) ? o.interval : 0;
      t.settles = o.settles;
      t.label = o.label ? o.label : "";
      t.task = std::make_shared<Task>(std::move(task));
      t.target = std::move(target);
      heap_.insert({t.fire, t.seq, id});
      timers_.emplace(id, std::move(t));
    }
    cond_.notify_all();
    return id;
  }

  bool cancel(TimerId id) {
    // Declared outside the locked block so that the task and target are destroyed after the lock
    // is released; their destructors may call back into the scheduler.
    Timer gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = timers_.find(id);
      // Also the result for a one-shot timer that has already been taken to run.
      if (it == timers_.end()) return false;
      heap_.erase({it->second.fire, it->second.seq, id});
      gone = std::move(it->second);
      timers_.erase(it);
    }
    return true;
  }

  int cancelTarget(const void* target) {
    std::vector<Timer> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        // Timers made without a target hold null, so a null argument has to match nothing or it
        // would cancel all of those.
        if (target && it->second.target.get() == target) {
          heap_.erase({it->second.fire, it->second.seq, it->first});
          gone.push_back(std::move(it->second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return static_cast<int>(gone.size());
  }

  std::optional<double> fireDate(TimerId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return std::nullopt;
    return it->second.fire;
  }

  bool setFireDate(TimerId id, double when) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = timers_.find(id);
      // NaN would break the ordering of heap_, so non-finite times are refused and the timer keeps
      // its old one.
      if (it == timers_.end() || !std::isfinite(when)) return false;
      // The entry is found by its old fire time and sequence number, so it must be erased before
      // either is changed. The new number puts the timer behind others set for the same moment.
      heap_.erase({it->second.fire, it->second.seq, id});
      it->second.fire = when;
      it->second.seq = next_seq_++;
      heap_.insert({when, it->second.seq, id});
    }
    cond_.notify_all();
    return true;
  }

  std::optional<double> nextSettling() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set is ordered by fire time, so the first settling timer met is the earliest.
    for (const auto& [fire, seq, id] : heap_) {
      if (timers_.at(id).settles) return fire;
    }
    return std::nullopt;
  }

  std::optional<double> nextFire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    return std::get<0>(*heap_.begin());
  }

  size_t taskCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  size_t timerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
  }

  // Moves the task out under the lock and leaves running it to the caller, so the task may itself
  // post or cancel.
  Work takeTask() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return {};
    Work w{std::move(tasks_.front().task), nullptr};
    tasks_.pop_front();
    return w;
  }

  // The earliest timer due at or before `limit`. A repeating timer is re-armed before it runs, so
  // that removing it inside its own run takes effect.
  Work takeDueTimer(double limit, double* fire_out = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heap_.empty()) return {};
    auto [fire, seq, id] = *heap_.begin();
    if (fire > limit) return {};
    heap_.erase(heap_.begin());
    auto it = timers_.find(id);
    if (fire_out) *fire_out = fire;
    if (it->second.interval > 0) {
      Timer& t = it->second;
      // Counted from the planned time, not from now, so small delays do not add up.
      double next = fire + t.interval;
      const double now = clock_->now();
      // On a real clock, a 0.1 s timer due at 10.0 but taken at 10.35 is next due at 10.45. On a
      // virtual clock it keeps 10.1, 10.2 and 10.3, so an advance runs every tick.
      if (!clock_->isVirtual() && next < now) next = now + t.interval;  // fell behind: no burst
      t.fire = next;
      t.seq = next_seq_++;
      heap_.insert({t.fire, t.seq, id});
      return Work{t.task, t.target};
    }
    Work w{std::move(it->second.task), std::move(it->second.target)};
    // A one-shot timer is forgotten before it runs, so cancelling its id from inside the task
    // returns false.
    timers_.erase(it);
    return w;
  }

  // Runs one ready task, else one due timer. False when there was nothing.
  bool runOne() {
    if (Work w = takeTask()) {
      run(w);
      return true;
    }
    if (Work w = takeDueTimer(now())) {
      run(w);
      return true;
    }
    return false;
  }

  // Runs `w` between two calls of the turn hook, when there is one (the main queue's only: it is
  // read and set on the main thread alone, so it needs no lock).
  void run(Work& w) {
    callTurnHook();
    w.run();
    callTurnHook();
  }
  void callTurnHook() {
    if (const std::shared_ptr<Task> hook = turn_hook_) (*hook)();  // held: the hook may remove itself
  }
  void setTurnHook(Task hook) {
    turn_hook_ = hook ? std::make_shared<Task>(std::move(hook)) : nullptr;
  }

  // Waits up to `ms` for a post (or, on a real clock, the next timer's fire time).
  void waitForWork(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!tasks_.empty() || stopped_) return;
    // Waiting does not move a virtual clock, so its timers do not shorten the wait.
    if (!clock_->isVirtual() && !heap_.empty()) {
      const double until = std::get<0>(*heap_.begin()) - clock_->now();
      if (until <= 0) return;
      // Rounded up: 12.3 ms left becomes 13. Rounding down would wake the loop before the timer is
      // due and make it spin.
      ms = std::min<int64_t>(ms, static_cast<int64_t>(std::ceil(until * 1000)));
    }
    if (ms <= 0) return;
    cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !tasks_.empty() || stopped_; });
  }

  // Lists ready tasks in queue order, then timers by fire time, for example "timer perform at
  // 12.500 s".
  std::vector<std::string> describe() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& t : tasks_) out.push_back("task " + (t.label.empty() ? std::string("(unnamed)") : t.label));
    for (const auto& [fire, seq, id] : heap_) {
      const Timer& t = timers_.at(id);
      char when[64];
      std::snprintf(when, sizeof when, " at %.3f s%s", fire, t.interval > 0 ? " (repeating)" : "");
      out.push_back("timer " + (t.label.empty() ? std::string("(unnamed)") : t.label) + when);
    }
    return out;
  }

  // Permanent: later posts and timers are refused. What was still queued is swapped into locals
  // and destroyed without being run, after the lock is released.
  void stop() {
    std::deque<Posted> tasks;
    std::map<TimerId, Timer> timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      tasks.swap(tasks_);
      timers.swap(timers_);
      heap_.clear();
    }
    cond_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  struct Posted {
    std::shared_ptr<Task> task;
    std::string label;
  };
  std::mutex mutex_;
  std::condition_variable cond_;
  std::shared_ptr<Clock> clock_;
  std::deque<Posted> tasks_;
  std::map<TimerId, Timer> timers_;
  // Keys are fire time, sequence number and id. Each entry must have its timer in timers_ and the
  // reverse, so both change under the same lock; lookups here rely on that without checking.
  std::set<std::tuple<double, uint64_t, TimerId>> heap_;
  uint64_t next_seq_ = 1;
  TimerId next_id_ = 1;
  bool stopped_ = false;
  std::shared_ptr<Task> turn_hook_;
};

Scheduler& main_scheduler() {
  static Scheduler* s = new Scheduler(std::make_shared<SteadyClock>());  // never destroyed: threads may post during exit
  return *s;
}

}  // namespace

// A null clock restores the steady one. Timers already queued keep their fire times as plain
// numbers, which are then read against the new clock.
void set_main_clock(std::shared_ptr<Clock> clock) {
  main_scheduler().setClock(clock ? std::move(clock) : std::make_shared<SteadyClock>());
}
std::shared_ptr<Clock> main_clock() { return main_scheduler().clock(); }
double main_now() { return main_scheduler().now(); }

namespace {
// The thread that forks is the child's initial thread: every answer kept before a fork is renewed.
std::atomic<unsigned> g_fork_generation{0};
void note_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_fork_watch = pthread_atfork(nullptr, nullptr, &note_fork);
}  // namespace

bool is_main_thread() {
  // Every view mutator asks (two system calls each): the answer is kept per thread.
  thread_local unsigned generation = ~0u;
  thread_local bool main = false;
  const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
  if (generation != now) {
    // On Linux the initial thread's id equals the process id. A worker that forks had false
    // stored; in the child the generation has moved on, and this comparison now gives true.
    main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
    generation = now;
  }
  return main;
}

// Always queues, even when called on the main thread, so the task never runs inside the caller.
void main_post(Task task, const char* label) {
  if (!task) return;
  main_scheduler().post(std::move(task), label);
}

// Blocks until the main thread has run the task, so that thread must be running its queue. On the
// main thread the task runs directly, since waiting there would block the only thread able to run
// it.
void main_sync(const Task& task) {
  if (!task) return;
  if (is_main_thread()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable done_cond;
  bool done = false;
  main_post(
      [&] {
        task();
        // Held through the notify: the waiting caller owns these variables on its stack and cannot
        // return and destroy them until this lock is released.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        done_cond.notify_all();
      },
      "main_sync");
  std::unique_lock<std::mutex> lock(m);
  done_cond.wait(lock, [&] { return done; });
}

// Checks the condition before each item, so it returns as soon as one item makes it true. Without
// a condition it serves the queue until the timeout and returns false. Off the main thread it
// returns false at once.
bool run_main_until(const std::function<bool()>& done, int64_t timeout_ms) {
  if (!is_main_thread()) return false;
  Scheduler& s = main_scheduler();
  const int64_t deadline = now_ms() + timeout_ms;
  while (true) {
    if (done && done()) return true;
    if (s.runOne()) continue;
    int64_t left = deadline - now_ms();
    // Reached only when nothing is ready, so a timeout of 0 still runs the work that is already
    // due.
    if (left <= 0) return done ? done() : false;
    // Wake at least every 50 ms so that a condition changed by another thread is seen even when
    // nothing is posted. A wait ends a turn: what the loop checks while idle is not one long one.
    s.callTurnHook();
    // With 120 ms left and nothing posted, the waits are about 50, 50 and 20 ms.
    s.waitForWork(left < 50 ? left : 50);
  }
}

// Also runs what the tasks post while it is draining, and returns the number of items run, timers
// included.
int drain_main_queue() {
  if (!is_main_thread()) return 0;
  int n = 0;
  while (main_scheduler().runOne()) ++n;
  return n;
}

size_t main_queue_size() { return main_scheduler().taskCount(); }

void set_main_turn_hook(Task hook) {
  // The hook is read without a lock on the main thread, so a call from another thread is ignored.
  if (!is_main_thread()) return;
  main_scheduler().setTurnHook(std::move(hook));
}

TimerId main_post_after(double delay, Task task, TimerOptions options) {
  if (!task) return 0;
  return main_scheduler().addTimer(delay, std::move(task), options, nullptr);
}
bool main_cancel_timer(TimerId id) { return main_scheduler().cancel(id); }
std::optional<double> main_timer_fire_date(TimerId id) { return main_scheduler().fireDate(id); }
bool main_set_timer_fire_date(TimerId id, double when) { return main_scheduler().setFireDate(id, when); }
std::optional<double> main_next_settling_time() { return main_scheduler().nextSettling(); }
size_t main_timer_count() { return main_scheduler().timerCount(); }

// The target is kept alive until the call has run or been cancelled, and its address is what
// main_cancel_perform_requests looks for.
void main_perform_after(double delay, std::shared_ptr<const void> target, Task fn) {
  if (!fn) return;
  TimerOptions o;
  o.label = "perform";
  main_scheduler().addTimer(delay, std::move(fn), o, std::move(target));
}
int main_cancel_perform_requests(const void* target) { return main_scheduler().cancelTarget(target); }

void main_advance(double dt) {
  if (!is_main_thread()) return;
  Scheduler& s = main_scheduler();
  auto clock = std::dynamic_pointer_cast<VirtualClock>(s.clock());
  if (!clock) {
    log_error("run loop: advance needs a virtual clock; nothing done");
    return;
  }
  const double end = clock->now() + sane_delay(dt);
  while (Scheduler::Work w = s.takeTask()) s.run(w);
  while (true) {
    double fire = 0;
    Scheduler::Work w = s.takeDueTimer(end, &fire);
    if (!w) break;
    // Each task sees its own fire time as now, so a 0.3 s timer it sets at 5.4 is due at 5.7,
    // still within this advance. An overdue timer does not move the clock back.
    if (fire > clock->now()) clock->set(fire);
    s.run(w);
    while (Scheduler::Work t = s.takeTask()) s.run(t);
  }
  if (end > clock->now()) clock->set(end);
  while (s.runOne()) {
  }
}

std::vector<std::string> main_pending_description() { return main_scheduler().describe(); }

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, Callback callback, const char* label) {
  std::shared_ptr<Timer> t(new Timer);
  t->interval_ = sane_delay(interval);
  // An interval of 0 marks a one-shot timer in the scheduler, so a repeating timer without a
  // positive interval fires once.
  t->repeats_ = repeats && t->interval_ > 0;
  t->callback_ = std::move(callback);
  TimerOptions o;
  o.interval = t->repeats_ ? t->interval_ : 0;
  o.label = label ? label : "timer";
  // The queued task holds the timer: the queue owns a scheduled timer.
  t->id_ = main_post_after(
      t->interval_,
      [t] {
        // Cleared before the callback, so that inside it a one-shot timer already reports no fire
        // date and invalidating it does nothing.
        if (!t->repeats_) t->id_ = 0;
        if (t->callback_) t->callback_(*t);
      },
      o);
  return t;
}

// The exchange lets only one caller see the id, so repeated calls do nothing. When called from a
// repeating timer's own callback, the running task still holds the timer until the callback
// returns.
void Timer::invalidate() {
  const TimerId id = id_.exchange(0);
  if (id != 0) main_cancel_timer(id);  // drops the queue's reference
}

std::optional<double> Timer::fireDate() const {
  const TimerId id = id_.load();
  return id ? main_timer_fire_date(id) : std::nullopt;
}

// Moves the next firing only. A repeating timer then counts its later firings from the new date,
// and a timer that has ended is left alone.
void Timer::setFireDate(double when) {
  const TimerId id = id_.load();
  if (id) main_set_timer_fire_date(id, when);
}

// Each loop has its own scheduler on a steady clock, so a virtual main clock does not affect it.
struct RunLoop::State {
  Scheduler scheduler{std::make_shared<SteadyClock>()};
};

RunLoop::RunLoop() : state_(std::make_unique<State>()) {}
// run uses the scheduler until it returns, so it must have returned before the loop is destroyed.
RunLoop::~RunLoop() { state_->scheduler.stop(); }
void RunLoop::post(Task task) {
  if (task) state_->scheduler.post(std::move(task), nullptr);
}
TimerId RunLoop::postAfter(double delay, Task task, TimerOptions options) {
  if (!task) return 0;
  return state_->scheduler.addTimer(delay, std::move(task), options, nullptr);
}
bool RunLoop::cancel(TimerId id) { return state_->scheduler.cancel(id); }
namespace {
thread_local RunLoop* t_current_loop = nullptr;
}

// Serves the loop on the calling thread until stop is called. An item in progress is finished, and
// running a stopped loop again returns at once.
void RunLoop::run() {
  // The previous value is put back at the end, so a loop run from inside another one's task leaves
  // current correct for the outer loop.
  RunLoop* const outer = std::exchange(t_current_loop, this);
  Scheduler& s = state_->scheduler;
  while (!s.stopped()) {
    if (s.runOne()) continue;
    // An upper limit only: a post or a stop ends the wait early, and a pending timer shortens it.
    s.waitForWork(1000);
  }
  t_current_loop = outer;
}
RunLoop* RunLoop::current() { return t_current_loop; }
void RunLoop::stop() { state_->scheduler.stop(); }
bool RunLoop::stopped() const { return state_->scheduler.stopped(); }

}  // namespace platform
