// Closing streams while their downloads are in flight, and readers of different streams at once,
// with nginx's limit_rate keeping downloads slow. Meant for the tsan and asan builds as much as for
// the default one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_util.h"
#include "platform/clock.h"
#include "streamcache/cache_manager.h"
#include "streamcache/rwstream.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace streamcache {
namespace {
namespace rwstream_concurrency_test {

using cachetest::rws_address;

constexpr int64_t kMB = 1048576;
// Larger than a window of the smallest memory setting, so the shared window slides while read.
constexpr int64_t kPatternSize = 9 * kMB;

// Where `piece` lies in the offset pattern: its offset, or -1 when it is no piece of the pattern.
int64_t pattern_offset(const std::string& piece) {
  if (piece.size() < 16) return -1;
  for (int64_t skew = 0; skew < 8; ++skew) {
    const int64_t word_at = (8 - skew) % 8;  // the first whole word, if the piece starts `skew` into one
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = value << 8 | static_cast<uint8_t>(piece[static_cast<size_t>(word_at + b)]);
    const int64_t at = static_cast<int64_t>(value) - word_at;
    if (at < 0 || at % 8 != skew || at + static_cast<int64_t>(piece.size()) > kPatternSize) continue;
    bool same = true;
    for (size_t i = 0; i < piece.size() && same; ++i) {
      const int64_t offset = at + static_cast<int64_t>(i);
      const int64_t word = offset / 8 * 8;
      same = static_cast<uint8_t>(piece[i]) == static_cast<uint8_t>((word >> (8 * (offset % 8))) & 0xff);
    }
    if (same) return at;
  }
  return -1;
}

class RwstreamConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = cachetest::random_file("cache-random-3m.bin", 3 * kMB);
    nginx_ = std::make_unique<testsupport::NginxServer>("127.0.0.3");
    for (int i = 0; i < 6; ++i) {
      nginx_->add_file("slow/fileid/f" + std::to_string(i) + "/data.bin", path_);
      nginx_->add_file("fast/fileid/f" + std::to_string(i) + "/data.bin", path_);
    }
    // Every 8-byte word holds its own offset (little-endian): any piece of it tells where it lies.
    std::string pattern(kPatternSize, '\0');
    for (int64_t at = 0; at < kPatternSize; at += 8) {
      for (int b = 0; b < 8; ++b) pattern[static_cast<size_t>(at + b)] = static_cast<char>((at >> (8 * b)) & 0xff);
    }
    nginx_->write_file("plain/fileid/pattern/data.bin", pattern);
    nginx_->add_server_config("location /slow/ { limit_rate 128k; }");
    nginx_->add_server_config("location /fast/ { limit_rate 4m; }");
    ASSERT_TRUE(nginx_->start());
    bytes_ = cachetest::file_bytes(path_);
  }
  static void TearDownTestSuite() { nginx_.reset(); }
  void TearDown() override { cache_manager_t::destroy_instance(); }

  static inline std::unique_ptr<testsupport::NginxServer> nginx_;
  static inline std::string path_, bytes_;
};

TEST_F(RwstreamConcurrencyTest, CloseWhileDownloadsAreInFlightLeavesEveryWindowIdle) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  cache_manager_t& manager = cache_manager_t::instance();
  for (int round = 0; round < 4; ++round) {
    std::vector<int> open;
    for (int i = 0; i < 6; ++i) {
      const int index = rwstream_open(
          rws_address(nginx_->url("/slow/fileid/f" + std::to_string(i) + "/data.bin"), i + 1).c_str());
      ASSERT_GE(index, 0);
      open.push_back(index);
    }
    // A little data, and a seek into the gap, so that both the first and a restarted task run.
    for (int index : open) {
      uint8_t buffer[2048];
      // A loaded machine may let the read wait out its time-out ('GSTO') before data arrives.
      int n = kRwsReadTimeout;
      const int64_t deadline = platform::now_ms() + 20000;
      while (n == kRwsReadTimeout && platform::now_ms() < deadline)
        n = rwstream_read(index, buffer, sizeof buffer);
      EXPECT_GT(n, 0);
      EXPECT_EQ(rwstream_seek(index, 2 * kMB + round, kRwsSeekSet), 2 * kMB + round);
    }
    for (int index : open) rwstream_close(index);
    EXPECT_EQ(manager.open_streams(), 0);
    mb_pool_t& pool = manager.pool();
    for (int w = 0; w < pool.window_count(); ++w) EXPECT_TRUE(pool.window(w)->idle()) << w;
    EXPECT_EQ(pool.free_blocks(), pool.blocks_created());
  }
  // The abandoned tasks notice within their poll interval and free their slots.
  EXPECT_TRUE(cachetest::wait_until([&] { return manager.threads()->busy_count() == 0; }, 20000));
}

