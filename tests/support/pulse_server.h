// A PulseAudio daemon of a test's own: a private runtime folder, a null sink ("zz") and the native
// protocol on a socket in that folder; never the user's server. A recorder reads the null sink's
// monitor through `parec` and keeps each chunk with the time it arrived, so the recording can be
// laid on the wall clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PulseServer {
 public:
  PulseServer() = default;
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the daemon and waits until it answers a client (pactl), not only until its socket takes
  // connections: a daemon still starting up would keep a client waiting. False with `why` when it
  // cannot.
  bool start(std::string* why);
  // libpulse's name of the server: "unix:<folder>/native".
  std::string address() const { return "unix:" + socket_; }
  // The name the server will answer at once started (its folder is made now): for a client told
  // of it before it runs.
  std::string addressBeforeStart();
  // Ends the daemon at once (SIGKILL), as a server that goes away.
  void kill();
  // Stops the daemon where it is (SIGSTOP) and lets it go on (SIGCONT), as a server that is slow to
  // answer: the kernel still takes connections on its socket meanwhile.
  void freeze();
  void thaw();

 private:
  bool clientAnswered() const;
  std::string dir_, socket_, log_;
  pid_t pid_ = -1;
};

// The latency the recorder asks of the sink whose monitor it records. The null sink renders each
// block up to its latency before the block plays and hands it to the monitor as it renders it, so
// the recorder has every sound up to this long before it is played: laid on the wall clock by when
// it arrived, a sound falls up to this much early in the recording.
constexpr int kMonitorLatencyMs = 10;

// What the recorder heard: the left channel, 16-bit at `rate`.
struct Recording {
  int rate = 0;
  std::vector<int16_t> samples;
  // Wall-clock time (steady clock) of sample 0: the earliest-arriving chunk bounds it best.
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point timeOf(size_t index) const;
  size_t indexAt(std::chrono::steady_clock::time_point t) const;
  // Root mean square and zero-crossing frequency of [from, to).
  double rms(size_t from, size_t to) const;
  double frequency(size_t from, size_t to) const;
  // Seconds of sound heard from `from` up to `index`: 10 ms blocks above `level` RMS count, silent
  // ones (a pause, an underrun) do not, so this is how far the media moved on in that span.
  double soundHeard(size_t from, size_t index, double level) const;
};

class MonitorRecorder {
 public:
  ~MonitorRecorder();
  // Records the monitor of `sink` on `server` at `rate`; waits for the first sound data.
  bool start(const std::string& server, const std::string& sink, int rate, std::string* why);
  // Stops and returns what was recorded.
  Recording stop();
  size_t samplesSoFar();
  // What was recorded so far; the recording goes on.
  Recording snapshot();

 private:
  void readLoop(int fd);
  pid_t pid_ = -1;
  int rate_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::chrono::steady_clock::time_point start_;
  bool haveStart_ = false;
};

// How late this machine wakes a thread, measured while it lives: a thread of its own sleeps 10 ms
// again and again and keeps the worst overshoot. A sound that runs dry, a clock read late, are a
// fault on a machine that wakes threads in time, and may be the load's doing on one that does not:
// a test judges them against what it measured here, over the same span.
class WakeLateness {
 public:
  WakeLateness();
  ~WakeLateness();
  WakeLateness(const WakeLateness&) = delete;
  WakeLateness& operator=(const WakeLateness&) = delete;
  // The worst overshoot so far, in milliseconds.
  double worstMs() const { return worst_us_.load() / 1000.0; }

 private:
  std::atomic<bool> quit_{false};
  std::atomic<int64_t> worst_us_{0};
  std::thread thread_;
};

}  // namespace testsupport
