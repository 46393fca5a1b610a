// The in-process peer of the download benchmarks: one libcurl easy handle fetching the same address
// in this process, its write callback copying every byte it is given into the consumer's buffer, as
// our consumers copy every byte they read. Both sides are timed the same way: real time and the
// process's processor time (user + system over all threads) from the start of the fetch to its
// last byte.
#pragma once

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace benchpeer {

struct Cost {
  double wall = -1;  // seconds
  double cpu = -1;   // processor seconds of the whole process
};

inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Measures `work` (which returns false on failure).
template <typename Work>
Cost measure(Work&& work) {
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (!work()) return {};
  Cost c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.cpu = processCpuSeconds() - cpu0;
  return c;
}

// The consumer's buffer: every byte handed over is copied into it, `buffer.size()` bytes at a time;
// the sum of each copy's first byte keeps the copies observable.
struct CopySink {
  explicit CopySink(size_t bytes) : buffer(bytes) {}
  void take(const uint8_t* data, size_t size) {
    while (size > 0) {
      const size_t n = std::min(size, buffer.size());
      std::memcpy(buffer.data(), data, n);
      checksum += buffer[0];
      total += static_cast<int64_t>(n);
      data += n;
      size -= n;
    }
  }
  std::vector<uint8_t> buffer;
  uint64_t checksum = 0;
  int64_t total = 0;
};

// Fetches `url` with libcurl's easy interface (receive buffer `receive_bytes`), copying every byte
// into `sink`; true when `expect` bytes came with status 200.
inline bool curlFetch(const std::string& url, CopySink& sink, int64_t expect, long receive_bytes) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
    static_cast<CopySink*>(user)->take(reinterpret_cast<const uint8_t*>(data), size * count);
    return size * count;
  });
  const int64_t before = sink.total;
  const CURLcode done = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return done == CURLE_OK && status == 200 && sink.total - before == expect;
}

// min, median and max of `v` (zeros when empty).
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace benchpeer