TEST_F(RwstreamConcurrencyTest, ReadersOfDifferentStreamsEachGetTheirOwnBytes) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  constexpr int kReaders = 4;
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const int index = rwstream_open(
          rws_address(nginx_->url("/fast/fileid/f" + std::to_string(r) + "/data.bin"), 20 + r).c_str());
      if (index < 0) {
        ++failures;
        return;
      }
      std::string buffer(32768, '\0');
      const int64_t deadline = platform::now_ms() + 60000;
      // Each reader also seeks back once in the middle, re-reading from the window.
      bool sought = false;
      while (platform::now_ms() < deadline) {
        const int n = rwstream_read(index, reinterpret_cast<uint8_t*>(buffer.data()), 32768);
        if (n > 0) {
          got[r].append(buffer.data(), static_cast<size_t>(n));
          if (!sought && got[r].size() > kMB) {
            sought = true;
            const int64_t back = static_cast<int64_t>(got[r].size()) - 100000;
            if (rwstream_seek(index, back, kRwsSeekSet) != back) ++failures;
            got[r].resize(static_cast<size_t>(back));
          }
        } else if (n != kRwsReadTimeout) {
          break;
        }
      }
      rwstream_close(index);
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int r = 0; r < kReaders; ++r) EXPECT_TRUE(got[r] == bytes_) << "reader " << r << " got " << got[r].size();
}

TEST_F(RwstreamConcurrencyTest, TwoOpenersReadingAtOnceGetEachByteOfTheirSharedStreamOnce) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  // Two openers of one key and player share one stream and one read position; reading it from two
  // threads at once must hand out every byte exactly once, in pieces that are right where they lie.
  const std::string address = rws_address(nginx_->url("/plain/fileid/pattern/data.bin"), 40);
  const int index = rwstream_open(address.c_str());
  ASSERT_GE(index, 0);
  ASSERT_EQ(rwstream_open(address.c_str()), index);
  struct piece_t {
    int64_t at;
    int64_t length;
  };
  std::vector<piece_t> pieces[2];
  int unplaced[2] = {0, 0};
  int ends[2] = {0, 0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::string buffer(4096, '\0');
      const int64_t deadline = platform::now_ms() + 120000;
      while (platform::now_ms() < deadline) {
        const int n = rwstream_read(index, reinterpret_cast<uint8_t*>(buffer.data()), 4096);
        if (n > 0) {
          const int64_t at = pattern_offset(buffer.substr(0, static_cast<size_t>(n)));
          if (at < 0) {
            ++unplaced[r];
          } else {
            pieces[r].push_back({at, n});
          }
        } else if (n != kRwsReadTimeout) {
          ends[r] = n;
          break;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(unplaced[r], 0) << "reader " << r << " got bytes that are not where it read";
    EXPECT_EQ(ends[r], kRwsEndOfStream) << "reader " << r;
  }
  std::vector<piece_t> all = pieces[0];
  all.insert(all.end(), pieces[1].begin(), pieces[1].end());
  std::sort(all.begin(), all.end(), [](const piece_t& a, const piece_t& b) { return a.at < b.at; });
  int64_t covered = 0;
  int gaps_or_overlaps = 0;
  for (const auto& p : all) {
    if (p.at != covered) ++gaps_or_overlaps;
    covered = std::max(covered, p.at + p.length);
  }
  EXPECT_EQ(gaps_or_overlaps, 0) << "pieces missed or handed out twice";
  EXPECT_EQ(covered, kPatternSize);
  rwstream_close(index);
  EXPECT_EQ(cache_manager_t::instance().open_streams(), 1) << "the second opener still holds it";
  rwstream_close(index);
  EXPECT_EQ(cache_manager_t::instance().open_streams(), 0);
}

}  // namespace rwstream_concurrency_test
}  // namespace
}  // namespace streamcache
