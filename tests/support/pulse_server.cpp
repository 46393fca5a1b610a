/*
 * Runs a private PulseAudio daemon, records a sink's monitor through parec, and measures how late
 * the machine wakes threads. The daemon, pactl and parec go through one spawn helper, which keeps
 * their output off the test's own streams. A recorder's reader thread turns the pipe from parec
 * into samples and a start time under one mutex, and a snapshot copies both out. Recording's
 * methods then work on that copy without locks, turning sample indexes into clock times and back
 * and measuring level, pitch and length of sound.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/test_paths.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Connects once and hangs up. Success shows only that something listens on the path, so start()
// asks a real client as well before it believes the daemon.
bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The environment of the child: ours, with the runtime variables pointing into `dir`.
std::vector<std::string> childEnv(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // PULSE_SERVER, DISPLAY and DBUS_SESSION_BUS_ADDRESS are dropped and not set again, so no
    // child is led to the user's session. The others get new values below; leaving the old entries
    // in would give the child two of the same name.
    const std::string kv = *e;
    for (const char* drop : {"XDG_RUNTIME_DIR=", "PULSE_RUNTIME_PATH=", "PULSE_SERVER=", "PULSE_STATE_PATH=", "HOME=",
                             "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="})
      if (kv.rfind(drop, 0) == 0) goto skip;
    env.push_back(kv);
  skip:;
  }
  env.push_back("XDG_RUNTIME_DIR=" + dir);
  env.push_back("PULSE_RUNTIME_PATH=" + dir + "/pulse");
  env.push_back("PULSE_STATE_PATH=" + dir + "/state");
  env.push_back("HOME=" + dir);
  return env;
}

// Starts args[0], looked up on PATH, with standard input empty. A negative descriptor sends that
// stream to /dev/null. Returns the child's pid, which the caller must reap, or -1. The pointer
// arrays borrow from `args` and `env`, which outlive the call.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdoutFd, int stderrFd) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  // Never the test's own output: a child left behind by a test that aborted would keep it open.
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (stdoutFd < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

PulseServer::~PulseServer() {
  thaw();  // a frozen daemon would not take the request to end
  stop_process(pid_);
}

// The folder is made only on the first call, so an address handed out early stays true when
// start() calls this again.
std::string PulseServer::addressBeforeStart() {
  if (dir_.empty()) {
    dir_ = make_scratch_dir("pulse");
    ::chmod(dir_.c_str(), 0700);
    socket_ = dir_ + "/native";
  }
  return address();
}

bool PulseServer::start(std::string* why) {
  addressBeforeStart();
  log_ = dir_ + "/pulseaudio.log";
  const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Running as root needs --system=no; no configuration file is read (-n), nothing autoloads.
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--disallow-exit=1", "--disable-shm=yes", "--log-target=stderr", "--high-priority=yes", "--realtime=yes",
                "-L", "module-null-sink sink_name=zz rate=44100 channels=2",
                "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
               childEnv(dir_), logFd, logFd);
  // The daemon holds its own copies as descriptors 1 and 2, so this one is no longer needed.
  if (logFd >= 0) ::close(logFd);
  if (pid_ <= 0) {
    if (why) *why = "pulseaudio could not be run (is pulseaudio installed?)";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    // The cheap socket probe comes first, so that no pactl is launched on each round while nothing
    // listens yet.
    if (socketAnswers(socket_) && clientAnswered()) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and the system may give its number to another process, so it is
      // forgotten before anything can signal it.
      pid_ = -1;
      if (why) *why = "pulseaudio exited at start: " + readFile(log_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the socket, bounded above
  }
  if (why) *why = "pulseaudio did not answer in 20 s: " + readFile(log_);
  stop_process(pid_);
  return false;
}

bool PulseServer::clientAnswered() const {
  const pid_t pid = spawn({"pactl", "--server=" + address(), "info"}, childEnv(dir_), -1, -1);
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PulseServer::freeze() { signal_child(pid_, SIGSTOP); }

void PulseServer::thaw() { signal_child(pid_, SIGCONT); }

// The wait reaps the daemon, so it has really ended when this returns; pid_ then marks that there
// is no child.
void PulseServer::kill() {
  int status = 0;
  if (signal_child(pid_, SIGKILL)) waitpid(pid_, &status, 0);
  pid_ = -1;
}

Clock::time_point Recording::timeOf(size_t index) const {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(index) / rate));
}

// The inverse of timeOf, clamped to the recording: a time before the start gives 0, one past the
// end gives samples.size(), which still serves as an exclusive end. The sign is tested first
// because a negative double cannot be cast to size_t.
size_t Recording::indexAt(Clock::time_point t) const {
  const double s = std::chrono::duration<double>(t - start).count() * rate;
  if (s <= 0) return 0;
  return std::min(samples.size(), static_cast<size_t>(s));
}

// The end is clamped to the recording, and an empty range counts as silence (0).
double Recording::rms(size_t from, size_t to) const {
  to = std::min(to, samples.size());
  if (from >= to) return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(to - from));
}

// Counts rising crossings, from below zero to zero or above, and divides the whole periods between
// the first and last by their span. At 44100 Hz, 11 crossings over 1000 samples are 10 periods: 10
// * 44100 / 1000 = 441 Hz. Fewer than two crossings give 0.
double Recording::frequency(size_t from, size_t to) const {
  to = std::min(to, samples.size());
  if (from + 2 >= to) return 0;
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) * rate / double(last - first);
}

double Recording::soundHeard(size_t from, size_t index, double level) const {
  // 441 samples at 44100 Hz. The rate must be at least 100, or the block would be 0 and the loop
  // would not advance.
  const size_t block = static_cast<size_t>(rate / 100);
  index = std::min(index, samples.size());
  double heard = 0;
  for (size_t i = from; i < index; i += block) {
    const size_t end = std::min(i + block, index);
    // The last block is judged over its full 10 ms but counted only up to `index`. With from 0 and
    // index 1000 at 44100 Hz, the third block is judged on samples 882 to 1323 and adds 118
    // samples, about 2.7 ms.
    if (rms(i, std::min(i + block, samples.size())) > level) heard += double(end - i) / rate;
  }
  return heard;
}

MonitorRecorder::~MonitorRecorder() { stop(); }

bool MonitorRecorder::start(const std::string& server, const std::string& sink, int rate, std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  rate_ = rate;
  pid_ = spawn({"parec", "--server=" + server, "--device=" + sink + ".monitor", "--format=s16le",
                "--rate=" + std::to_string(rate), "--channels=2",
                "--latency-msec=" + std::to_string(kMonitorLatencyMs), "--raw"},
               std::vector<std::string>(environ, environ + [] {
                 // Counts the entries before the closing null, which gives the end of the range to
                 // copy: parec gets the test's environment unchanged.
                 size_t n = 0;
                 while (environ[n]) ++n;
                 return n;
               }()),
               fds[1], -1);
  ::close(fds[1]);
  if (pid_ <= 0) {
    ::close(fds[0]);
    if (why) *why = "parec could not be run (is pulseaudio-utils installed?)";
    return false;
  }
  // The thread owns the read end and closes it. The write end was closed above, so parec holds the
  // only one and its end shows here as end of file.
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    // A tenth of a second of sound, 4410 samples at 44100 Hz.
    if (samplesSoFar() >= static_cast<size_t>(rate / 10)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls for the first data, bounded
  }
  if (why) *why = "parec recorded nothing in 20 s";
  return false;
}

void MonitorRecorder::readLoop(int fd) {
  std::vector<char> buf(4096);
  std::vector<char> carry;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    const auto now = Clock::now();
    // A read may end inside a 4-byte frame. Of 4094 bytes, 1023 frames are taken and the 2 bytes
    // left over wait here for the next read.
    carry.insert(carry.end(), buf.begin(), buf.begin() + n);
    // Stereo frames as the sink plays them (no mixing down); the left channel is kept.
    const size_t whole = carry.size() / 4;
    // Samples and start time change under one lock, so a snapshot never sees one without the
    // other.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < whole; ++i) {
      int16_t left;
      std::memcpy(&left, carry.data() + i * 4, 2);
      samples_.push_back(left);
    }
    carry.erase(carry.begin(), carry.begin() + static_cast<long>(whole * 4));
    // This chunk's last sample was recorded no later than now: sample 0 no later than this.
    const auto bound = now - std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(double(samples_.size()) / rate_));
    // If the total reaches 4410 samples at 44100 Hz when the clock says 1.00 s, sample 0 was
    // recorded by 0.90 s. A chunk that was held up gives a later bound, so the smallest is kept.
    if (!haveStart_ || bound < start_) start_ = bound;
    haveStart_ = true;
  }
  ::close(fd);
}

size_t MonitorRecorder::samplesSoFar() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

// Ending parec comes first: it closes the pipe, the reader takes what is left in it and finishes,
// and the join can return. The checks let the destructor call this again after a test has.
Recording MonitorRecorder::stop() {
  if (pid_ > 0) stop_process(pid_);
  if (reader_.joinable()) reader_.join();
  return snapshot();
}

Recording MonitorRecorder::snapshot() {
  Recording r;
  std::lock_guard<std::mutex> lock(mutex_);
  r.rate = rate_;
  r.samples = samples_;
  r.start = start_;
  return r;
}

// The thread starts in the initialiser and uses the flag and the maximum at once, so thread_ must
// stay the last member declared.
WakeLateness::WakeLateness()
    : thread_([this] {
        constexpr auto kNap = std::chrono::milliseconds(10);
        while (!quit_) {
          const auto before = std::chrono::steady_clock::now();
          std::this_thread::sleep_for(kNap);  // the wake-up being measured
          const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - before - kNap).count();
          // Only this thread writes the maximum, so a plain compare and store is enough.
          if (late > worst_us_) worst_us_ = late;
        }
      }) {}

WakeLateness::~WakeLateness() {
  // Set before the join, which otherwise would not return; the thread sees it after its current
  // nap.
  quit_ = true;
  thread_.join();
}

}  // namespace testsupport
