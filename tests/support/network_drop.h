// A media server whose network goes away and comes back, and a counter of connection attempts that
// sees refused ones too, for the stream cache's tests and benchmarks of networks that drop.
//
//   testsupport::DroppingRangeServer server(body, 256 * 1024);
//   server.drop_at(300000);                    // the answer that gets there ends there, reset
//   ASSERT_TRUE(server.start());
//   ... play server.url("/v.bin") ...
//   ASSERT_TRUE(server.wait_dropped(30000));
//   server.go_away(testsupport::DroppingRangeServer::Away::kRefused);
//   ... the drop ...
//   ASSERT_TRUE(server.come_back());
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_server.h"

namespace testsupport {

class DroppingRangeServer {
 public:
  // How the server is away: the port refuses every connection (nothing listens), every accepted
  // connection is reset before a byte is read, every request gets "503 Service Unavailable", or
  // every request is read and its connection closed before a byte of an answer (a server
  // restarting, a balancer whose backend is gone).
  enum class Away { kRefused, kReset, kBusy, kClosed };

  // Serves `body` honouring "Range: bytes=a-b" with 206 and an honest Content-Range, at most
  // `part` bytes per answer (0: the whole range asked). Every answer keeps its connection open.
  DroppingRangeServer(std::string body, long long part, std::string host = "127.0.0.1");
  ~DroppingRangeServer();

  // The first answer that would send the byte at `offset` sends the bytes before it and is then
  // reset, and so is every request after it until go_away (so nothing passes the drop).
  void drop_at(long long offset);
  bool start();
  void stop();
  // Waits until an answer reached the drop offset.
  bool wait_dropped(int timeout_ms);
  void go_away(Away how);
  // The server answers again, on the same port; false when the port could not be bound again.
  bool come_back();

  std::string url(const std::string& path) const;
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // Milliseconds of the steady clock at which each request or, while away, each accepted
  // connection arrived. Refused connections never arrive: see ConnectionAttemptCounter.
  std::vector<long long> arrival_times_ms() const;
  int requests_answered() const { return answered_.load(); }

 private:
  void answer(FaultConnection& c, const HttpRequest& r);
  void note_arrival();
  std::unique_ptr<FaultServer> make_server();

  const std::string body_;
  const long long part_;
  const std::string host_;
  int port_ = 0;
  std::atomic<long long> drop_at_{-1};
  std::atomic<bool> dropped_{false};
  std::atomic<int> away_{-1};  // an Away while away, else -1
  std::atomic<int> answered_{0};
  mutable std::mutex mutex_;
  std::vector<long long> arrivals_;
  std::unique_ptr<FaultServer> server_;
};

// Counts TCP connection attempts (SYN segments without ACK) to one loopback port, those the kernel
// refuses included, from a raw socket. Needs CAP_NET_RAW; ok() says whether it could open one.
class ConnectionAttemptCounter {
 public:
  ConnectionAttemptCounter(const std::string& host, int port);
  ~ConnectionAttemptCounter();
  ConnectionAttemptCounter(const ConnectionAttemptCounter&) = delete;
  ConnectionAttemptCounter& operator=(const ConnectionAttemptCounter&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Milliseconds of the steady clock of each attempt seen so far.
  std::vector<long long> times_ms() const;

 private:
  void loop();

  uint32_t address_ = 0;  // network order
  int port_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<long long> times_;
  std::thread thread_;
};

// Most entries of `times` (sorted, ms) within any one second that begins at one of them, from
// the `from`-th entry on.
int busiest_second(const std::vector<long long>& times, size_t from = 0);

// The first time of each run of `times` (sorted, ms) whose neighbours lie less than `gap_ms` apart:
// the stream library's connection attempt tries its addresses in several passes 10 ms apart, so
// that one attempt at a port that refuses is a burst of refused connections.
std::vector<long long> attempt_bursts(const std::vector<long long>& times, long long gap_ms);

}  // namespace testsupport
