// Download throughput of one stream-library download task against libcurl on the same file, task
// start latency and eviction latency. A driver that prints its figures; nothing here is a pass/fail
// test. It measures the task alone, with a window of its own, not the cache's read path (memory
// windows, block queue, rwstream_read): bench_rwstream measures that path against the same peer.
//
//   bench_http [size_mb=256] [rounds=3]
//
// Throughput, both sides in this process, in interleaved rounds (the side that goes first
// alternates): ours is one download task on a one-thread pool whose window copies every byte of the
// pieces it is handed into a 256 KiB buffer; the peer is a libcurl easy handle (256 KiB receive
// buffer, as the task's) whose write callback copies every byte into a buffer of the same size
// (bench/peer_curl.h). Each is timed from the start of the fetch to its last byte, in real time and
// in the process's processor time; each round prints ours / libcurl for both, and the end their
// median and spread (min-max over the rounds).
//
// The file is made once in the build tree's test data directory (never committed) and served by
// nginx on 127.0.0.2.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "peer_curl.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/download_task.h"
#include "streamcache/http_client.h"
#include "streamcache/task_registry.h"
#include "streamcache/thread_pool.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace {

using namespace streamcache;

constexpr size_t kCopyBytes = 256 * 1024;

// Copies what arrives and notes when the first piece came and when the task finished.
class counting_window_t : public download_task_callback_t {
 public:
  void on_size(int64_t size) override {
    size_ = size;
    size_us_ = platform::now_us();
  }
  bool on_data(const uint8_t* piece, int64_t stamp) override { return on_pieces(piece, 1, stamp); }
  bool on_pieces(const uint8_t* pieces, int count, int64_t) override {
    if (bytes_ == 0) first_us_ = platform::now_us();
    sink_.take(pieces, static_cast<size_t>(count) * kPieceSize);
    bytes_ += static_cast<int64_t>(count) * kPieceSize;
    return true;
  }
  void on_finished() override {
    finished_us_ = platform::now_us();
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_.store(true);
    done_.notify_all();
  }
  // Sleeps until the task finished (no polling: the waiting thread costs nothing meanwhile).
  bool wait_finished(int timeout_s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return finished_.load(); });
  }
  int64_t size_ = -1;
  std::atomic<int64_t> bytes_{0};
  int64_t size_us_ = 0, first_us_ = 0, finished_us_ = 0;
  benchpeer::CopySink sink_{kCopyBytes};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable done_;
};

class quiet_manager_t : public download_task_state_listener_t {
 public:
  void on_speed_sample(int, int64_t, int64_t) override {}
  void on_received(int, int64_t) override {}
  void on_sent(int, int64_t) override {}
  bool is_interrupted(int) override { return false; }
  void on_error(int, int code) override { last_error_ = code; }
  void on_redirect_delay(int, int64_t) override {}
  std::atomic<int> last_error_{0};
};

std::string make_big_file(int size_mb) {
  const std::string dir = testsupport::test_data_dir() + "/bench_http";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/big-" + std::to_string(size_mb) + "mb.bin";
  const auto want = static_cast<uintmax_t>(size_mb) * 1024 * 1024;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == want) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(1234);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int mb = 0; mb < size_mb; ++mb) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return path;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
  const int64_t deadline = platform::now_ms() + timeout_ms;
  while (!pred()) {
    if (platform::now_ms() > deadline) return false;
    platform::sleep_us(200);
  }
  return true;
}

download_task_t* make_task(counting_window_t* window, quiet_manager_t* manager,
                           download_task_flag_t* registry, const std::string& url, int64_t start,
                           int64_t end, int64_t size) {
  auto* task = new download_task_t;
  task->window = window;
  task->manager = manager;
  task->range_start = start;
  task->range_end = end;
  task->size = size;
  task->stream_index = 1;
  task->task_id = registry->next_id();
  registry->add(task->task_id);
  task->url = url;
  task->auth = make_shared_obj<http_auth_state_t>();
  task->registry = registry;
  return task;
}

// One task moving the whole file; the thread pool is made before the clock starts.
benchpeer::Cost task_cost(const std::string& url, int64_t size) {
  download_task_flag_t registry;
  thread_pool_t pool(1);
  pool.start();
  quiet_manager_t manager;
  counting_window_t window;
  const benchpeer::Cost cost = benchpeer::measure([&] {
    if (pool.run(&download_task_main, make_task(&window, &manager, &registry, url, 0, size, size)) < 1) return false;
    return window.wait_finished(600);
  });
  // The task still reports its speed and leaves the registry after on_finished: the window, the
  // manager and the pool live until its thread is idle again.
  wait_until([&] { return pool.busy_count() == 0; }, 30000);
  if (window.bytes_ < size) {
    std::fprintf(stderr, "short download: %lld\n", (long long)window.bytes_.load());
    return {};
  }
  return cost;
}

