// The main run loop: the one thread on which the application layer runs (every backend answer and
// every view update arrives here). Other threads hand work to it with `post` (asynchronous) or
// `sync` (waits until the work ran; on the main thread itself it runs inline, so a caller never
// deadlocks on its own loop). Programs and tests drive the loop with `run_until`.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

using Task = std::function<void()>;

// True on the process's main thread (its initial thread).
bool is_main_thread();

// Queues `task` to run on the main thread, after the tasks queued before it.
void main_post(Task task);

// Runs `task` on the main thread and returns after it ran: inline when called on the main thread,
// otherwise queued and waited for (the main thread must be running the loop).
void main_sync(const Task& task);

// Runs queued main-thread tasks on the calling (main) thread until `done()` answers true or
// `timeout_ms` has passed on the monotonic clock; `done` is checked before the first wait and after
// each task. Returns the last answer of `done`. Called off the main thread it returns false at once.
bool run_main_until(const std::function<bool()>& done, int64_t timeout_ms);

// Runs the tasks that are queued now (and those they queue) without waiting for more; returns how
// many ran. Main thread only.
int drain_main_queue();

// Number of tasks waiting on the main queue.
size_t main_queue_size();

}  // namespace platform
