// Ending child processes that tests start (servers, peers).
#pragma once

#include <sys/types.h>

namespace testsupport {

// Asks the process to end (SIGTERM), gives it up to five seconds, then kills it; reaps it either
// way and sets `pid` to -1. Does nothing for a pid of 0 or less.
void stop_process(pid_t& pid);

}  // namespace testsupport
