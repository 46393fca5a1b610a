// A media server that lies in its answers, or replaces its file between two range requests: each
// play (a process of its own, through the rwstream function interface, with a disk cache) serves
// only bytes of one version of the file, or fails with its reason; it never draws more than a few
// requests a second once the lies begin, and it ends. The play after it, with the server gone,
// replays from the disk cache nothing but bytes of one version either.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_play.h"
#include "streamcache/error_tags.h"
#include "streamcache/http_client.h"
#include "streamcache/rwstream.h"
#include "support/http_faults.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace streamcache;
using testsupport::LyingRangeServer;
using Lie = testsupport::LyingRangeServer::Lie;

namespace {
namespace disk_lying_server_test {

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Two blocks, the second one partly filled; the honest first answer brings the first block.
constexpr size_t kFileSize = 400000;
constexpr long long kHonestPart = 262144;
// After the first lying answer, no second of the play may see more requests than this.
constexpr int kMaxRequestsPerSecond = 5;
// The open time-out of the lying plays, which also bounds how long reads that bring nothing go on.
constexpr int kOpenTimeoutMs = 3000;
// Generous: the slowest case needs a few seconds.
constexpr int64_t kPlayBoundUs = 60'000'000;

// Most requests that arrived within any one second from the `from`-th on.
int busiest_second(const std::vector<long long>& times, size_t from) {
  int most = 0;
  for (size_t i = from; i < times.size(); ++i) {
    int n = 0;
    for (size_t j = i; j < times.size() && times[j] - times[i] < 1000; ++j) ++n;
    most = std::max(most, n);
  }
  return most;
}

class LyingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testsupport::make_scratch_dir("lying"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Whether `p` read a beginning of `old_` or of `new_` (the probe reads from 0 on).
  bool one_version(const disktest::Play& p) const {
    if (p.bytes < 0 || p.bytes > static_cast<int64_t>(kFileSize)) return false;
    if (p.bytes == 0) return true;  // the probe prints no digest then
    for (const std::string* v : {&old_, &new_}) {
      if (p.sha == testsupport::sha256_hex(v->data(), static_cast<size_t>(p.bytes))) return true;
    }
    return false;
  }

  std::string root_;
  const std::string old_ = random_bytes(kFileSize, 53);
  const std::string new_ = random_bytes(kFileSize, 54);
};

TEST_F(LyingServerTest, EveryPlayServesAndStoresOneVersionOrFailsWithItsReasonAndEnds) {
  struct Case {
    const char* name;
    Lie lie;
    int honest_requests;
    int want_result;  // 0: the whole old file is read
    int want_last_error;
  };
  const Case cases[] = {
      {"changed, If-Range ignored", Lie::kNewVersionIgnoringIfRange, 1, kRwsResourceChanged, kHCHG},
      {"changed, If-Range honoured", Lie::kNewVersionHonouringIfRange, 1, kRwsResourceChanged, kHCHG},
      {"changed, only the date tells", Lie::kNewDateOnly, 1, kRwsResourceChanged, kHCHG},
      {"Content-Range ends early, junk behind", Lie::kPartEndsEarlyWithJunk, 1, 0, 0},
      {"body longer than Content-Length", Lie::kLengthShortWithJunk, 1, 0, 0},
      {"Content-Range starts 4 KiB later", Lie::kStartsLater, 1, kHRNG, kHRNG},
      {"Content-Range starts 4 KiB earlier", Lie::kStartsEarlier, 1, kHRNG, kHRNG},
      {"half the body, then closed", Lie::kHalfBodyThenClose, 1, 0, 0},
      {"redirect loop at the open", Lie::kRedirectLoop, 0, kRwsNoSize, kHORD},
      {"redirect loop later", Lie::kRedirectLoop, 1, kHORD, kHORD},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LyingRangeServer server(old_, new_, c.lie, c.honest_requests, kHonestPart);
    ASSERT_TRUE(server.start());
    const std::string key = "Ly" + std::to_string(n);
    const std::string url = server.url("/media/fileid/" + key + "/a.bin");
    const std::string home = root_ + "/home" + std::to_string(n++);

    disktest::Play first = disktest::play(home, url, 120000, kOpenTimeoutMs);
    EXPECT_TRUE(one_version(first)) << first.line;
    EXPECT_LT(first.total_us, kPlayBoundUs) << first.line;
    if (c.want_result == 0) {
      EXPECT_TRUE(first.ok) << first.line;
      EXPECT_EQ(first.bytes, static_cast<int64_t>(kFileSize)) << first.line;
      EXPECT_EQ(first.sha, testsupport::sha256_hex(old_.data(), old_.size()));
    } else {
      EXPECT_FALSE(first.ok) << first.line;
      EXPECT_EQ(first.result, c.want_result) << tag_text(first.result) << ": " << first.line;
    }
    EXPECT_EQ(first.last_error, c.want_last_error) << tag_text(first.last_error) << ": " << first.line;

    const auto times = server.request_times_ms();
    const size_t first_lie = static_cast<size_t>(c.honest_requests);
    std::printf("[   INFO   ] %s: %zu requests, %lld ms, %lld bytes, result %s, last error %s\n", c.name,
                times.size(), static_cast<long long>(first.total_us / 1000), static_cast<long long>(first.bytes),
                tag_text(first.result).c_str(), tag_text(first.last_error).c_str());
    ASSERT_GT(times.size(), first_lie);
    if (c.lie == Lie::kRedirectLoop) {
      // One attempt: the redirects it may follow and the one that ends it.
      EXPECT_LE(times.size(), first_lie + http_client_t::kMaxRedirects + 1);
    } else if (c.lie == Lie::kPartEndsEarlyWithJunk || c.lie == Lie::kLengthShortWithJunk) {
      // Answers that end where they say are parts, whatever follows them on the connection (it is
      // never read): each is followed at once, and there are as many as the rest of the file needs.
      const size_t parts = static_cast<size_t>((static_cast<long long>(kFileSize) - kHonestPart +
                                                LyingRangeServer::kJunkDeclared - 1) / LyingRangeServer::kJunkDeclared);
      EXPECT_LE(times.size(), first_lie + parts);
    } else {
      EXPECT_LE(busiest_second(times, first_lie), kMaxRequestsPerSecond) << times.size() << " requests";
    }

    // With the server gone, the disk cache replays nothing but the old file's bytes (a play whose
    // entry holds a part only waits for the server's return: a few seconds of that are enough).
    server.stop();
    disktest::Play replay = disktest::play(home, url, c.want_result == 0 ? 20000 : 3000, 1500);
    EXPECT_TRUE(one_version(replay)) << replay.line;
    if (c.want_result == 0) {
      EXPECT_TRUE(replay.ok) << replay.line;
      EXPECT_EQ(replay.sha, testsupport::sha256_hex(old_.data(), old_.size())) << replay.line;
      EXPECT_EQ(replay.received_kb, 0) << replay.line;
    }
    if (c.want_result == kRwsResourceChanged) {
      // The entry was dropped: nothing of either version is left to replay.
      EXPECT_EQ(replay.bytes, 0) << replay.line;
    }
  }
}

// An entry stored before validators were kept (its "info" holds the size alone), or one whose
// validators cannot be read, is still played from disk with the server gone.
TEST_F(LyingServerTest, AnEntryStoredWithoutValidatorsIsStillReplayed) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> rewrite;
  };
  const Case cases[] = {
      {"size alone", [](std::string& info) { info.resize(8); }},
      {"validators cut short", [](std::string& info) { info.resize(info.size() - 3); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LyingRangeServer server(old_, new_, Lie::kNone, 0, kHonestPart);
    ASSERT_TRUE(server.start());
    const std::string key = "Old" + std::to_string(n);
    const std::string url = server.url("/media/fileid/" + key + "/a.bin");
    const std::string home = root_ + "/old" + std::to_string(n++);
    disktest::Play first = disktest::play(home, url);
    ASSERT_TRUE(first.ok) << first.line;

    const std::string info_path = home + "/" + key + "_MV/info";
    std::string info;
    {
      std::ifstream in(info_path, std::ios::binary);
      info.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(info.size(), 8u);
    c.rewrite(info);
    std::ofstream(info_path, std::ios::binary | std::ios::trunc).write(info.data(), static_cast<std::streamsize>(info.size()));

    server.stop();
    disktest::Play replay = disktest::play(home, url, 20000, 1500);
    EXPECT_TRUE(replay.ok) << replay.line;
    EXPECT_EQ(replay.sha, testsupport::sha256_hex(old_.data(), old_.size()));
    EXPECT_EQ(replay.received_kb, 0);
  }
}

}  // namespace disk_lying_server_test
}  // namespace
