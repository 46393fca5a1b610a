// Ending child processes that tests start (servers, peers).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Asks the process to end (SIGTERM), gives it up to five seconds, then kills it; reaps it either
// way and sets `pid` to -1. Does nothing for a pid of 0 or less.
void stop_process(pid_t& pid);

// The names of this process's threads, as the kernel shows them (/proc/self/task/*/comm).
std::vector<std::string> thread_names();

}  // namespace testsupport
