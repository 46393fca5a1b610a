// Disk cache figures, all ratios taken in the same run on the same machine:
//   - replay of a file from the disk cache through rwstream_read, against plain reads of its chunk
//     files in this process into a buffer of the same size (the goal: at least 80 % of their rate),
//     rounds interleaved with the side that goes first alternating, each side in real time and in
//     the process's processor time; the rate ratio and the processor-time ratio per round with its
//     load, their median and spread (min-max);
//   - time to first byte of an rwstream_open whose blocks are all on disk;
//   - cost of save_block on the download thread, below the limit (a spare is made per store) and
//     at the limit (chunks recycled).
//
//   bench_disk [megabytes=256] [rounds=3]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "bench_usage.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/cache_manager.h"
#include "streamcache/external_cache.h"
#include "streamcache/rwstream.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace streamcache;

namespace {

// Processor seconds of the whole process so far.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string address_of(const std::string& url) {
  return "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"1\":]][[:ads=\"0\":]]";
}

// Reads the whole stream; the bytes read, or -1.
int64_t read_all(const std::string& address, std::vector<uint8_t>& buffer, double* first_byte_ms) {
  int64_t start = platform::now_us();
  int index = rwstream_open(address.c_str());
  if (index < 0) return -1;
  int64_t total = 0;
  int64_t deadline = platform::now_ms() + 600000;
  for (;;) {
    int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      if (total == 0 && first_byte_ms) *first_byte_ms = (platform::now_us() - start) / 1000.0;
      total += n;
      continue;
    }
    if (n == kRwsEndOfStream || platform::now_ms() > deadline) break;
  }
  rwstream_close(index);
  return total;
}

