// Connect latency through the DNS cache (cached name vs a cold one that needs a lookup thread), and
// task-registry contention: 8 tasks delivering 1 KiB pieces while another thread stops tasks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "streamcache/dns_cache.h"
#include "streamcache/task_registry.h"
#include "streamcache/tcpclient.h"

namespace {

using namespace streamcache;

// Accepts and closes connections on 127.0.0.1 as fast as they come.
class AcceptingServer {
 public:
  AcceptingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 512);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~AcceptingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_ConnectCachedName(benchmark::State& state) {
  platform::set_log_to_stdout(false);  // the address lines would swamp the figures
  AcceptingServer server;
  dns_list_t dns;
  dns.lookup("localhost", server.port(), 3000);  // warm
  std::atomic<int> abort_flag{0};
  for (auto _ : state) {
    tcpclient_t c("localhost", server.port(), &abort_flag, &dns);
    if (c.connect() != 0) state.SkipWithError("connect failed");
  }
  platform::set_log_to_stdout(true);
}
BENCHMARK(BM_ConnectCachedName)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ConnectColdName(benchmark::State& state) {
  platform::set_log_to_stdout(false);
  AcceptingServer server;
  std::atomic<int> abort_flag{0};
  for (auto _ : state) {
    dns_list_t dns;  // empty cache: the name needs a lookup thread and the system resolver
    tcpclient_t c("localhost", server.port(), &abort_flag, &dns);
    if (c.connect() != 0) state.SkipWithError("connect failed");
    state.PauseTiming();
    dns.wait_idle(3000);
    state.ResumeTiming();
  }
  platform::set_log_to_stdout(true);
}
BENCHMARK(BM_ConnectColdName)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LookupCached(benchmark::State& state) {
  dns_list_t dns;
  dns.lookup("localhost", "80", 3000);
  for (auto _ : state) benchmark::DoNotOptimize(dns.lookup("localhost", "80", 3000));
}
BENCHMARK(BM_LookupCached);

// A window that copies each piece into its block, as a memory window does.
struct CopyWindow : download_task_callback_t {
  std::vector<uint8_t> block = std::vector<uint8_t>(256 * 1024);
  size_t at = 0;
  void on_size(int64_t) override {}
  bool on_data(const uint8_t* piece, int64_t) override {
    std::memcpy(block.data() + at, piece, kPieceSize);
    at = (at + kPieceSize) % block.size();
    return true;
  }
  void on_finished() override {}
};

// Per iteration: 8 tasks deliver pieces for 200 ms; meanwhile a stopper gives up and re-registers
// one task after another (the write side), back to back (argument 0) or one every N microseconds.
// Reported: pieces per second and how long a stop waited.
void BM_RegistryContention(benchmark::State& state) {
  constexpr int kTasks = 8;
  int64_t pieces_total = 0, stops_total = 0;
  double stop_wait_us_total = 0, stop_wait_us_max = 0, seconds_total = 0;
  for (auto _ : state) {
    download_task_flag_t registry;
    std::vector<int> ids;
    for (int i = 0; i < kTasks; ++i) {
      ids.push_back(registry.next_id());
      registry.add(ids.back());
    }
    std::atomic<bool> run{true};
    std::atomic<int64_t> pieces{0};
    std::vector<std::thread> tasks;
    std::vector<CopyWindow> windows(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        download_task_listener_templete_t listener(i, ids[i], nullptr, &windows[i], registry);
        uint8_t piece[kPieceSize] = {};
        int64_t mine = 0;
        while (run.load(std::memory_order_relaxed)) {
          if (listener.on_data(piece, 0)) ++mine;
        }
        pieces += mine;
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    auto until = t0 + std::chrono::milliseconds(200);
    int64_t stops = 0;
    double waited = 0, worst = 0;
    for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
      int id = ids[k % kTasks];
      auto s0 = std::chrono::steady_clock::now();
      registry.remove(id);
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s0).count();
      waited += us;
      worst = std::max(worst, us);
      ++stops;
      registry.add(id);
      if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    }
    run = false;
    for (auto& t : tasks) t.join();
    seconds_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pieces_total += pieces;
    stops_total += stops;
    stop_wait_us_total += waited;
    stop_wait_us_max = std::max(stop_wait_us_max, worst);
  }
  state.counters["pieces_per_s"] = pieces_total / seconds_total;
  state.counters["MiB_per_s"] = pieces_total / 1024.0 / seconds_total;
  state.counters["stops_per_s"] = stops_total / seconds_total;
  state.counters["stop_wait_us_avg"] = stops_total ? stop_wait_us_total / stops_total : 0;
  state.counters["stop_wait_us_max"] = stop_wait_us_max;
}
BENCHMARK(BM_RegistryContention)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same shape on the bare locks: 8 readers in a tight loop, one writer taking the lock in turn.
// The counter lock lets a writer in only when the reader count drops to 0, which a steady stream of
// readers may never allow; the runtime's lock queues new readers behind a waiting writer.
class CounterLock {
 public:
  void lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return count_ >= 0; });
    ++count_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return count_ == 0; });
    count_ = -1;
  }
  void unlock() {
    std::lock_guard<std::mutex> l(m_);
    count_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

template <typename Lock>
void BM_WriterWaitAmongReaders(benchmark::State& state) {
  Lock lock;
  std::atomic<bool> run{true};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      int64_t mine = 0;
      uint8_t piece[kPieceSize] = {}, block[kPieceSize];
      while (run.load(std::memory_order_relaxed)) {
        lock.lock_shared();
        std::memcpy(block, piece, sizeof block);
        benchmark::DoNotOptimize(block);
        lock.unlock_shared();
        ++mine;
      }
      reads += mine;
    });
  }
  double worst = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    lock.lock();
    lock.unlock();
    worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  run = false;
  for (auto& t : readers) t.join();
  state.counters["writer_wait_us_max"] = worst;
  state.counters["reads"] = static_cast<double>(reads.load());
}
BENCHMARK_TEMPLATE(BM_WriterWaitAmongReaders, platform::RwLock)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK_TEMPLATE(BM_WriterWaitAmongReaders, CounterLock)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_tcp [GOOGLE BENCHMARK OPTIONS]\n"
    "Connect latency through the DNS cache (a cached name against a cold one that needs a lookup\n"
    "thread), and the task registry under contention: 8 tasks delivering 1 KiB pieces while another\n"
    "thread stops tasks.\n")