benchpeer::Cost curl_cost(const std::string& url, int64_t size) {
  benchpeer::CopySink sink(kCopyBytes);
  return benchpeer::measure([&] { return benchpeer::curlFetch(url, sink, size, kCopyBytes); });
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_http [SIZE_MB] [ROUNDS]\n"
    "One download task of the stream library against libcurl on the same file from nginx (rate and\n"
    "processor time, interleaved rounds); task start latency and eviction latency.\n"
    "options:\n"
    "  SIZE_MB   size of the file (256)\n"
    "  ROUNDS    interleaved rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int size_mb = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  platform::set_log_to_stdout(false);
  // The connection's address lines go to standard output; keep the figures readable.
  std::fflush(stdout);
  FILE* figures = fdopen(dup(1), "w");
  setvbuf(figures, nullptr, _IOLBF, 0);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  const std::string path = make_big_file(size_mb);
  testsupport::NginxServer nginx("127.0.0.2");
  nginx.add_file("big.bin", path);
  nginx.write_file("small.bin", std::string(64 * 1024, 's'));
  nginx.write_file("slow/big.bin", std::string(4 * 1024 * 1024, 'w'));
  nginx.add_server_config("location /slow/ { limit_rate 16k; }");
  if (!nginx.start()) return 1;
  const int64_t size = static_cast<int64_t>(size_mb) * 1024 * 1024;
  const std::string url = nginx.url("/big.bin");

  std::fprintf(figures,
               "what is measured: one download task into a window of this bench's own, not the cache's read "
               "path (bench_rwstream measures rwstream_read against the same libcurl peer)\n");
  std::fprintf(figures,
               "client's own buffer (header, small reads): %zu bytes; the task receives up to 256 KiB at "
               "once and hands its whole %d-byte pieces on in one batch\n",
               http_client_t::kReceiveBufferSize, kPieceSize);
  std::vector<double> ours_mib_s, curl_mib_s, wall_ratios, cpu_ratios;
  const double mib = size / 1048576.0;
  curl_cost(url, size);  // untimed: brings the file into the page cache for both sides
  for (int r = 0; r < rounds; ++r) {
    benchpeer::Cost t, c;
    if (r % 2 == 0) {
      t = task_cost(url, size);
      c = curl_cost(url, size);
    } else {
      c = curl_cost(url, size);
      t = task_cost(url, size);
    }
    if (t.wall <= 0 || c.wall <= 0) {
      std::fprintf(figures, "round %d failed (task %.2f s, libcurl %.2f s)\n", r + 1, t.wall, c.wall);
      continue;
    }
    ours_mib_s.push_back(mib / t.wall);
    curl_mib_s.push_back(mib / c.wall);
    wall_ratios.push_back(t.wall / c.wall);
    if (c.cpu > 0) cpu_ratios.push_back(t.cpu / c.cpu);
    std::fprintf(figures,
                 "round %d: task %.1f MiB/s (%.2f s, CPU %.2f s), libcurl %.1f MiB/s (%.2f s, CPU %.2f s); "
                 "ours / libcurl: wall %.2f, CPU %.2f\n",
                 r + 1, ours_mib_s.back(), t.wall, t.cpu, curl_mib_s.back(), c.wall, c.cpu, wall_ratios.back(),
                 c.cpu > 0 ? t.cpu / c.cpu : 0.0);
  }
  const auto wall = benchpeer::spreadOf(wall_ratios), cpu = benchpeer::spreadOf(cpu_ratios);
  std::fprintf(figures,
               "throughput %d MiB, %zu rounds: task median %.1f MiB/s, libcurl median %.1f MiB/s; ours / libcurl "
               "wall median %.2f (rounds %.2f-%.2f), CPU median %.2f (rounds %.2f-%.2f)\n",
               size_mb, wall_ratios.size(), median(ours_mib_s), median(curl_mib_s), wall.median, wall.min, wall.max,
               cpu.median, cpu.min, cpu.max);

  // Start latency: from run() to on_size and to the first piece of a small file.
  {
    download_task_flag_t registry;
    thread_pool_t pool(1);
    pool.start();
    quiet_manager_t manager;
    std::vector<double> to_size, to_first;
    for (int i = 0; i < 50; ++i) {
      counting_window_t window;
      const int64_t t0 = platform::now_us();
      pool.run(&download_task_main,
               make_task(&window, &manager, &registry, nginx.url("/small.bin"), 0, 65536, 65536));
      wait_until([&] { return window.finished_.load(); }, 30000);
      wait_until([&] { return pool.busy_count() == 0; }, 30000);
      to_size.push_back((window.size_us_ - t0) / 1000.0);
      to_first.push_back((window.first_us_ - t0) / 1000.0);
    }
    std::fprintf(figures, "task start latency (median of 50): on_size %.3f ms, first piece %.3f ms\n",
                 median(to_size), median(to_first));
  }

  // Eviction latency: 8 slow tasks busy, how long the ninth run() takes.
  {
    download_task_flag_t registry;
    thread_pool_t pool(8);
    pool.start();
    quiet_manager_t manager;
    std::vector<std::unique_ptr<counting_window_t>> windows;
    std::vector<double> evict_ms;
    const std::string slow = nginx.url("/slow/big.bin");
    const int64_t slow_size = 4 * 1024 * 1024;
    for (int i = 0; i < 8; ++i) {
      windows.push_back(std::make_unique<counting_window_t>());
      pool.run(&download_task_main,
               make_task(windows.back().get(), &manager, &registry, slow, 0, slow_size, slow_size));
    }
    for (int i = 0; i < 10; ++i) {
      wait_until([&] {
        for (auto& w : windows) {
          if (!w->finished_ && w->bytes_ == 0) return false;
        }
        return true;
      }, 30000);
      windows.push_back(std::make_unique<counting_window_t>());
      const int64_t t0 = platform::now_us();
      pool.run(&download_task_main,
               make_task(windows.back().get(), &manager, &registry, slow, 0, slow_size, slow_size));
      evict_ms.push_back((platform::now_us() - t0) / 1000.0);
    }
    std::fprintf(figures, "eviction latency (median of 10, 8 busy slots): %.2f ms (max %.2f ms)\n",
                 median(evict_ms), *std::max_element(evict_ms.begin(), evict_ms.end()));
    for (int id = 1; id <= 18; ++id) registry.remove(id);
    wait_until([&] { return pool.busy_count() == 0; }, 30000);
  }
  std::fclose(figures);
  return 0;
}
