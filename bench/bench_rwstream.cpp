// The stream cache's function interface, measured against libcurl and on its own. A driver that
// prints its figures; nothing here is a pass/fail test.
//
//   bench_rwstream [size_mb=256] [rounds=3]
//
// - sequential read of a big file through rwstream_read in 32 KiB reads (each read copies its bytes
//   into the reader's buffer), against a libcurl easy handle in this process fetching the same file
//   from the same nginx (256 KiB receive buffer, as the stream cache's download task) whose write
//   callback copies every byte into a 32 KiB buffer (bench/peer_curl.h); both timed from the open to
//   the last byte, in real time and in the process's processor time; interleaved rounds (the side
//   that goes first alternates), each printing ours / libcurl, then the median and spread (min-max)
//   of those ratios;
// - time to first byte of rwstream_open + the first rwstream_read, with a cold DNS cache (a fresh
//   process each time, host "localhost") and a warm one;
// - memory held per open stream and with 5 streams open (blocks in windows and resident size).
//
// The file is made once in the build tree's test data directory (never committed) and served by
// nginx on 127.0.0.1 (so that "localhost" reaches it) with sendfile.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "peer_curl.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/cache_manager.h"
#include "streamcache/rwstream.h"
#include "support/media.h"
#include "support/nginx_server.h"

extern char** environ;

