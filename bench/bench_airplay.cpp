// The AirPlay client against the test receiver on loopback:
//   - an exchange (stop request and its answer) through Player against a raw write and read of
//     the same bytes on a socket of our own, same receiver, same run;
//   - an event from the receiver's write to the listener's notify (median, p99), on the process-
//     wide monotonic clock both sides read;
//   - a stop queued while a slow position exchange holds the connection: time until the stop is
//     on the wire, against how long the position answer was held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay/airplay_constants.h"
#include "airplay/player.h"
#include "airplay/socket_loop.h"
#include "airplay/wireless_player_operation.h"
#include "bench_usage.h"
#include "engine/pipeline/quvix_listener.h"
#include "support/airplay_receiver.h"

namespace {

int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Picks the nearest rank from a sorted copy, with p between 0 and 1. For 300 values and p 0.99 the
// index is 296.01 + 0.5, cut to 296. No values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Keeps the time of each notify and ignores its arguments, so whatever the player reports counts
// as one event.
struct Stamps : QuvixListener {
  void notify(int, int, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stamped under the lock, so the list stays in time order.
    at.push_back(nowNs());
    cv.notify_all();
  }
  void onFatal(int, int, const char*) override {}
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Tests the total count and not a wake-up, so a notify that came before the wait still counts.
    // Gives false after 30 seconds.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return at.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> at;
};

const std::string kStop =
    "POST /stop HTTP/1.1\r\nUser-Agent: iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3) "
    "AppleWebKit/535.18.5\r\nContent-Length: 0\r\n\r\n";

// The same request and answer over a plain blocking socket.
double rawRoundTripsUs(const testsupport::AirplayReceiver& receiver, int rounds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(receiver.port()));
  ::inet_pton(AF_INET, receiver.host().c_str(), &addr.sin_addr);
  // -1 stands for no connection; main then prints a ratio of 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::vector<double> times;
  char buf[4096];
  for (int i = 0; i < rounds; ++i) {
    const int64_t t0 = nowNs();
    // MSG_NOSIGNAL makes a connection closed by the receiver an error here instead of a signal
    // that ends the process.
    if (::send(fd, kStop.data(), kStop.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kStop.size())) break;
    std::string got;
    // The answer may come in pieces, so it is gathered until the blank line that ends its header.
    // That suits an answer without a body; a body would spill into the next round.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    times.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  ::close(fd);
  return percentile(times, 0.5);
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_airplay\n"
    "The AirPlay client against the test receiver (tests/support/airplay_receiver.py) on loopback:\n"
    "an exchange (stop request and its answer) through Player against a raw write and read of the same\n"
    "bytes; a receiver event to the listener's notify (median, p99); a stop queued while a slow\n"
    "position exchange holds the connection.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  testsupport::AirplayReceiver receiver;
  if (!receiver.start()) {
    std::fprintf(stderr, "the receiver did not start\n");
    return 1;
  }
  airplay::SocketLoop::getInstance().start();
  airplay::Player player;
  player.connect(receiver.host(), receiver.port());

  constexpr int kRounds = 300;
  std::vector<double> ours;
  for (int i = 0; i < kRounds; ++i) {
    const int64_t t0 = nowNs();
    // Anything but status 200 ends the run, so failed exchanges don't enter the median.
    if (player.stop() != 200) {
      std::fprintf(stderr, "stop failed\n");
      return 1;
    }
    ours.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  const double raw = rawRoundTripsUs(receiver, kRounds);
  const double median = percentile(ours, 0.5);
  std::printf("exchange round trip: Player %.1f us median (p99 %.1f), raw socket %.1f us, ratio %.2f\n", median,
              percentile(ours, 0.99), raw, raw > 0 ? median / raw : 0.0);

  Stamps stamps;
  player.setListener(&stamps);
  player.reverse();
  // The events come over the reverse connection, so none is sent until the receiver reports it.
  if (!receiver.waitReverse(1, 1, 2)) {
    std::fprintf(stderr, "no reverse connection\n");
    return 1;
  }
  constexpr int kEvents = 200;
  std::vector<double> latencies;
  for (int i = 0; i < kEvents; ++i) {
    // The state alternates, playing first, so that each event is a change from the one before.
    const auto reply = receiver.command({{"cmd", "event"}, {"state", i % 2 ? "paused" : "playing"}});
    // Event i is paired with stamp i, which holds as long as each event brings exactly one notify.
    // One event is in flight at a time, so the latencies don't include queueing behind one
    // another.
    if (!stamps.waitFor(static_cast<std::size_t>(i) + 1)) break;
    // The listener may add stamps from another thread, so reading the list takes its lock too.
    std::lock_guard<std::mutex> lock(stamps.mutex);
    latencies.push_back(static_cast<double>(stamps.at[static_cast<std::size_t>(i)] -
                                            reply.value("sent_ns", int64_t{0})) / 1000.0);
  }
  std::printf("event on the wire to notify: median %.1f us, p99 %.1f us (%zu events)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size());
  // The stamps are declared after the player and so are destroyed before it; the player has to let
  // go of them first.
  player.setListener(nullptr);
  player.closeReverse();

  auto& manager = airplay::DVCoreWirelessPlayerOperationManager::sharedInstance();
  // From here on the receiver holds its answer to a position request until release is called.
  receiver.route("/scrub", {{"body", "position: 1.000000\n"}, {"hold", true}});
  std::vector<double> afterRelease;
  std::vector<double> total;
  for (int i = 0; i < 5; ++i) {
    manager.sendWirelessPositionOperationWithPlayer(&player, [](double) {});
    // Waits until the position request is held at the receiver, so that the stop really queues
    // behind it and can't go out first.
    receiver.waitHeld(1);
    const int64_t t0 = nowNs();
    manager.sendWirelessStopOperationWithPlayer(&player, nullptr);
    // The position answer stays held for 100 ms of the stop's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read just before the release, so the second figure includes the release call itself.
    const int64_t released = nowNs();
    receiver.release();
    manager.waitUntilAllFinished();
    const auto journal = receiver.command({{"cmd", "journal"}});
    // The stop is queued last and both operations have finished by now, so the last journal entry
    // is taken as the stop's arrival.
    const int64_t stopAt = journal["entries"].back().value("t_ns", int64_t{0});
    // Nanoseconds to milliseconds. This total includes the 100 ms hold, so 101 ms here goes with
    // about 1 ms in the figure after the release.
    total.push_back(static_cast<double>(stopAt - t0) / 1e6);
    afterRelease.push_back(static_cast<double>(stopAt - released) / 1e6);
  }
  std::printf("stop behind a held position exchange (held 100 ms): stop on the wire after %.1f ms median, "
              "%.2f ms after the position answer was released\n",
              percentile(total, 0.5), percentile(afterRelease, 0.5));
  receiver.stop();
  return 0;
}
