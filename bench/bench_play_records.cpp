// A long play answer's segment records: VRPlayItem::preparedFrom reading the answer's lists from
// its decrypted text and making one record per segment (its address sealed, escaped and joined),
// as the "play-answer" worker does, for answers of 1,000, 10,000 and 33,000 segments with a fileid
// of their own each. Each round is this program started again as a child that decodes one answer
// and makes its records on a thread of their own: the first touches of that thread's memory count,
// as in a play's first tap. Wall and processor milliseconds of the records alone, and the pages
// their thread touched for the first time meanwhile, and what first touches of as many fresh pages
// cost alone on that thread right after (the part of the records' time no work saved can go below).
//
//   bench_play_records [rounds] [length ...]
#include <fcntl.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/playback/vr_play_item.h"
#include "app/services/base64.h"
#include "app/services/play_info.h"
#include "app/services/services_config.h"
#include "bench_machine.h"
#include "bench_child.h"
#include "bench_usage.h"
#include "platform/log.h"
#include "platform/process_memory.h"

extern char** environ;

namespace {

constexpr const char* kChildVariable = "BENCH_PLAY_RECORDS_CHILD";

struct Round {
  double wall = 0, cpu = 0;
  long faults = 0;  // first touches of pages (minor faults) of the thread
  double touches = 0;  // wall milliseconds of first touches of as many fresh pages alone
  size_t records = 0;
  bool ok = false;
};

long threadFaults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "data" of a play answer of `n` "hd2" segments shaped as the play service's: a url of about 90
// characters naming the segment's own fileid, its number, duration and size.
std::string answerData(size_t n) {
  std::string plain = R"({"status":"success","type":["panorama"],"sid_data":{"sid":"845312930170512c7b3c1",)"
                      R"("token":"4915","oip":"2130706433"},"videoid":"XNjQ0MTk2ODA0","results":{"hd2":[)";
  plain.reserve(n * 180 + 400);
  char entry[320];
  for (size_t i = 0; i < n; ++i) {
    char fileid[48];
    std::snprintf(fileid, sizeof fileid, "55affd236f6585%06zx7cf947", i * 7919 % 0xffffff);
    std::snprintf(entry, sizeof entry,
                  R"(%s{"url":"http://127.0.0.1:39287/fileid/%s/hd2-2s-%zu.mp4?vid=XNjQ0MTk2ODA0&q=hd2",)"
                  R"("fileid":"%s","id":%zu,"seconds":2.002,"size":%zu})",
                  i ? "," : "", fileid, i, fileid, i + 1, 400000 + i % 977);
    plain += entry;
  }
  plain += "]}}";
  auto sealed = DVEngineCryptManager::encryptedDataForData(plain, appservices::services_config()->answer_key);
  return sealed ? Base64::encode(*sealed) : std::string();
}

// In the child: one answer decoded and its records made on a thread of their own.
Round once(size_t n) {
  Round r;
  std::string data = answerData(n);
  std::thread worker([&] {
    const appservices::PlayAnswer answer =
        appservices::playAnswerFromPlayData(std::move(data), appservices::services_config()->answer_key,
                                            VRPlayItem::streamTypes());
    const long faults0 = threadFaults();
    const double cpu0 = threadCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    const auto item = VRPlayItem::preparedFrom(answer);
    r.wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = threadCpuMs() - cpu0;
    r.faults = threadFaults() - faults0;
    const auto list = item->videoURLsWithQuality(2);
    r.records = list ? list->size() : 0;
    r.ok = list && !list->empty() && (*list)[0]->url();
    // What first touches of as many fresh pages cost alone, at this moment, on this thread.
    const size_t bytes = static_cast<size_t>(r.faults) * 4096;
    void* fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) return;
    t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(fresh)[at] = 1;
    r.touches = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ::munmap(fresh, bytes);
  });
  worker.join();
  return r;
}

// This program run again as a child for one round of `n` segments.
Round fresh(size_t n) {
  Round r;
  std::string text;
  if (!bench::runSelfAsChild(kChildVariable, std::to_string(n), &text)) return r;
  int ok = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %ld %lf %zu %d", &r.wall, &r.cpu, &r.faults, &r.touches, &r.records, &ok) == 6) r.ok = ok == 1;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kUsage =
    "usage: bench_play_records [ROUNDS] [LENGTH ...]\n"
    "A long play answer's segment records made from its decrypted text (VRPlayItem::preparedFrom), each\n"
    "round in a fresh process on a thread of its own: wall and processor milliseconds, median (min-max),\n"
    "and the pages the thread touched first meanwhile, and what first touches of as many fresh pages\n"
    "cost alone on that thread right after.\n"
    "options:\n"
    "  ROUNDS       rounds per length (7)\n"
    "  LENGTH ...   segments in the answer (1000 10000 33000)\n";

}  // namespace

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  platform::set_up_player_allocator();
  platform::set_log_to_stdout(false);
  if (const char* n = std::getenv(kChildVariable)) {
    const Round r = once(static_cast<size_t>(std::atol(n)));
    std::printf("%.3f %.3f %ld %.3f %zu %d\n", r.wall, r.cpu, r.faults, r.touches, r.records, r.ok ? 1 : 0);
    return r.ok ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<size_t> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(static_cast<size_t>(std::max(1, std::atoi(argv[i]))));
  if (lengths.empty()) lengths = {1000, 10000, 33000};
  std::printf("play answer records, %d fresh processes a length, on %s:\n", rounds, bench::coresAllowed().c_str());
  for (size_t n : lengths) {
    std::vector<double> wall, cpu, faults, touches;
    for (int i = 0; i < rounds; ++i) {
      const Round r = fresh(n);
      if (!r.ok || r.records != n) {
        std::fprintf(stderr, "%zu segments: the records were not made (%zu)\n", n, r.records);
        return 1;
      }
      wall.push_back(r.wall);
      cpu.push_back(r.cpu);
      faults.push_back(static_cast<double>(r.faults));
      touches.push_back(r.touches);
    }
    const auto range = [](const std::vector<double>& v) {
      char b[64];
      std::snprintf(b, sizeof b, "%.1f (%.1f-%.1f)", median(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      return std::string(b);
    };
    std::printf("  %6zu segments: records made in %s ms wall, %s ms processor, %.2f us a segment; %.0f pages first touched (%.0f bytes a segment), the first touches of as many pages alone %s ms (load %s)\n", n,
                range(wall).c_str(), range(cpu).c_str(), median(wall) * 1000 / static_cast<double>(n), median(faults),
                median(faults) * 4096 / static_cast<double>(n), range(touches).c_str(),
                bench::loadNow().c_str());
  }
  return 0;
}