namespace {

using streamcache::cache_manager_t;

FILE* g_figures = stdout;

std::string address_of(const std::string& url, int player) {
  return "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"" + std::to_string(player) + "\":]][[:ads=\"0\":]]";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run_child(const std::vector<std::string>& args, std::string* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return -1;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    if (out) out->append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

benchpeer::Cost curl_cost(const std::string& url, int64_t size) {
  benchpeer::CopySink sink(32768);
  return benchpeer::measure([&] { return benchpeer::curlFetch(url, sink, size, 256 * 1024); });
}

// Opens, reads to the end in 32 KiB reads, closes.
benchpeer::Cost rwstream_cost(const std::string& url, int64_t size) {
  return benchpeer::measure([&] {
    const int index = rwstream_open(address_of(url, 1).c_str());
    if (index < 0) return false;
    std::vector<uint8_t> buffer(32768);
    int64_t total = 0;
    for (;;) {
      const int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) {
        total += n;
      } else if (n != kRwsReadTimeout) {
        break;
      }
    }
    rwstream_close(index);
    return total == size;
  });
}

// Microseconds from rwstream_open to the first byte read.
int64_t first_byte_us(const std::string& url, int player) {
  const int64_t t0 = platform::now_us();
  const int index = rwstream_open(address_of(url, player).c_str());
  if (index < 0) return -1;
  uint8_t byte = 0;
  int n;
  while ((n = rwstream_read(index, &byte, 1)) == kRwsReadTimeout) {
  }
  const int64_t us = platform::now_us() - t0;
  rwstream_close(index);
  return n == 1 ? us : -1;
}

int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int blocks_in_windows() {
  streamcache::mb_pool_t& pool = cache_manager_t::instance().pool();
  int blocks = 0;
  for (int i = 0; i < pool.window_count(); ++i) blocks += pool.window(i)->block_count();
  return blocks;
}

void memory_figures(const std::string& url, int memory_mb) {
  cache_manager_t::destroy_instance();
  rwstream_init("", 0, memory_mb);
  const int64_t base = resident_bytes();
  std::vector<int> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(rwstream_open(address_of(url, 100 + i).c_str()));
    // Read a little so the first pieces are really there.
    uint8_t buffer[4096];
    while (rwstream_read(open.back(), buffer, sizeof buffer) == kRwsReadTimeout) {
    }
    // Let the first task fill its window.
    const int64_t deadline = platform::now_ms() + 20000;
    while (platform::now_ms() < deadline) {
      bool busy = false;
      auto& pool = cache_manager_t::instance().pool();
      for (int w = 0; w < pool.window_count(); ++w) busy |= pool.window(w)->task_running();
      if (!busy) break;
      platform::sleep_ms(5);
    }
    if (i == 0) {
      std::fprintf(g_figures, "memory %d MB: 1 stream holds %d blocks (%.1f MiB of blocks), resident +%.1f MiB\n",
                   memory_mb, blocks_in_windows(), blocks_in_windows() * 262176 / 1048576.0,
                   (resident_bytes() - base) / 1048576.0);
    }
  }
  std::fprintf(g_figures,
               "memory %d MB: 5 streams hold %d blocks (%.1f MiB), pool made %d blocks (P = %d), resident +%.1f MiB\n",
               memory_mb, blocks_in_windows(), blocks_in_windows() * 262176 / 1048576.0,
               cache_manager_t::instance().pool().blocks_created(), cache_manager_t::instance().pool().initial_blocks(),
               (resident_bytes() - base) / 1048576.0);
  for (int index : open) rwstream_close(index);
  cache_manager_t::destroy_instance();
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_rwstream [SIZE_MB] [ROUNDS]\n"
    "The stream cache's function interface: sequential read through rwstream_read against libcurl on\n"
    "the same file from the same nginx (rate and processor time, interleaved rounds); time to first\n"
    "byte with a cold and a warm DNS cache; memory held per open stream.\n"
    "options:\n"
    "  SIZE_MB   size of the file (256)\n"
    "  ROUNDS    interleaved rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  // Child mode: memory figures in a fresh process, so that no earlier run's heap is resident.
  if (argc == 4 && std::strcmp(argv[1], "--memory") == 0) {
    platform::set_log_to_stdout(false);
    g_figures = fdopen(dup(1), "w");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    memory_figures(argv[2], std::atoi(argv[3]));
    std::fclose(g_figures);
    return 0;
  }
  // Child mode: one cold first-byte measurement in a fresh process.
  if (argc == 3 && std::strcmp(argv[1], "--first-byte") == 0) {
    platform::set_log_to_stdout(false);
    FILE* out = fdopen(dup(1), "w");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    rwstream_init("", 0, 16);
    std::fprintf(out, "%lld\n", static_cast<long long>(first_byte_us(argv[2], 1)));
    std::fclose(out);
    cache_manager_t::destroy_instance();
    return 0;
  }
  const int size_mb = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  platform::set_log_to_stdout(false);
  // The connection's address lines go to standard output; keep the figures readable.
  std::fflush(stdout);
  g_figures = fdopen(dup(1), "w");
  setvbuf(g_figures, nullptr, _IOLBF, 0);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  const int64_t size = static_cast<int64_t>(size_mb) * 1048576;
  const std::string path = testsupport::ensure_file("bench-rwstream-" + std::to_string(size_mb) + "m.bin",
                                                    "head -c " + std::to_string(size) + " /dev/urandom > {out}");
  testsupport::NginxServer nginx("127.0.0.1");
  nginx.add_file("v/fileid/big/data.bin", path);
  nginx.write_file("v/fileid/small/data.bin", std::string(300000, 's'));
  if (!nginx.start()) return 1;
  const std::string url = nginx.url("/v/fileid/big/data.bin");

  curl_cost(url, size);  // untimed: brings the file into the page cache for both sides
  for (int memory_mb : {16, 64}) {
    std::vector<double> ours, theirs, wall_ratios, cpu_ratios;
    const double mib = size / 1048576.0;
    for (int r = 0; r < rounds; ++r) {
      cache_manager_t::destroy_instance();
      rwstream_init("", 0, memory_mb);
      benchpeer::Cost t, c;
      if (r % 2 == 0) {
        t = rwstream_cost(url, size);
        c = curl_cost(url, size);
      } else {
        c = curl_cost(url, size);
        t = rwstream_cost(url, size);
      }
      if (t.wall <= 0 || c.wall <= 0) {
        std::fprintf(g_figures, "round %d failed (rwstream %.2f s, libcurl %.2f s)\n", r + 1, t.wall, c.wall);
        continue;
      }
      ours.push_back(mib / t.wall);
      theirs.push_back(mib / c.wall);
      wall_ratios.push_back(t.wall / c.wall);
      if (c.cpu > 0) cpu_ratios.push_back(t.cpu / c.cpu);
      std::fprintf(g_figures,
                   "memory %d MB round %d: rwstream_read %.1f MiB/s (%.2f s, CPU %.2f s), libcurl %.1f MiB/s (%.2f s, "
                   "CPU %.2f s); ours / libcurl: wall %.2f, CPU %.2f\n",
                   memory_mb, r + 1, ours.back(), t.wall, t.cpu, theirs.back(), c.wall, c.cpu, wall_ratios.back(),
                   c.cpu > 0 ? t.cpu / c.cpu : 0.0);
    }
    const auto wall = benchpeer::spreadOf(wall_ratios), cpu = benchpeer::spreadOf(cpu_ratios);
    std::fprintf(g_figures,
                 "sequential %d MiB, 32 KiB reads, memory %d MB, %zu rounds: rwstream median %.1f MiB/s, libcurl median "
                 "%.1f MiB/s; ours / libcurl wall median %.2f (rounds %.2f-%.2f), CPU median %.2f (rounds %.2f-%.2f)\n",
                 size_mb, memory_mb, wall_ratios.size(), median(ours), median(theirs), wall.median, wall.min, wall.max,
                 cpu.median, cpu.min, cpu.max);
  }
  cache_manager_t::destroy_instance();

  // Time to first byte. Cold: a fresh process whose DNS cache has never seen "localhost".
  const std::string local_url = "http://localhost:" + std::to_string(nginx.port()) + "/v/fileid/small/data.bin";
  std::vector<double> cold, warm;
  for (int i = 0; i < 10; ++i) {
    std::string out;
    if (run_child({argv[0], "--first-byte", local_url}, &out) == 0 && std::atoll(out.c_str()) > 0) {
      cold.push_back(std::atoll(out.c_str()) / 1000.0);
    }
  }
  rwstream_init("", 0, 16);
  first_byte_us(local_url, 1);  // warms the DNS cache
  for (int i = 0; i < 50; ++i) {
    const int64_t us = first_byte_us(local_url, 1);
    if (us > 0) warm.push_back(us / 1000.0);
  }
  std::fprintf(g_figures, "first byte of rwstream_open (localhost): cold DNS median %.3f ms (%zu runs), warm DNS median %.3f ms (%zu runs)\n",
               median(cold), cold.size(), median(warm), warm.size());
  cache_manager_t::destroy_instance();

  for (const char* memory_mb : {"16", "64"}) {
    std::string out;
    run_child({argv[0], "--memory", url, memory_mb}, &out);
    std::fputs(out.c_str(), g_figures);
  }
  return 0;
}
