// The launcher where no namespace can be made: outside CI the program still runs and learns why
// (its namespace cases skip); under CI the launcher fails with the reason and runs nothing, so a
// whole binary of skipped cases cannot pass.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int exitStatus = -1;
  std::string output;  // stdout and stderr together
};

// Runs the launcher with `program` after taking away what it needs to make namespaces: a user
// namespace of our own without a mapping leaves the launcher no capability at all; where one cannot
// be made, a bounding set without CAP_SYS_ADMIN leaves the launcher without it after exec.
Outcome launchWithoutNamespaceRights(const std::optional<std::string>& ci, const std::vector<std::string>& program) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    if (unshare(CLONE_NEWUSER) != 0) prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
    if (ci) {
      setenv("CI", ci->c_str(), 1);
    } else {
      unsetenv("CI");
    }
    unsetenv("ZZ_NETNS_UNAVAILABLE");
    unsetenv("ZZ_NETNS_AVAHI");
    std::vector<char*> argv{const_cast<char*>(ZZ_NETNS_LAUNCHER)};
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  Outcome out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// The program prints what the launcher told it and exits with 0.
const std::vector<std::string> kReport{"/bin/sh", "-c",
                                       "echo \"ran: unavailable=[$ZZ_NETNS_UNAVAILABLE] avahi=[$ZZ_NETNS_AVAHI]\""};

TEST(NetnsLauncherCi, WithoutNamespacesTheProgramRunsAndSkipsOutsideCiAndFailsUnderCi) {
  struct Case {
    std::optional<std::string> ci;
    bool failure;
  };
  const Case cases[] = {
      {std::nullopt, false}, {std::string(), false}, {"false", false}, {"0", false},
      {"true", true},        {"1", true},            {"yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("CI=" + (c.ci ? "\"" + *c.ci + "\"" : std::string("(unset)")));
    const Outcome out = launchWithoutNamespaceRights(c.ci, kReport);
    if (out.output.find("avahi=[1]") != std::string::npos)
      GTEST_SKIP() << "the launcher still made its namespaces: " << out.output;
    if (c.failure) {
      EXPECT_NE(out.exitStatus, 0) << out.output;
      EXPECT_EQ(out.output.find("ran:"), std::string::npos) << "the program ran: " << out.output;
      EXPECT_NE(out.output.find("no network namespace for /bin/sh: unshare: "), std::string::npos) << out.output;
      EXPECT_NE(out.output.find("under CI"), std::string::npos) << out.output;
    } else {
      EXPECT_EQ(out.exitStatus, 0) << out.output;
      EXPECT_NE(out.output.find("ran: unavailable=[unshare: "), std::string::npos) << out.output;
    }
  }
}

}  // namespace
