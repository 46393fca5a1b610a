// The stream cache against networks and servers that are not ideal, through rwstream_read as the
// player's input reads (a "no data yet" answer is waited out, anything else ends the play). A
// driver that prints its figures; nothing here is a pass/fail test.
//
//   bench_stream_faults [drop_s=14] [rounds=3]
//
// - drop: 6,300,000 bytes; the server refuses every connection for drop_s seconds once 300,000
//   bytes were sent: how the play ends, when after the server's return, the connection attempts
//   during the drop (counted from a raw socket, so refused ones too; needs CAP_NET_RAW; each attempt
//   of the client is a burst of up to ten refused connections) and the most of them in any one
//   second after the first three;
// - parts: 2,000,000 and 4,000,000 bytes from a server that answers every range in parts of
//   64 KiB or of 1 MiB: the time to read the whole file and the requests it took (median of rounds);
// - resets: a server that resets every answer after 1,500 bytes of its body, read for 4 s: the
//   requests it got in all and in its busiest second after the first three;
// - empty parts: after a first part of 262,144 bytes, a server answers a part's header and closes
//   without a byte of it, four times (a proxy whose upstream was away a moment) or for ever: how the
//   play ends, when after the first such answer, the requests they took and the most in one second.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_machine.h"
#include "bench_usage.h"
#include "platform/clock.h"
#include "streamcache/cache_manager.h"
#include "streamcache/error_tags.h"
#include "streamcache/rwstream.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/network_drop.h"

namespace {

std::string address_of(const std::string& url, int player) {
  return "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"" + std::to_string(player) + "\":]][[:ads=\"0\":]]";
}

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct Play {
  std::string bytes;
  int result = 0;       // 0: read to the end
  int64_t ended_ms = 0; // platform::now_ms when the play ended
};

// Reads the stream at `index` to its end, waiting out "no data yet", until `deadline_ms`.
Play play(int index, int64_t deadline_ms, std::atomic<bool>* stop = nullptr) {
  Play p;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (stop && stop->load()) {
      p.result = kRwsReadTimeout;
      break;
    }
    const int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      p.bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
      continue;
    }
    if (n == kRwsEndOfStream) break;
    if ((n != kRwsReadTimeout && n != -EAGAIN) || platform::now_ms() > deadline_ms || (stop && stop->load())) {
      p.result = n;
      break;
    }
  }
  p.ended_ms = platform::now_ms();
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void drop(int drop_s) {
  const std::string body = random_bytes(6300000, 60);
  testsupport::DroppingRangeServer server(body, 0);
  server.drop_at(300000);
  if (!server.start()) return;
  const int index = rwstream_open(address_of(server.url("/v/fileid/drop/v.bin"), 31).c_str());
  if (index < 0) {
    std::printf("drop: open failed %s\n", streamcache::tag_text(index).c_str());
    return;
  }
  Play p;
  std::thread reader([&] { p = play(index, platform::now_ms() + (drop_s + 60) * 1000LL); });
  if (!server.wait_dropped(30000)) std::printf("drop: the first answer never reached the drop\n");
  testsupport::ConnectionAttemptCounter attempts(server.host(), server.port());
  const int64_t away_at = platform::now_ms();
  server.go_away(testsupport::DroppingRangeServer::Away::kRefused);
  while (platform::now_ms() - away_at < drop_s * 1000LL && p.ended_ms == 0) platform::sleep_ms(20);
  const bool ended_during_drop = p.ended_ms != 0;
  const std::vector<long long> during = attempts.times_ms();
  const int64_t back_at = platform::now_ms();
  server.come_back();
  reader.join();
  rwstream_close(index);
  server.stop();
  const bool right = p.bytes == body;
  // One connection attempt of the client tries its addresses in up to ten passes 10 ms apart: a
  // burst of refused connections is one attempt.
  const std::vector<long long> bursts = testsupport::attempt_bursts(during, 150);
  const int busiest = testsupport::busiest_second(bursts, 3);
  std::printf(
      "drop %d s after 300,000 B of 6,300,000 B: %s, %zu bytes read (%s), ended %lld ms after the drop began, "
      "%lld ms after the return; attempts during the drop %s%zu (%zu connections refused), most in one second after the first "
      "three %d; requests answered %d; load %s, %s\n",
      drop_s, ended_during_drop ? "ENDED DURING THE DROP" : "waited out", p.bytes.size(),
      right ? "the whole file, right" : (p.result == 0 ? "WRONG BYTES" : streamcache::tag_text(p.result).c_str()),
      static_cast<long long>(p.ended_ms - away_at), static_cast<long long>(p.ended_ms - back_at),
      attempts.ok() ? "" : "(no raw socket: not counted) ", bursts.size(), during.size(), busiest, server.requests_answered(),
      bench::loadNow().c_str(), bench::coresAllowed().c_str());
}

