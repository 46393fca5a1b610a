// The main run loop: the one thread on which the application layer runs (every backend answer and
// every view update arrives here). Other threads hand work to it with `post` (asynchronous) or
// `sync` (waits until the work ran; on the main thread itself it runs inline, so a caller never
// deadlocks on its own loop). Programs and tests drive the loop with `run_until`.
//
// The queue also keeps a timer heap on a clock: a steady clock in programs, a virtual clock under
// tests, where time moves only through `main_advance`. Timers are ordered by (fire time, order of
// scheduling), so timers due at the same moment run in the order they were posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using Task = std::function<void()>;

// --- clock ---------------------------------------------------------------------------------

// Seconds on a monotonic scale; the origin is the clock's own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
  virtual bool isVirtual() const { return false; }
};

class SteadyClock : public Clock {
 public:
  double now() const override;
};

// Time that moves only when told (tests). Readable from any thread.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(double start = 0) : now_(start) {}
  double now() const override { return now_.load(); }
  bool isVirtual() const override { return true; }
  void set(double t) { now_.store(t); }

 private:
  std::atomic<double> now_;
};

// The main queue's clock (steady unless replaced). Replacing it keeps pending timers at their
// fire times on the new scale, so replace it only while no timer is pending.
void set_main_clock(std::shared_ptr<Clock> clock);  // nullptr: back to a steady clock
std::shared_ptr<Clock> main_clock();
double main_now();

// --- main queue ----------------------------------------------------------------------------

// True on the process's main thread (its initial thread).
bool is_main_thread();

// Queues `task` to run on the main thread, after the tasks queued before it. `label` names it in
// the list of pending work that a timed-out wait prints.
void main_post(Task task, const char* label = nullptr);

// Runs `task` on the main thread and returns after it ran: inline when called on the main thread,
// otherwise queued and waited for (the main thread must be running the loop).
void main_sync(const Task& task);

// Runs queued main-thread tasks and due timers on the calling (main) thread until `done()` answers
// true or `timeout_ms` has passed on the monotonic clock (real time, even under a virtual clock,
// whose time stays where it is); `done` is checked before the first wait and after each task.
// Returns the last answer of `done`. Called off the main thread it returns false at once.
bool run_main_until(const std::function<bool()>& done, int64_t timeout_ms);

// Runs the tasks that are queued now (and those they queue) and the timers due now, without
// waiting for more; returns how many ran. Main thread only.
int drain_main_queue();

// Number of tasks waiting on the main queue (timers not counted).
size_t main_queue_size();

// Called on the main thread at each turn of its loop: just before and just after each task and
// timer the main queue runs, and before `run_main_until` waits for more; so that the main thread
// can measure its own turns (how long one piece of work holds it) without another thread having
// to get a core. One hook at a time; nullptr removes it. Main thread only (elsewhere it is
// ignored).
void set_main_turn_hook(Task hook);

// --- timers on the main queue --------------------------------------------------------------

using TimerId = uint64_t;  // 0 is never a timer

struct TimerOptions {
  double interval = 0;   // > 0: repeats every `interval` seconds
  bool settles = false;  // part of something moving (animation, gesture wait): `settle` waits for it
  const char* label = nullptr;
};

// Runs `task` on the main thread `delay` seconds from now. A negative or NaN delay runs as 0.
TimerId main_post_after(double delay, Task task, TimerOptions options = {});
// Removes a pending timer; false when it already ran or was removed. A repeating timer removed
// inside its own run does not run again.
bool main_cancel_timer(TimerId id);
std::optional<double> main_timer_fire_date(TimerId id);
bool main_set_timer_fire_date(TimerId id, double when);
// Fire time of the earliest timer with `settles`, if any.
std::optional<double> main_next_settling_time();
size_t main_timer_count();

// Runs `fn` after `delay` and keeps `target` alive until then or until the request is cancelled.
void main_perform_after(double delay, std::shared_ptr<const void> target, Task fn);
// Cancels every pending request made with `target`; returns how many.
int main_cancel_perform_requests(const void* target);

// Virtual clock only (main thread): runs ready tasks, then each timer due within `dt` in fire
// order, with the clock set to that timer's fire time before it runs and the ready tasks drained
// after it; the clock ends at now + dt. A negative or NaN `dt` counts as 0.
void main_advance(double dt);

// Lines naming the tasks and timers that wait now ("task <label>", "timer <label> at <t>").
std::vector<std::string> main_pending_description();

// A timer on the main queue. The queue keeps a scheduled timer alive until it ran (one-shot) or
// is invalidated (repeating), so a caller may drop its reference; `invalidate` from the timer's own
// callback stops a repeating timer.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Callback = std::function<void(Timer&)>;
  static std::shared_ptr<Timer> scheduled(double interval, bool repeats, Callback callback, const char* label = nullptr);

  void invalidate();
  bool valid() const { return id_.load() != 0; }
  double interval() const { return interval_; }
  std::optional<double> fireDate() const;
  void setFireDate(double when);

 private:
  Timer() = default;
  std::atomic<TimerId> id_{0};
  double interval_ = 0;
  bool repeats_ = false;
  Callback callback_;
};

// --- run loops of other threads --------------------------------------------------------------

// A loop for a thread of its own (reachability, helpers): tasks and timers on real time. `run`
// returns after `stop`; posts made after `stop` are dropped (their tasks destroyed at once).
class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void post(Task task);
  TimerId postAfter(double delay, Task task, TimerOptions options = {});
  bool cancel(TimerId id);
  void run();
  void stop();
  bool stopped() const;

  // The loop that the calling thread is running now (inside `run`), else nullptr.
  static RunLoop* current();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
