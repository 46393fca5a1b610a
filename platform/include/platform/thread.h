// Named threads. Linux keeps at most 15 characters of a thread name; longer names are cut.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// Sets the calling thread's OS name (cut to 15 characters).
void set_current_thread_name(const std::string& name);
std::string current_thread_name();

// Starts a joinable thread that names itself before running `body`. Throws std::system_error
// when the system refuses the thread (as std::thread does), or when the refusal hook refuses it.
std::thread start_named_thread(std::string name, std::function<void()> body);

// Starts a detached thread; false when the OS refused to create it.
bool start_detached_thread(std::string name, std::function<void()> body);

// Test hook: while set, `count` threads to be made under `name` are refused, as by a system out of
// threads, when `refuse` answers true: start_named_thread throws, and code that has a library make
// its threads asks threads_refused first and fails as the library would. Null: none refused.
using ThreadRefusal = std::function<bool(const std::string& name, int count)>;
void set_thread_refusal(ThreadRefusal refuse);
// Whether the refusal hook refuses `count` threads named `name` now (false without a hook).
bool threads_refused(const std::string& name, int count);

// Processors this process may run on (its affinity), at least 1.
int usable_cores();
// Threads of other processes running or waiting for a processor now (the kernel's count for the
// whole system less this process's own runnable threads), or -1 when it cannot be read.
int others_runnable_threads_now();
// Test hook: while not negative, others_runnable_threads_now answers `count`; negative: the system's.
void set_runnable_threads_for_testing(int count);

}  // namespace platform
