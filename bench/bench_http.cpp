// Download throughput of one stream-library task against curl on the same file, task start
// latency and eviction latency. A driver that prints its figures; nothing here is a pass/fail test.
//
//   bench_http [size_mb=256] [rounds=3]
//
// The file is made once in the build tree's test data directory (never committed) and served by
// nginx on 127.0.0.2.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/download_task.h"
#include "streamcache/http_client.h"
#include "streamcache/task_registry.h"
#include "streamcache/thread_pool.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

extern char** environ;

namespace {

using namespace streamcache;

// Counts what arrives and notes when the first piece came and when the task finished.
class counting_window_t : public download_task_callback_t {
 public:
  void on_size(int64_t size) override {
    size_ = size;
    size_us_ = platform::now_us();
  }
  bool on_data(const uint8_t* piece, int64_t stamp) override { return on_pieces(piece, 1, stamp); }
  bool on_pieces(const uint8_t* pieces, int count, int64_t) override {
    if (bytes_ == 0) first_us_ = platform::now_us();
    for (int i = 0; i < count; ++i) checksum_ += pieces[static_cast<int64_t>(i) * kPieceSize];
    bytes_ += static_cast<int64_t>(count) * kPieceSize;
    return true;
  }
  void on_finished() override {
    finished_us_ = platform::now_us();
    finished_.store(true);
  }
  int64_t size_ = -1;
  std::atomic<int64_t> bytes_{0};
  int64_t size_us_ = 0, first_us_ = 0, finished_us_ = 0;
  uint64_t checksum_ = 0;
  std::atomic<bool> finished_{false};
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

// Seconds for one task to move the whole file.
double task_seconds(const std::string& url, int64_t size) {
  download_task_flag_t registry;
  thread_pool_t pool(1);
  pool.start();
  quiet_manager_t manager;
  counting_window_t window;
  const int64_t t0 = platform::now_us();
  if (pool.run(&download_task_main, make_task(&window, &manager, &registry, url, 0, size, size)) < 1) {
    return -1;
  }
  wait_until([&] { return window.finished_.load(); }, 600000);
  if (window.bytes_ < size) std::fprintf(stderr, "short download: %lld\n", (long long)window.bytes_.load());
  return (window.finished_us_ - t0) / 1e6;
}

double curl_seconds(const std::string& url) {
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int64_t t0 = platform::now_us();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (platform::now_us() - t0) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int size_mb = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  platform::set_log_to_stdout(false);
  // The connection's address lines go to standard output; keep the figures readable.
  std::fflush(stdout);
  FILE* figures = fdopen(dup(1), "w");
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
               "client's own buffer (header, small reads): %zu bytes; the task receives up to 256 KiB at "
               "once and hands its whole %d-byte pieces on in one batch\n",
               http_client_t::kReceiveBufferSize, kPieceSize);
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    double t = task_seconds(url, size);
    double c = curl_seconds(url);
    ours.push_back(size / 1048576.0 / t);
    theirs.push_back(size / 1048576.0 / c);
    std::fprintf(figures, "round %d: task %.1f MiB/s (%.2f s), curl %.1f MiB/s (%.2f s)\n", r + 1,
                 ours.back(), t, theirs.back(), c);
  }
  const double m_ours = median(ours), m_curl = median(theirs);
  std::fprintf(figures, "throughput %d MiB: task median %.1f MiB/s, curl median %.1f MiB/s, ratio %.1f %%\n",
               size_mb, m_ours, m_curl, 100.0 * m_ours / m_curl);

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
