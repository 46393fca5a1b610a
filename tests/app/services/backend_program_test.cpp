#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backend_fixture.h"

extern char** environ;

namespace {

// Starts the program with its output on a pipe; returns the pid (or -1). `blocked`, when given, is
// the signal mask the program starts with.
pid_t spawn_program(const std::vector<std::string>& args, int* out_fd, const std::string& home = "",
                    const sigset_t* blocked = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program's own settings and media stay in the test's scratch home.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ZIZEZER_HOME=", 0) != 0) env_text.push_back(*e);
  if (!home.empty()) env_text.push_back("ZIZEZER_HOME=" + home);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (blocked) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attr, blocked);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

// Reads the program's output until `marker` appears or the output ends (the program exited). No
// clock of its own: how long a start takes is the machine's load (a sanitizer build beside busy
// loops took over 30 s to its first video line), not the program's fault, and one that hangs is
// ended by the test's own time-out.
std::string read_until(int fd, const std::string& marker) {
  std::string text;
  while (text.find(marker) == std::string::npos) {
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Keeps reading the program's output in the background, so a program that writes more than a pipe
// holds never blocks on it.
class OutputDrain {
 public:
  explicit OutputDrain(int fd) : fd_(fd), thread_([this] {
    char buf[4096];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
  }) {}
  ~OutputDrain() {
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// Waits for the program to end, however long a loaded machine takes to let it: true when it ended
// by itself with status 0. One that never ends is ended by the test's own time-out.
bool ended_cleanly(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Every port is given as 0 (free ones): the cases of this program run side by side with each other
// and with other backends, and a fixed one (the picture port's default, 8083) taken by another
// made the start fail with "cannot bind the picture port".
TEST(LoopbackBackendProgram, ServesOnThePortsItIsGivenUntilStopped) {
  const std::string dir = servicestest::use_scratch_home("backend-program");
  const std::string client = dir + "/client.json";
  int fd = -1;
  pid_t pid = spawn_program({ZZ_LOOPBACK_BACKEND_PROGRAM, "--backend-port", "0", "--play-port", "0",
                             "--media-port", "0", "--picture-port", "0", "--media-dir",
                             testsupport::test_data_dir() + "/media/loopback", "--client-config",
                             client},
                            &fd, dir);
  ASSERT_GT(pid, 0);
  const std::string out = read_until(fd, "video ");
  OutputDrain drain(fd);
  // Whatever happens below, the program does not outlive the test (declared after the drain, so
  // it ends first and the drain sees the pipe close).
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  EXPECT_NE(out.find("loopback backend: app http://127.0.0.1:"), std::string::npos) << out;
  ASSERT_TRUE(std::filesystem::exists(client));
  auto cfg = appservices::read_services_config(client);
  auto got = servicestest::fetch("http://127.0.0.1:" + std::to_string(cfg.backend_port) +
                                 "/category/getCategories");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("\"msg\":\"success\""), std::string::npos);
  kill(pid, SIGTERM);
  EXPECT_TRUE(ended_cleanly(pid));
  reaper.reaped = true;
}

// A stop signal that is already pending before the program waits for one (sent while it starts
// its servers; held back here by starting it with the signal blocked, so the moment is certain)
// still ends it cleanly: the wait takes pending signals, not only ones arriving during the wait.
TEST(LoopbackBackendProgram, AStopSignalSentWhileItStartsEndsItCleanly) {
  const std::string dir = servicestest::use_scratch_home("backend-program-early-stop");
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  int fd = -1;
  pid_t pid = spawn_program({ZZ_LOOPBACK_BACKEND_PROGRAM, "--backend-port", "0", "--play-port", "0",
                             "--media-port", "0", "--picture-port", "0", "--media-dir",
                             testsupport::test_data_dir() + "/media/loopback"},
                            &fd, dir, &blocked);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  OutputDrain drain(fd);
  EXPECT_TRUE(ended_cleanly(pid));
}

TEST(LoopbackBackendProgram, RefusesAddressesOutsideLoopback) {
  for (const char* host : {"0.0.0.0", "::", "10.11.12.13"}) {
    SCOPED_TRACE(host);
    int fd = -1;
    pid_t pid = spawn_program({ZZ_LOOPBACK_BACKEND_PROGRAM, "--host", host}, &fd,
                              servicestest::use_scratch_home("backend-program-refuses"));
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    close(fd);
  }
}

// A name is judged by what it resolves to: with "localhost" mapped to every address (a hosts file
// of a private mount namespace, so nothing outside this test sees it), the program refuses it
// instead of listening on every interface (a program that started would be killed after 60 s).
TEST(LoopbackBackendProgram, RefusesANameThatResolvesOutsideLoopback) {
  const std::string dir = servicestest::use_scratch_home("backend-program-hosts");
  servicestest::write_file(dir + "/hosts", "0.0.0.0 localhost\n");
  const std::string unshare = geteuid() == 0 ? "unshare --mount" : "unshare --map-root-user --mount";
  int status = 0;
  const std::string probe = testsupport::run_command(
      unshare + " sh -c 'mount --bind " + dir + "/hosts /etc/hosts && getent ahosts localhost' 2>&1",
      &status);
  if (status != 0 || probe.find("0.0.0.0") == std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << probe;
  const std::string out = testsupport::run_command(
      unshare + " sh -c 'mount --bind " + dir + "/hosts /etc/hosts && ZIZEZER_HOME=" + dir +
          " exec timeout -s KILL 60 " + ZZ_LOOPBACK_BACKEND_PROGRAM +
          " --host localhost --backend-port 0 --play-port 0 --media-port 0 --picture-port 0 --media-dir " +
          testsupport::test_data_dir() + "/media/loopback' 2>&1",
      &status);
  EXPECT_EQ(status, 2) << out;  // the exit code (-1 when killed)
  EXPECT_NE(out.find("localhost resolves to 0.0.0.0"), std::string::npos) << out;
}

TEST(LoopbackBackendLibrary, LoopbackIsWhatAHostResolvesTo) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.200.3.4", true},   {"2130706433", true},
      {"::1", true},           {"::ffff:127.0.0.1", true}, {"localhost", true},
      {"0.0.0.0", false},      {"::", false},           {"10.0.0.1", false},
      {"128.0.0.1", false},    {"::ffff:10.0.0.1", false}, {"::2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(loopback::isLoopbackHost(c.host, &why), c.loopback) << c.host << ": " << why;
    if (!c.loopback) {
      EXPECT_FALSE(why.empty()) << c.host;
    }
  }
}

TEST(LoopbackBackendLibrary, StartRefusesAHostOutsideLoopbackBeforeBindingAnything) {
  for (const char* host : {"0.0.0.0", "::"}) {
    loopback::Options o;
    o.configPath = appservices::services_config_path();
    o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
    o.host = host;
    loopback::LoopbackBackend backend(o);
    std::string error;
    EXPECT_FALSE(backend.start(&error)) << host;
    EXPECT_NE(error.find("loopback addresses only"), std::string::npos) << error;
    EXPECT_EQ(backend.backendPort(), 0) << host;
  }
}
