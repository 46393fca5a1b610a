// How a stream asks again, through the function interface against servers of the test's own: an
// honest server that answers in small parts is asked for the next part at once; one that resets
// every answer after a few bytes is asked a few times a second, not in a storm; answers that asking
// again could only repeat end the read at once with their reason, an unusable answer does so only
// when it keeps coming with no byte between, and a busy server is asked again until it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_util.h"
#include "platform/clock.h"
#include "streamcache/cache_manager.h"
#include "streamcache/error_tags.h"
#include "streamcache/http_client.h"
#include "streamcache/memory_window.h"
#include "streamcache/rwstream.h"
#include "support/fault_server.h"
#include "support/network_drop.h"

namespace streamcache {
namespace {
namespace stream_retry_test {

using cachetest::rws_address;
using testsupport::FaultConnection;
using testsupport::FaultServer;
using testsupport::HttpRequest;

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct Read {
  std::string bytes;
  int result = 0;        // 0: read to the end, else the first answer that was not "no data yet"
  int64_t ended_ms = 0;  // platform::now_ms
};

// Reads to the end as the player's input does: "no data yet" is waited out, anything else ends it.
// `stop` (when given) ends it early with kRwsReadTimeout.
Read read_all(int index, int64_t bound_ms, const std::atomic<bool>* stop = nullptr) {
  Read r;
  std::vector<uint8_t> buffer(65536);
  const int64_t deadline = platform::now_ms() + bound_ms;
  for (;;) {
    if ((stop && stop->load()) || platform::now_ms() > deadline) {
      r.result = kRwsReadTimeout;
      break;
    }
    const int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      r.bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    } else if (n == kRwsEndOfStream) {
      break;
    } else if (n != kRwsReadTimeout) {
      r.result = n;
      break;
    }
  }
  r.ended_ms = platform::now_ms();
  return r;
}

// An honest 206 of [start, end] of `body`, header only.
std::string part_header(const std::string& body, long long start, long long end) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
         "/" + std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n";
}

// The asked range of `body`, its end bounded by the body and by `part` bytes.
void asked(const HttpRequest& r, const std::string& body, long long part, long long& start, long long& end) {
  start = 0;
  end = -1;
  if (!r.range(start, end)) start = 0;
  const long long last = static_cast<long long>(body.size()) - 1;
  if (end < 0 || end > last) end = last;
  end = std::min(end, start + part - 1);
}

class StreamRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rwstream_init("", 0, 32), 0); }
  void TearDown() override { cache_manager_t::destroy_instance(); }
};

// The next part after one that ended where it said is asked for at once: a 4 MB file in 64 KiB
// parts (62 requests) is not read at a few requests a second.
TEST_F(StreamRetryTest, HonestSmallPartsAreAskedForAtOnce) {
  const std::string body = random_bytes(4000000, 71);
  struct Case {
    long long part;
    int64_t ms = 0;
    int requests = 0;
  };
  Case cases[] = {{1024 * 1024}, {64 * 1024}};
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.part);
    testsupport::DroppingRangeServer server(body, c.part);
    ASSERT_TRUE(server.start());
    const int64_t t0 = platform::now_ms();
    const int index = rwstream_open(rws_address(server.url("/v/fileid/honest" + std::to_string(n++) + "/v.bin"), 41).c_str());
    ASSERT_GE(index, 0);
    const Read r = read_all(index, 120000);
    c.ms = r.ended_ms - t0;
    c.requests = server.requests_answered();
    rwstream_close(index);
    server.stop();
    EXPECT_EQ(r.result, 0) << tag_text(r.result);
    EXPECT_TRUE(r.bytes == body);
    const int parts = static_cast<int>((static_cast<long long>(body.size()) + c.part - 1) / c.part);
    EXPECT_GE(c.requests, parts);
    EXPECT_LE(c.requests, parts + 1);
    std::printf("[   INFO   ] %lld KiB parts: %lld ms, %d requests\n", c.part / 1024, static_cast<long long>(c.ms),
                c.requests);
  }
  // Paced at four requests a second, the 62 small parts would take 14.5 s at the least; asked for
  // at once they take a fraction of a second here, a few seconds on a slow or loaded machine. How
  // they compare with the large parts is bench_stream_faults' figure.
  EXPECT_LT(cases[1].ms, 10000);
}

