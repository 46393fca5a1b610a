// A benchmark's fresh round: the program run again as a child of its own, told by one variable of
// its environment what to measure, its figures read from its standard output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs this program again with `variable`=`value` added to its environment and its standard
// output in `out`; true when it ran and exited with status 0.
inline bool runSelfAsChild(const char* variable, const std::string& value, std::string* out) {
  out->clear();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return false;
  std::vector<std::string> envText{std::string(variable) + "=" + value};
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envs;
  for (auto& e : envText) envs.push_back(e.data());
  envs.push_back(nullptr);
  std::string selfCopy = self;
  char* args[] = {selfCopy.data(), nullptr};
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, args, envs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  char buf[512];
  for (ssize_t got; (got = ::read(pipe[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(got));
  ::close(pipe[0]);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
