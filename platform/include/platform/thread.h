// Named threads. Linux keeps at most 15 characters of a thread name; longer names are cut.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// Sets the calling thread's OS name (cut to 15 characters).
void set_current_thread_name(const std::string& name);
std::string current_thread_name();

// Starts a joinable thread that names itself before running `body`.
std::thread start_named_thread(std::string name, std::function<void()> body);

// Starts a detached thread; false when the OS refused to create it.
bool start_detached_thread(std::string name, std::function<void()> body);

}  // namespace platform