// Servers that fail every request after an honest first part, each in its own way: one resets
// every answer after 1,500 bytes of its body (every request brings a piece, so no wait grows), one
// answers a part's header and closes before a byte of it, one resets every connection before a
// byte of an answer. Counted where they arrive, from the first failing answer on, the requests
// never number more than kRetriesPerSecond in any second, however late the machine runs the
// stream's threads; what was read is the file's.
TEST_F(StreamRetryTest, AFailingServerIsAskedAtMostThreeTimesInAnySecond) {
  const std::string body = random_bytes(2000000, 72);
  constexpr long long kFirst = 262144;
  enum class Fails { kResetAfterAPiece, kEmptyPart, kResetAtOnce };
  struct Case {
    const char* name;
    Fails how;
  };
  const Case cases[] = {
      {"every answer reset after 1,500 bytes", Fails::kResetAfterAPiece},
      {"a part's header and nothing, for ever", Fails::kEmptyPart},
      {"every connection reset before an answer", Fails::kResetAtOnce},
  };
  int player = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<long long> failing;  // arrival times of the requests that got a failing answer
    std::atomic<int> served{0};
    FaultServer server([&](FaultConnection& conn, const HttpRequest& r) {
      long long start = 0, end = -1;
      asked(r, body, static_cast<long long>(body.size()), start, end);
      if (served++ == 0) {
        end = std::min(end, start + kFirst - 1);
        conn.send(part_header(body, start, end));
        conn.send(body.data() + start, static_cast<size_t>(end - start + 1));
        conn.close_after();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        failing.push_back(platform::now_ms());
      }
      switch (c.how) {
        case Fails::kResetAfterAPiece:
          conn.send(part_header(body, start, end));
          conn.send(body.data() + start, static_cast<size_t>(std::min(1500LL, end - start + 1)));
          conn.reset_after();
          break;
        case Fails::kEmptyPart:
          conn.send(part_header(body, start, end));
          conn.close_after();
          break;
        case Fails::kResetAtOnce:
          conn.reset_after();
          break;
      }
    });
    ASSERT_TRUE(server.start());
    const int index =
        rwstream_open(rws_address(server.url("/v/fileid/failing" + std::to_string(player) + "/v.bin"), player).c_str());
    ASSERT_GE(index, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    Read r;
    std::thread reader([&] {
      r = read_all(index, 60000, &stop);
      ended = true;
    });
    // Ten failing requests, or the read ends (an answer that brings nothing ends it after 10 s).
    const int64_t bound = platform::now_ms() + 60000;
    while (!ended.load() && platform::now_ms() < bound) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failing.size() >= 10) break;
      }
      platform::sleep_ms(20);
    }
    stop = true;
    reader.join();
    rwstream_close(index);
    server.stop();
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("[   INFO   ] %s: %zu failing requests, busiest second %d, %zu bytes read, result %s\n", c.name,
                failing.size(), testsupport::busiest_second(failing), r.bytes.size(), tag_text(r.result).c_str());
    EXPECT_GE(failing.size(), 4u);
    EXPECT_TRUE(body.compare(0, r.bytes.size(), r.bytes) == 0);
    EXPECT_GE(r.bytes.size(), static_cast<size_t>(kFirst));
    EXPECT_LE(testsupport::busiest_second(failing), mb_queue_imp_t::kRetriesPerSecond) << failing.size();
    ++player;
  }
}