// The peer: the same chunk files read in this process with open/read/close into a buffer of the
// same size as the replay's, so that no process start counts against either side.
double seconds_of_plain_reads(const std::string& dir, int blocks, std::vector<uint8_t>& buffer) {
  int64_t start = platform::now_us();
  for (int b = 0; b < blocks; ++b) {
    const int fd = ::open((dir + "/" + std::to_string(b)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return (platform::now_us() - start) / 1e6;
}

void bench_save_block(const std::string& root) {
  const std::string home = root + "/save-home";
  const int64_t limit = 64 * kChunkFileBytes;
  ExternalCache cache(home, limit, [](int) { return std::string("SaveBench"); });
  cache.init();
  cache.open_stream(0, 1);
  std::vector<uint8_t> block(kChunkPayloadBytes, 0xff);
  std::mt19937 rng(1);
  for (int64_t i = kChunkMapBytes; i < kChunkPayloadBytes; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  struct Phase {
    const char* name;
    int stores;
  };
  // 32 spares at start: the next 32 stores each make one more spare, the rest recycle chunks.
  const Phase phases[] = {{"below the limit (a new spare per store)", 32}, {"at the limit (recycling)", 256}};
  int number = 0;
  for (const auto& p : phases) {
    std::vector<double> us;
    for (int i = 0; i < p.stores; ++i) {
      int64_t t = platform::now_us();
      bool ok = cache.save_block_bytes(0, number++, block.data());
      us.push_back(static_cast<double>(platform::now_us() - t));
      if (!ok) std::printf("  store %d failed\n", number - 1);
    }
    double med = median(us);
    std::printf("save_block %-42s median %7.1f us  (%.0f MB/s of block data), max %.0f us\n", p.name, med,
                kChunkDataBytes / med, *std::max_element(us.begin(), us.end()));
  }
  // For scale: what checksumming and one plain copy of a block cost.
  std::vector<uint8_t> copy(block.size());
  int64_t t = platform::now_us();
  uint32_t crc = 0;
  for (int i = 0; i < 200; ++i) crc ^= ExternalCache::crc32(block.data(), block.size());
  double crc_us = (platform::now_us() - t) / 200.0;
  t = platform::now_us();
  for (int i = 0; i < 200; ++i) {
    std::memcpy(copy.data(), block.data(), block.size());
    block[0] ^= copy[100];
  }
  double copy_us = (platform::now_us() - t) / 200.0;
  std::printf("for scale: CRC-32 of a block %.1f us (%.0f MB/s), memcpy of a block %.1f us  [%08x]\n", crc_us,
              kChunkPayloadBytes / crc_us, copy_us, crc);
  cache.release();
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_disk [MEGABYTES] [ROUNDS]\n"
    "The disk cache: replay of a file through rwstream_read against plain reads of its chunk files\n"
    "(rate and processor time, interleaved rounds); time to first byte of an open whose blocks are all\n"
    "on disk; the cost of save_block below and at the limit.\n"
    "options:\n"
    "  MEGABYTES   size of the file (256)\n"
    "  ROUNDS      interleaved rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int64_t size = megabytes * 1048576;
  const int blocks = static_cast<int>((size + kChunkDataBytes - 1) / kChunkDataBytes);
  // The library's log (a line per connection, per disk chunk) would bury the figures.
  platform::set_log_to_stdout(false);
  std::printf("bench_disk: %lld MB file, %d blocks, %d rounds, on %s\n", static_cast<long long>(megabytes), blocks,
              rounds, bench::coresAllowed().c_str());

  const std::string media = testsupport::ensure_file(
      "bench_disk_" + std::to_string(megabytes) + "m.bin",
      "head -c " + std::to_string(size) + " /dev/urandom > {out}");
  if (media.empty()) return 1;
  const std::string root = testsupport::make_scratch_dir("bench-disk");
  const std::string home = root + "/home";

  bench_save_block(root);

  testsupport::NginxServer nginx;
  nginx.add_file("v/fileid/BenchDisk/big.bin", media);
  if (!nginx.start()) return 1;
  const std::string address = address_of(nginx.url("/v/fileid/BenchDisk/big.bin"));
  const int64_t disk_mb = megabytes + 64;
  const int64_t memory_mb = 64;
  std::vector<uint8_t> buffer(65536);

  // First play: from the network into the disk cache.
  if (rwstream_init(home.c_str(), disk_mb, memory_mb) != 0) return 1;
  int64_t t = platform::now_us();
  int64_t got = read_all(address, buffer, nullptr);
  double net_s = (platform::now_us() - t) / 1e6;
  std::printf("first play over loopback HTTP: %lld bytes in %.3f s (%.0f MB/s)\n", static_cast<long long>(got), net_s,
              got / net_s / 1048576);
  // Start afresh on the same home, as a new process would, with the server gone.
  cache_manager_t::destroy_instance();
  nginx.stop();
  if (rwstream_init(home.c_str(), disk_mb, memory_mb) != 0) return 1;

  const std::string dir = home + "/BenchDisk_MV";
  seconds_of_plain_reads(dir, blocks, buffer);  // page cache as warm for the peer as for the replays
  std::vector<double> replay_s, cat_s, replay_cpu, cat_cpu, ttfb_ms;
  for (int r = 0; r < rounds; ++r) {
    double s = 0, cpu = 0, plain = 0, plain_cpu = 0;
    const auto replay = [&] {
      double first = 0;
      const double c0 = cpuSeconds();
      const int64_t t0 = platform::now_us();
      got = read_all(address, buffer, &first);
      s = (platform::now_us() - t0) / 1e6;
      cpu = cpuSeconds() - c0;
    };
    const auto peer = [&] {
      const double c0 = cpuSeconds();
      plain = seconds_of_plain_reads(dir, blocks, buffer);
      plain_cpu = cpuSeconds() - c0;
    };
    // The side that goes first alternates, so that neither always follows the other's page-cache
    // and processor-cache state.
    bench::inAlternatingOrder(r, replay, peer);
    if (got != size) {
      std::printf("replay read %lld of %lld bytes\n", static_cast<long long>(got), static_cast<long long>(size));
      return 1;
    }
    replay_s.push_back(s);
    cat_s.push_back(plain);
    replay_cpu.push_back(cpu);
    cat_cpu.push_back(plain_cpu);
    std::printf("  round %d (%s first): replay %.3f s (processor %.3f s), plain reads %.3f s (processor %.3f s); load "
                "%s\n",
                r, r % 2 == 0 ? "replay" : "plain reads", s, cpu, plain, plain_cpu, bench::loadNow().c_str());
  }
  for (int r = 0; r < 20; ++r) {
    int64_t start = platform::now_us();
    int index = rwstream_open(address.c_str());
    if (index < 0) break;
    int n = 0;
    while ((n = rwstream_read(index, buffer.data(), 1)) <= 0 && n != kRwsEndOfStream) {
    }
    ttfb_ms.push_back((platform::now_us() - start) / 1000.0);
    rwstream_close(index);
  }
  const double chunk_bytes = static_cast<double>(blocks) * kChunkFileBytes;
  double replay = median(replay_s), cat = median(cat_s);
  std::printf("replay from disk through rwstream_read: median %.3f s (%.0f MB/s)\n", replay, size / replay / 1048576);
  std::printf("plain reads of the %d chunk files:       median %.3f s (%.0f MB/s)\n", blocks, cat,
              chunk_bytes / cat / 1048576);
  std::vector<double> ratios;
  for (size_t r = 0; r < replay_s.size(); ++r)
    ratios.push_back(100.0 * (size / replay_s[r]) / (chunk_bytes / cat_s[r]));
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio replay/plain reads (rate), per round: median %.0f %% (rounds %.0f-%.0f %%; goal: at least "
              "80 %%)\n",
              median(ratios), ratios.front(), ratios.back());
  std::vector<double> cpu_ratios;
  for (size_t r = 0; r < replay_cpu.size(); ++r)
    if (cat_cpu[r] > 0) cpu_ratios.push_back((replay_cpu[r] / size) / (cat_cpu[r] / chunk_bytes));
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  std::printf("processor time replay / plain reads, per byte, per round: median %.2f (rounds %.2f-%.2f); replay "
              "median %.3f s, plain reads median %.3f s\n",
              median(cpu_ratios), cpu_ratios.empty() ? 0 : cpu_ratios.front(),
              cpu_ratios.empty() ? 0 : cpu_ratios.back(), median(replay_cpu), median(cat_cpu));
  std::printf("time to first byte of a disk-cached rwstream_open: median %.2f ms, best %.2f ms\n", median(ttfb_ms),
              ttfb_ms.empty() ? 0 : *std::min_element(ttfb_ms.begin(), ttfb_ms.end()));

  cache_manager_t::destroy_instance();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
