// Ending child processes that tests start (servers, peers).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Waits until the child `pid` itself has a socket listening on TCP `port`, up to `timeout_ms`. A
// connect to the port proves nothing: a port picked free a moment before can be taken by another
// test's server, and a child that cannot bind it exits while that server answers in its stead.
// false when the child exited (reaped, `pid` set to -1) or the time ran out (the child left running).
bool wait_child_listening(pid_t& pid, int port, int timeout_ms);

// Sends `signal` to `pid` only while it is a child of this process that has not been reaped; true
// when it was sent. A pid of 0 or less names a process group or every process, and a pid that was
// reaped is free to be taken by another program's process (pids come round within minutes on a busy
// machine): neither is signalled. Only this process can reap its children, so a child seen unreaped
// keeps its pid until this process reaps it.
bool signal_child(pid_t pid, int signal);

// Asks the process to end (SIGTERM), gives it up to five seconds, then kills it; reaps it either
// way and sets `pid` to -1. Does nothing for a pid of 0 or less, and signals nothing when `pid` is
// no unreaped child of this process (then only sets it to -1).
void stop_process(pid_t& pid);

// The names of this process's threads, as the kernel shows them (/proc/self/task/*/comm).
std::vector<std::string> thread_names();

// How many of this process's threads bear one of `names`, once none does or `timeout_ms` has
// passed. A thread that was joined still shows in the kernel's list for a moment (the join returns
// when the thread has left its stack, before the kernel has reaped it), so a count taken right
// after a join can see it.
int threads_named_after_exit(const std::vector<std::string>& names, int timeout_ms = 10000);

// Starts `args` (found on PATH) with its standard output and error on /dev/null; with `traced`, as
// a child this process traces (ptrace), stopped at its exec. The pid, or -1.
pid_t start_quiet(const std::vector<std::string>& args, bool traced = false);

// Runs `args` (found on PATH, its output to /dev/null) to its end and answers the largest resident
// size, in KiB, of the program it runs: its VmHWM from its exec to its exit, read while it is held
// at its exit. A figure taken between fork and exec would be a copy of the caller, and so would the
// child's ru_maxrss, which keeps the copy's peak across the exec. -1 when the program could not be
// run, could not be held at its exit (a main thread killed by another's exit), or ended otherwise
// than with status 0.
long program_peak_resident_kb(const std::vector<std::string>& args);

}  // namespace testsupport