// After an honest first part, the server answers the next `times` requests in one way and then
// honestly again. Final answers end the read at once with their reason; an unusable answer (a proxy
// whose upstream is away a moment answers so) is asked again as a failing network is and ends the
// read only when it keeps coming for 10 s and 4 requests; busy servers and "come back later" are
// asked again until the whole file came.
TEST_F(StreamRetryTest, FinalAnswersEndTheReadAtOnceWithTheirReasonAndPassingOnesAreWaitedOut) {
  const std::string body = random_bytes(1000000, 73);
  constexpr long long kPart = 262144;
  struct Case {
    const char* name;
    std::string answer;  // the misbehaving answer's header ("" : see `nothing`)
    int times;           // how many requests get it
    int want;            // 0: the whole file is read
    bool unusable = false;  // `want` comes only after the answer kept coming
    int stall_ms = 0;       // the misbehaving answer's connection stays open this long before its close
  };
  const Case cases[] = {
      {"404", FaultServer::response(404, "Not Found", "gone"), 1000, kH404},
      {"410", FaultServer::response(410, "Gone", "gone"), 1000, kH4XX},
      {"403", FaultServer::response(403, "Forbidden", "no"), 1000, kH403},
      {"part declared, nothing sent", "", 1000, kHSHT, true},
      {"no HTTP", "SSH-2.0-OpenSSH_9.6\r\n\r\n", 1000, kHEIO, true},
      {"503 three times", FaultServer::response(503, "Service Unavailable", "busy"), 3, 0},
      {"429 twice", FaultServer::response(429, "Too Many Requests", "later", {{"Retry-After", "1"}}), 2, 0},
      {"408 once", FaultServer::response(408, "Request Timeout", "late"), 1, 0},
      {"part declared, nothing sent, once", "", 1, 0},
      {"part declared, nothing sent, four times", "", 4, 0},
      {"no HTTP four times", "SSH-2.0-OpenSSH_9.6\r\n\r\n", 4, 0},
      // A status the stream does not take ends the read, when it keeps coming, with a named tag.
      {"304 for ever", FaultServer::response(304, "Not Modified", ""), 1000, kHEIO, true},
      // Unusable answers that come slowly, three in more than 10 s, are not yet a server that keeps
      // answering so: the read goes on, and the whole file comes.
      {"part declared, nothing sent, slowly, three times", "", 3, 0, false, 5500},
  };
  int player = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    std::atomic<int> misbehaved{0};
    std::atomic<int64_t> first_misbehaved_ms{0};
    std::mutex mutex;
    std::vector<long long> misbehaved_ms;
    FaultServer server([&](FaultConnection& conn, const HttpRequest& r) {
      long long start = 0, end = -1;
      asked(r, body, kPart, start, end);
      if (served++ >= 1 && misbehaved.load() < c.times) {
        if (misbehaved++ == 0) first_misbehaved_ms = platform::now_ms();
        {
          std::lock_guard<std::mutex> lock(mutex);
          misbehaved_ms.push_back(platform::now_ms());
        }
        conn.send(c.answer.empty() ? part_header(body, start, end) : c.answer);
        if (c.stall_ms > 0) conn.stall(c.stall_ms);
        conn.close_after();
        return;
      }
      conn.send(part_header(body, start, end));
      conn.send(body.data() + start, static_cast<size_t>(end - start + 1));
    });
    ASSERT_TRUE(server.start());
    const int index = rwstream_open(rws_address(server.url("/v/fileid/answers" + std::to_string(player) + "/v.bin"), player).c_str());
    ASSERT_GE(index, 0);
    const Read r = read_all(index, 60000);
    rwstream_close(index);
    server.stop();
    if (c.want == 0) {
      EXPECT_EQ(r.result, 0) << tag_text(r.result);
      EXPECT_TRUE(r.bytes == body) << r.bytes.size();
    } else {
      EXPECT_EQ(r.result, c.want) << tag_text(r.result);
      EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, player), c.want);
      EXPECT_TRUE(body.compare(0, r.bytes.size(), r.bytes) == 0);
      if (c.unusable) {
        // Asked again at the pace of a failing network, never in a storm, and given up on once it
        // kept coming for 10 s and 4 requests (about 12 s on the stream's schedule; the bound
        // leaves a loaded machine room to wake its threads late).
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_GE(misbehaved.load(), 4);
        EXPECT_GE(r.ended_ms - first_misbehaved_ms.load(), 10000);
        EXPECT_LT(r.ended_ms - first_misbehaved_ms.load(), 30000);
        EXPECT_LE(testsupport::busiest_second(misbehaved_ms), mb_queue_imp_t::kRetriesPerSecond)
            << misbehaved_ms.size();
        std::printf("[   INFO   ] %s: ended %lld ms after the first, %d requests\n", c.name,
                    static_cast<long long>(r.ended_ms - first_misbehaved_ms.load()), misbehaved.load());
      } else {
        // A final answer ends the read with the first such request, without any time-out.
        EXPECT_EQ(misbehaved.load(), 1);
        EXPECT_LT(r.ended_ms - first_misbehaved_ms.load(), 3000);
      }
    }
    ++player;
  }
}

// A server whose answers bring a piece of what they declare and nothing, by turns, for longer
// than an unusable answer is borne alone (24 turns at the stream's pace of three requests a second):
// every byte clears the count, and the whole file comes.
TEST_F(StreamRetryTest, BytesBetweenUnusableAnswersKeepTheReadGoing) {
  const std::string body = random_bytes(1000000, 74);
  constexpr long long kFirst = 262144;
  constexpr long long kPiece = 32 * 1024;
  std::atomic<int> served{0};
  std::atomic<int64_t> first_empty_ms{0};
  FaultServer server([&](FaultConnection& conn, const HttpRequest& r) {
    long long start = 0, end = -1;
    asked(r, body, static_cast<long long>(body.size()), start, end);
    const int n = served++;
    if (n == 0) end = std::min(end, start + kFirst - 1);
    conn.send(part_header(body, start, end));
    conn.close_after();
    if (n == 0) {
      conn.send(body.data() + start, static_cast<size_t>(end - start + 1));
    } else if (n % 2 == 1) {
      if (n == 1) first_empty_ms = platform::now_ms();
    } else {
      conn.send(body.data() + start, static_cast<size_t>(std::min(kPiece, end - start + 1)));
    }
  });
  ASSERT_TRUE(server.start());
  const int index = rwstream_open(rws_address(server.url("/v/fileid/turns/v.bin"), 43).c_str());
  ASSERT_GE(index, 0);
  const Read r = read_all(index, 120000);
  rwstream_close(index);
  server.stop();
  std::printf("[   INFO   ] %d requests, %lld ms from the first empty answer\n", served.load(),
              static_cast<long long>(r.ended_ms - first_empty_ms.load()));
  EXPECT_EQ(r.result, 0) << tag_text(r.result);
  EXPECT_TRUE(r.bytes == body) << r.bytes.size();
}

}  // namespace stream_retry_test
}  // namespace
}  // namespace streamcache