void parts(int rounds) {
  for (size_t size : {size_t{2000000}, size_t{4000000}}) {
    const std::string body = random_bytes(size, 61);
    double small_ms = 0;
    for (long long part : {64LL * 1024, 1024LL * 1024}) {
      std::vector<double> ms;
      int requests = 0;
      bool right = true;
      for (int round = 0; round < rounds; ++round) {
        testsupport::DroppingRangeServer server(body, part);
        if (!server.start()) return;
        const int64_t t0 = platform::now_us();
        const int index = rwstream_open(
            address_of(server.url("/v/fileid/parts" + std::to_string(part) + "r" + std::to_string(round) + "/v.bin"), 32)
                .c_str());
        if (index < 0) return;
        Play p = play(index, platform::now_ms() + 120000);
        ms.push_back(static_cast<double>(platform::now_us() - t0) / 1000.0);
        rwstream_close(index);
        right = right && p.bytes == body;
        requests = server.requests_answered();
        server.stop();
      }
      std::printf("parts: %zu B in %lld KiB parts: %.0f ms (median of %d, min %.0f max %.0f), %d requests, %s; load %s\n",
                  size, part / 1024, median(ms), rounds, *std::min_element(ms.begin(), ms.end()),
                  *std::max_element(ms.begin(), ms.end()), requests, right ? "right" : "WRONG BYTES",
                  bench::loadNow().c_str());
      if (part == 64 * 1024) {
        small_ms = median(ms);
      } else {
        std::printf("parts: %zu B, 64 KiB parts / 1 MiB parts: %.1f (bound: 3, or 1 s for the small parts)\n", size,
                    small_ms / std::max(median(ms), 1.0));
      }
    }
  }
}

void resets() {
  const std::string body = random_bytes(6300000, 62);
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    long long start = 0, end = -1;
    if (!r.range(start, end)) start = 0;
    const long long size = static_cast<long long>(body.size());
    if (end < 0 || end >= size) end = size - 1;
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
           "/" + std::to_string(size) + "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n");
    c.send(body.data() + start, static_cast<size_t>(std::min(1500LL, end - start + 1)));
    c.reset_after();
  });
  if (!server.start()) return;
  const int index = rwstream_open(address_of(server.url("/v/fileid/resets/v.bin"), 33).c_str());
  if (index < 0) return;
  const int64_t t0 = platform::now_ms();
  std::atomic<bool> stop{false};
  Play p;
  std::thread reader([&] { p = play(index, t0 + 600000, &stop); });
  platform::sleep_ms(4000);
  stop = true;
  reader.join();
  rwstream_close(index);
  const int seen = server.requests_seen();
  server.stop();
  std::printf("resets after 1,500 B: %d requests in %lld ms (%.1f a second), %zu bytes read, play %s; load %s\n", seen,
              static_cast<long long>(p.ended_ms - t0), seen * 1000.0 / static_cast<double>(p.ended_ms - t0),
              p.bytes.size(), p.result == kRwsReadTimeout ? "waiting" : streamcache::tag_text(p.result).c_str(),
              bench::loadNow().c_str());
}

void empty_parts() {
  const std::string body = random_bytes(1500000, 63);
  constexpr long long kFirst = 262144;
  for (int times : {4, 1 << 30}) {
    std::atomic<int> served{0};
    std::atomic<long long> first_empty_ms{0};
    std::mutex mutex;
    std::vector<long long> empty_ms;
    testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
      long long start = 0, end = -1;
      if (!r.range(start, end)) start = 0;
      const long long size = static_cast<long long>(body.size());
      if (end < 0 || end >= size) end = size - 1;
      const int n = served++;
      if (n == 0) end = std::min(end, start + kFirst - 1);
      c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
             std::to_string(end) + "/" + std::to_string(size) + "\r\nContent-Length: " +
             std::to_string(end - start + 1) + "\r\n\r\n");
      c.close_after();
      if (n >= 1 && n <= times) {
        std::lock_guard<std::mutex> lock(mutex);
        if (empty_ms.empty()) first_empty_ms = platform::now_ms();
        empty_ms.push_back(platform::now_ms());
        return;
      }
      c.send(body.data() + start, static_cast<size_t>(end - start + 1));
    });
    if (!server.start()) return;
    const int index =
        rwstream_open(address_of(server.url("/v/fileid/empty" + std::to_string(times) + "/v.bin"), 34).c_str());
    if (index < 0) return;
    Play p = play(index, platform::now_ms() + 120000);
    rwstream_close(index);
    server.stop();
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("empty parts %s: %s, %zu bytes read, ended %lld ms after the first empty answer, %zu empty answers, "
                "%d requests in all, most in one second %d; load %s\n",
                times == 4 ? "four times" : "for ever",
                p.result == 0 ? (p.bytes == body ? "the whole file, right" : "WRONG BYTES")
                              : streamcache::tag_text(p.result).c_str(),
                p.bytes.size(), static_cast<long long>(p.ended_ms - first_empty_ms.load()), empty_ms.size(),
                served.load(), testsupport::busiest_second(empty_ms), bench::loadNow().c_str());
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_stream_faults [DROP_S] [ROUNDS]\n"
    "The stream cache against servers that are not ideal, read through rwstream_read: answers in\n"
    "parts, answers reset mid-body, parts answered empty, and a server refusing connections for a\n"
    "while (connection attempts counted from a raw socket, which needs CAP_NET_RAW).\n"
    "options:\n"
    "  DROP_S   seconds the server refuses connections (14)\n"
    "  ROUNDS   rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int drop_s = argc > 1 ? std::atoi(argv[1]) : 14;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (rwstream_init("", 32, 32) != 0) return 1;
  parts(rounds);
  resets();
  empty_parts();
  drop(drop_s);
  std::fflush(stdout);
  std::_Exit(0);
}
