// An HTTP server for reads that have to wait: it serves a body honouring Range, but after the first
// `first` bytes of each answer it holds back the rest until the test releases it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "support/fault_server.h"

namespace ffxtest {

class StallingServer {
 public:
  StallingServer(std::string body, size_t first)
      : body_(std::move(body)),
        first_(first),
        server_([this](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
          long long start = 0, end = -1;
          if (!r.range(start, end)) start = 0;
          if (end < 0 || end >= static_cast<long long>(body_.size())) end = static_cast<long long>(body_.size()) - 1;
          const std::string part = body_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
          c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(part.size()) +
                 "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                 std::to_string(body_.size()) + "\r\n\r\n");
          const size_t cut = start < static_cast<long long>(first_) ? first_ - static_cast<size_t>(start) : 0;
          c.send(part.substr(0, cut));
          while (!release_ && c.stall(10)) {
          }
          c.send(part.substr(std::min(cut, part.size())));
        }) {}
  bool start() { return server_.start(); }
  std::string url(const std::string& path = "/v.ts") const { return server_.url(path); }
  void release() { release_ = true; }
  void stop() { server_.stop(); }

 private:
  std::string body_;
  size_t first_;
  std::atomic<bool> release_{false};
  testsupport::FaultServer server_;
};

// Waits (at most 20 s after `stopped_at`) until a read interrupted at `stopped_at` has ended
// (`ended_at` set), and returns how many milliseconds late, at worst, this thread's 10 ms sleeps
// came back meanwhile: how late the machine wakes threads while the reader makes its way out. Its
// way out takes a few wake-ups (the end of the cache wait's slice, of the retry pause), so on a
// machine that wakes threads on time a read that ends "promptly" ends within a second and four of
// those. A machine that wakes them later than kQuietLateMs is starved (a loaded machine, a
// thread checker): there a whole process can stand still for seconds, and the bound is only
// what no wait that missed the interrupt keeps (the servers these tests use hold their bytes until
// released, and the read's result says it was the interrupt that ended it).
inline int64_t wait_for_interrupted_read(const std::atomic<int64_t>& ended_at, int64_t stopped_at) {
  int64_t late_ms = 0;
  while (ended_at.load() == 0 && platform::now_ms() - stopped_at < 20000) {
    const int64_t before = platform::now_ms();
    platform::sleep_ms(10);
    late_ms = std::max<int64_t>(late_ms, platform::now_ms() - before - 10);
  }
  return late_ms;
}
constexpr int64_t kQuietLateMs = 50;
inline int64_t prompt_end_ms(int64_t late_ms) { return late_ms < kQuietLateMs ? 1000 + 4 * late_ms : 10000; }

}  // namespace ffxtest
