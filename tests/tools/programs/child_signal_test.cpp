// The tests end the servers and programs they start by their pids. A pid that was reaped is free,
// and on a busy machine (pids come round within minutes) another program's process takes it: a test
// that signals it ends that process, another test's run beside it, which then dies of a SIGTERM it
// cannot explain. A pid of -1 is every process there is; 0 is the caller's whole process group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

void say(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One byte handed from one process of the rig to another; false when the other side has gone.
bool pass(int fd) { return write(fd, "x", 1) == 1; }
bool await(int fd) {
  char c = 0;
  ssize_t n;
  while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The first process of the rig's PID namespace. Its child `a` ends and is reaped here, and at once
// its pid goes to the victim: a child of another process of the rig (its keeper), as a stale pid
// goes to another test's process. Then `act` gets the stale pid; afterwards the keeper ends the
// victim itself and says which signal ended it: SIGKILL, its own, unless `act` reached it first.
[[noreturn]] void rig_first_process(int report, const std::function<void(pid_t)>& act) {
  int go[2], told[2];
  if (pipe(go) != 0 || pipe(told) != 0) _exit(1);
  const pid_t keeper = fork();
  if (keeper < 0) _exit(1);
  if (keeper == 0) {
    if (!await(go[0])) _exit(1);
    int ready[2];
    if (pipe(ready) != 0) _exit(1);
    const pid_t victim = fork();
    if (victim == 0) {
      signal(SIGTERM, SIG_DFL);  // the rig's other processes ignore it; the victim is a plain program
      pass(ready[1]);
      for (;;) pause();
    }
    if (victim < 0 || !await(ready[0])) _exit(1);
    say(told[1], std::to_string(victim) + "\n");
    await(go[0]);  // `act` is done
    kill(victim, SIGKILL);
    int status = 0;
    waitpid(victim, &status, 0);
    say(report, "victim " + std::to_string(victim) + " signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + "\n");
    _exit(0);
  }
  const pid_t a = fork();
  if (a == 0) _exit(0);
  if (a < 0) _exit(1);
  waitpid(a, nullptr, 0);
  // The next pid this namespace hands out is `a` again; nothing but the rig runs here to take it.
  const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string before = std::to_string(a - 1);
  if (last < 0 || write(last, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
    say(report, std::string("skip the namespace's next pid cannot be set: ") + std::strerror(errno) + "\n");
    kill(keeper, SIGKILL);
    _exit(0);
  }
  close(last);
  pass(go[1]);
  read_line(told[0]);  // the victim runs
  say(report, "stale " + std::to_string(a) + "\n");
  act(a);
  pass(go[1]);
  waitpid(keeper, nullptr, 0);
  _exit(0);
}

struct Fate {
  std::string skipped;  // why the rig could not be made here
  pid_t stale = -1, victim = -1;
  int signal = -1;  // what ended the victim
  std::string report;
};

// Runs `act` in a rig of its own: a new session (so that a signal to the process group reaches no
// process of the test's) and a new PID namespace (so that one to every process reaches only the
// rig's, and pids are handed out in order). Its processes but the victim ignore SIGTERM.
Fate run_rig(const std::function<void(pid_t)>& act) {
  Fate fate;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    fate.skipped = "no pipe";
    return fate;
  }
  const pid_t rig = fork();
  if (rig == 0) {
    close(report[0]);
    setsid();
    signal(SIGTERM, SIG_IGN);
    if (unshare(CLONE_NEWPID) != 0) {
      say(report[1], std::string("skip no PID namespace here: ") + std::strerror(errno) + "\n");
      _exit(0);
    }
    const pid_t first = fork();
    if (first == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // the namespace goes with the rig
      rig_first_process(report[1], act);
    }
    if (first > 0) waitpid(first, nullptr, 0);
    _exit(0);
  }
  close(report[1]);
  if (rig < 0) {
    close(report[0]);
    fate.skipped = "no fork";
    return fate;
  }
  // Read to its end, bounded far above what the rig needs (an unmended stop waits 5 s).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{report[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      fate.report += "(the rig did not finish)";
      break;
    }
    char buf[256];
    const ssize_t n = read(report[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fate.report.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  kill(-rig, SIGKILL);  // the rig's own session: it leaves nothing behind, whatever became of it
  waitpid(rig, nullptr, 0);
  std::istringstream lines(fate.report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("skip ", 0) == 0) fate.skipped = line.substr(5);
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "stale") words >> fate.stale;
    if (word == "victim") words >> fate.victim >> word >> fate.signal;
  }
  return fate;
}

}  // namespace

// Each way a test may signal by a pid that is not (or no longer) its own unreaped child: the
// victim, another program's process, lives on until its own parent ends it.
TEST(ChildSignal, APidNotAnUnreapedChildIsNeverSignalled) {
  struct Case {
    const char* what;
    std::function<void(pid_t)> act;
  };
  const Case cases[] = {
      {"stop_process on a pid reaped elsewhere",
       [](pid_t stale) {
         pid_t pid = stale;
         testsupport::stop_process(pid);
       }},
      {"signal_child on a pid reaped elsewhere", [](pid_t stale) { testsupport::signal_child(stale, SIGTERM); }},
      {"signal_child on -1 (a child already reaped)", [](pid_t) { testsupport::signal_child(-1, SIGTERM); }},
      {"signal_child on 0", [](pid_t) { testsupport::signal_child(0, SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fate fate = run_rig(c.act);
    if (!fate.skipped.empty()) GTEST_SKIP() << fate.skipped;
    ASSERT_GT(fate.stale, 0) << fate.report;
    ASSERT_EQ(fate.victim, fate.stale) << "the reaped pid did not go to the victim: " << fate.report;
    EXPECT_EQ(fate.signal, SIGKILL) << "the victim was ended by signal " << fate.signal << " ("
                                    << strsignal(fate.signal) << "), not by its own parent: " << fate.report;
  }
}

// A child not yet reaped is signalled, and reaped one is not: its pid is set free by the reaping.
TEST(ChildSignal, AnUnreapedChildIsSignalledWhetherRunningOrEnded) {
  const pid_t running = testsupport::start_quiet({"sleep", "600"});
  ASSERT_GT(running, 0);
  EXPECT_TRUE(testsupport::signal_child(running, SIGTERM));
  int status = 0;
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(testsupport::signal_child(running, SIGTERM)) << "a reaped pid was signalled";

  // Ended but not reaped: it still holds its pid, and the signal goes nowhere else.
  const pid_t ended = testsupport::start_quiet({"true"});
  ASSERT_GT(ended, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(testsupport::signal_child(ended, SIGTERM));
  pid_t pid = ended;
  testsupport::stop_process(pid);
  EXPECT_EQ(pid, -1);
  EXPECT_FALSE(testsupport::signal_child(ended, SIGTERM));
}
