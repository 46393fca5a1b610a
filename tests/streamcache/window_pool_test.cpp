// Memory windows and the block pool against real downloads: nginx or our fault server on loopback,
// the real thread pool and download tasks, and a storage that keeps blocks in memory.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cache_test_util.h"
#include "platform/clock.h"
#include "streamcache/error_tags.h"
#include "streamcache/memory_block.h"
#include "streamcache/memory_pool.h"
#include "streamcache/thread_pool.h"
#include "support/fault_server.h"
#include "support/http_faults.h"
#include "support/nginx_server.h"

namespace streamcache {
namespace {
namespace window_pool_test {

using cachetest::file_bytes;
using cachetest::wait_until;

constexpr int64_t kMB = 1048576;

// A pool wired to a real thread pool, with the test's storage and listener.
struct PoolRig {
  explicit PoolRig(int64_t memory_bytes) {
    EXPECT_TRUE(threads.start());
    EXPECT_TRUE(pool.init(memory_bytes, &storage, &threads, &listener));
  }
  ~PoolRig() {
    pool.clear();
    // Tasks told to stop still report their last speed sample to the listener.
    EXPECT_TRUE(wait_until([&] { return threads.busy_count() == 0; }, 20000));
  }
  int open(int stream_index, const std::string& url, int64_t& size) {
    return pool.open(stream_index, "key" + std::to_string(stream_index), url, size,
                     shared_obj_t<http_auth_state_t>(new http_auth_state_t));
  }
  // Reads `length` bytes at the window's read position, waiting for data up to 30 s.
  std::string read(int window, int64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    int64_t got = 0;
    const int64_t deadline = platform::now_ms() + 30000;
    while (got < length && platform::now_ms() < deadline) {
      const int n = pool.read(window, reinterpret_cast<uint8_t*>(out.data()) + got, static_cast<int>(length - got));
      if (n > 0) {
        got += n;
      } else {
        pool.window(window)->wait_for_data(10);
      }
    }
    out.resize(static_cast<size_t>(got));
    return out;
  }

  cachetest::memory_storage_t storage;
  cachetest::recording_listener_t listener;
  thread_pool_t threads{8};
  mb_pool_t pool;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    big_path_ = cachetest::random_file("cache-random-50m.bin", 50 * kMB);
    small_path_ = cachetest::random_file("cache-random-300000.bin", 300000);
    nginx_ = std::make_unique<testsupport::NginxServer>("127.0.0.2");
    nginx_->add_file("fileid/big/data.bin", big_path_);
    nginx_->add_file("fileid/small/data.bin", small_path_);
    nginx_->add_file("slow/fileid/big/data.bin", big_path_);
    nginx_->add_server_config("location /slow/ { limit_rate 256k; }");
    ASSERT_TRUE(nginx_->start());
    big_ = file_bytes(big_path_);
    small_ = file_bytes(small_path_);
  }
  static void TearDownTestSuite() { nginx_.reset(); }

  static std::string big_url() { return nginx_->url("/fileid/big/data.bin"); }
  static std::string slow_url() { return nginx_->url("/slow/fileid/big/data.bin"); }

  static inline std::unique_ptr<testsupport::NginxServer> nginx_;
  static inline std::string big_path_, small_path_, big_, small_;
};

TEST_F(WindowTest, WindowSizeAndSlideFollowThePoolSize) {
  struct Case {
    int64_t memory;
    int start_blocks;  // floor(P x 11 / 32)
    int near_end;      // floor(P / 8)
    int slide;         // floor(P x 5 / 32)
  };
  const Case cases[] = {{16 * kMB, 22, 8, 10}, {64 * kMB, 88, 32, 40}};
  for (const auto& c : cases) {
    PoolRig rig(c.memory);
    int64_t size = -1;
    const int w = rig.open(0, big_url(), size);
    ASSERT_GE(w, 0);
    EXPECT_EQ(size, static_cast<int64_t>(big_.size()));
    mb_queue_imp_t* window = rig.pool.window(w);
    EXPECT_EQ(window->block_count(), c.start_blocks) << c.memory;
    // Reading up to the block where fewer than near_end blocks remain ahead makes it slide once.
    const int64_t before_slide = static_cast<int64_t>(c.start_blocks - c.near_end) * kBlockSize;
    EXPECT_TRUE(rig.read(w, before_slide) == big_.substr(0, before_slide));
    EXPECT_EQ(window->first_block(), 0);
    EXPECT_TRUE(rig.read(w, kBlockSize) == big_.substr(before_slide, kBlockSize));
    EXPECT_EQ(window->first_block(), c.slide) << c.memory;
    EXPECT_EQ(window->block_count(), c.start_blocks) << c.memory;
    rig.pool.close(w);
    EXPECT_TRUE(window->idle());
    EXPECT_EQ(rig.pool.free_blocks(), rig.pool.blocks_created());
  }
}

TEST_F(WindowTest, ShortStreamGetsTwoBlocksAndItsLastBlockIsSavedAtTheEnd) {
  for (int64_t memory : {16 * kMB, 64 * kMB}) {
    PoolRig rig(memory);
    int64_t size = -1;
    const int w = rig.open(3, nginx_->url("/fileid/small/data.bin"), size);
    ASSERT_GE(w, 0);
    EXPECT_EQ(size, 300000);
    EXPECT_EQ(rig.pool.window(w)->block_count(), 2);
    EXPECT_TRUE(rig.read(w, 300000) == small_);
    ASSERT_TRUE(wait_until([&] { return rig.storage.saved(3).size() == 2; }, 10000));
    // 300,000 bytes end in piece 36 of block 1: 37 bits, stored because the stream ended.
    const std::vector<std::pair<int, int>> want = {{0, 256}, {1, 37}};
    EXPECT_EQ(rig.storage.saved(3), want);
  }
}

TEST_F(WindowTest, StreamWhollyInStorageOpensAndReadsWithoutNetwork) {
  PoolRig rig(16 * kMB);
  for (int b = 0; b * kBlockSize < static_cast<int64_t>(small_.size()); ++b) rig.storage.preload(5, b, small_);
  // Nothing listens there: any download attempt would fail.
  const std::string url = "http://127.0.0.2:" + std::to_string(testsupport::pick_free_port("127.0.0.2")) + "/x";
  int64_t size = static_cast<int64_t>(small_.size());
  const int w = rig.open(5, url, size);
  ASSERT_GE(w, 0);
  EXPECT_FALSE(rig.pool.window(w)->task_running());
  EXPECT_TRUE(rig.read(w, size) == small_);
  EXPECT_EQ(rig.listener.received(), 0);
  EXPECT_EQ(rig.storage.saves(), 0);
}

// One read step takes every present piece it needs up to the end of its block, never more than
// asked and never past the size, whatever length the caller names.
TEST_F(WindowTest, ReadStepTakesThePresentRunUpToItsBlockEnd) {
  PoolRig rig(16 * kMB);
  ASSERT_GT(static_cast<int64_t>(small_.size()), kBlockSize);
  for (int b = 0; b * kBlockSize < static_cast<int64_t>(small_.size()); ++b) rig.storage.preload(6, b, small_);
  const std::string url = "http://127.0.0.2:" + std::to_string(testsupport::pick_free_port("127.0.0.2")) + "/x";
  int64_t size = static_cast<int64_t>(small_.size());
  const int w = rig.open(6, url, size);
  ASSERT_GE(w, 0);
  std::string buffer(static_cast<size_t>(kBlockSize), '\0');
  auto* out = reinterpret_cast<uint8_t*>(buffer.data());
  struct Step { int length; int64_t want; };
  const Step steps[] = {{100, 100}, {INT_MAX, kBlockSize - 100}, {INT_MAX, size - kBlockSize}, {INT_MAX, 0}};
  int64_t at = 0;
  for (const auto& step : steps) {
    const int n = rig.pool.read(w, out, step.length);
    ASSERT_EQ(n, step.want) << "at " << at;
    EXPECT_TRUE(buffer.compare(0, static_cast<size_t>(n), small_, static_cast<size_t>(at), static_cast<size_t>(n)) == 0) << "at " << at;
    at += n;
  }
}

TEST_F(WindowTest, DamagedStoredBlockIsTheOnlyOneDownloaded) {
  PoolRig rig(16 * kMB);
  // Every block the window will hold is stored, so nothing else is fetched ahead of the reader.
  const int blocks = 12;
  const std::string content = big_.substr(0, blocks * kBlockSize);
  for (int b = 0; b < 40; ++b) rig.storage.preload(6, b, big_);
  rig.storage.damage(6, 4);
  int64_t size = static_cast<int64_t>(big_.size());
  rig.storage.set_expected(big_);
  const int w = rig.open(6, big_url(), size);
  ASSERT_GE(w, 0);
  EXPECT_TRUE(rig.read(w, content.size()) == content);
  ASSERT_TRUE(wait_until([&] { return !rig.storage.saved(6).empty(); }, 10000));
  const std::vector<std::pair<int, int>> want = {{4, 256}};
  EXPECT_EQ(rig.storage.saved(6), want);
  EXPECT_EQ(rig.storage.bad_saves(), 0);
  // One block over the wire, plus the request and response headers.
  EXPECT_GE(rig.listener.received(), kBlockSize);
  EXPECT_LT(rig.listener.received(), 2 * kBlockSize);
}

TEST_F(WindowTest, SeekInsidePresentDataKeepsTheDownloadAndSeekIntoAGapRestartsAtItsPiece) {
  PoolRig rig(16 * kMB);
  int64_t size = -1;
  const int w = rig.open(7, slow_url(), size);
  ASSERT_GE(w, 0);
  mb_queue_imp_t* window = rig.pool.window(w);
  EXPECT_TRUE(rig.read(w, 70000) == big_.substr(0, 70000));
  ASSERT_TRUE(window->task_running());
  const int64_t stamp = window->stamp();

  EXPECT_EQ(rig.pool.seek(w, 1000), 1000);
  EXPECT_EQ(window->stamp(), stamp);
  EXPECT_TRUE(window->task_running());
  EXPECT_TRUE(rig.read(w, 5000) == big_.substr(1000, 5000));

  // 3 MB ahead lies inside the window but has not arrived at 256 KiB/s.
  const int64_t gap = 3 * kMB + 12345;
  EXPECT_EQ(rig.pool.seek(w, gap), gap);
  EXPECT_NE(window->stamp(), stamp);
  EXPECT_EQ(window->first_block(), gap / kBlockSize);
  EXPECT_TRUE(rig.read(w, 4000) == big_.substr(gap, 4000));
  EXPECT_GE(window->write_position(), gap / kPieceSize * kPieceSize);
}

TEST_F(WindowTest, SeekToExactlyTheWindowEndRestartsTheWindowThere) {
  PoolRig rig(16 * kMB);
  int64_t size = -1;
  const int w = rig.open(8, big_url(), size);
  ASSERT_GE(w, 0);
  mb_queue_imp_t* window = rig.pool.window(w);
  // Let the first task fill the whole window (22 blocks) before seeking.
  ASSERT_TRUE(wait_until([&] { return !window->task_running(); }, 30000));
  const int64_t end = window->window_end();
  ASSERT_EQ(end, 22 * kBlockSize);
  EXPECT_EQ(rig.pool.seek(w, end), end);
  EXPECT_EQ(window->first_block(), 22);
  EXPECT_TRUE(rig.read(w, 3000) == big_.substr(end, 3000));
}

TEST_F(WindowTest, ReadAtAMissingPieceStartsADownloadFromThatPiece) {
  const std::string body = small_;
  std::atomic<int> answered{0};
  std::atomic<bool> release{false};
  testsupport::FaultServer server(
      [&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
        // The first request fails; the range of a stream of known size is not retried by its task.
        if (answered++ == 0) {
          c.send(testsupport::FaultServer::response(503, "Busy", "", {{"Connection", "close"}}));
        } else {
          // Held back until the reader has seen that the missing block is not there yet.
          for (int i = 0; i < 2000 && !release.load(); ++i) c.stall(5);
          testsupport::range_serving_handler(body)(c, r);
        }
        c.close_after();
      },
      "127.0.0.2");
  ASSERT_TRUE(server.start());
  PoolRig rig(16 * kMB);
  rig.storage.preload(9, 0, body);  // block 0 stored, block 1 missing
  int64_t size = static_cast<int64_t>(body.size());
  const int w = rig.open(9, server.url("/fileid/s/data.bin"), size);
  ASSERT_GE(w, 0);
  mb_queue_imp_t* window = rig.pool.window(w);
  ASSERT_TRUE(wait_until([&] { return !window->task_running(); }, 10000));
  EXPECT_EQ(server.requests_seen(), 1);
  EXPECT_TRUE(rig.read(w, kBlockSize) == body.substr(0, kBlockSize));
  // At the boundary of the missing block the step copies nothing; with no task left running, the
  // read steps have started one for the range from that piece to the window's end.
  uint8_t byte = 0;
  EXPECT_EQ(rig.pool.read(w, &byte, 1), 0);
  EXPECT_TRUE(window->task_running());
  release = true;
  ASSERT_TRUE(server.wait_requests(2, 10000));
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=262144-299999");
  EXPECT_TRUE(rig.read(w, size - kBlockSize) == body.substr(kBlockSize));
}

TEST_F(WindowTest, WindowThatGetsNoBlockFailsAndBecomesIdleAgain) {
  PoolRig rig(16 * kMB);
  rig.pool.set_block_limit(64);
  int64_t size = -1;
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {  // 22 + 22 + 20 blocks: the pool is dry
    size = -1;
    open.push_back(rig.open(10 + i, big_url(), size));
    ASSERT_GE(open.back(), 0);
  }
  size = -1;
  EXPECT_EQ(rig.open(13, big_url(), size), kGOOM);
  int busy = 0;
  for (int i = 0; i < rig.pool.window_count(); ++i) busy += !rig.pool.window(i)->idle();
  EXPECT_EQ(busy, 3);
  rig.pool.close(open[0]);
  size = -1;
  const int w = rig.open(13, big_url(), size);
  ASSERT_GE(w, 0);
  EXPECT_TRUE(rig.read(w, 10000) == big_.substr(0, 10000));
}

// The pool holds no more than the configured memory: five streams of a 64 MB cache (256 blocks)
// each start with a share of what is free, stay within the 256 blocks and read their own bytes;
// eight all get blocks; closing them gives every block back.
TEST_F(WindowTest, StreamsShareTheConfiguredBlocksWithoutGrowingThePool) {
  struct Case {
    int streams;
    std::vector<int> start_blocks;
  };
  const Case cases[] = {
      {5, {88, 56, 37, 25, 16}},
      {8, {88, 56, 37, 25, 16, 11, 7, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams);
    PoolRig rig(64 * kMB);
    ASSERT_EQ(rig.pool.initial_blocks(), 256);
    std::vector<int> open;
    for (int i = 0; i < c.streams; ++i) {
      int64_t size = -1;
      open.push_back(rig.open(20 + i, big_url(), size));
      ASSERT_GE(open.back(), 0);
      EXPECT_EQ(rig.pool.window(open.back())->block_count(), c.start_blocks[static_cast<size_t>(i)]) << i;
    }
    EXPECT_LE(rig.pool.blocks_created(), 256);
    // Each reads past its own window's end, so every window slides within its blocks.
    const int64_t length = 40 * kBlockSize + 12345;
    for (int w : open) EXPECT_TRUE(rig.read(w, length) == big_.substr(0, length)) << w;
    EXPECT_LE(rig.pool.blocks_created(), 256);
    for (int w : open) rig.pool.close(w);
    EXPECT_EQ(rig.pool.free_blocks(), rig.pool.blocks_created());
  }
}

// A play list's entries, each a short stream opened after the last closed: a window takes its
// planned run of blocks before it learns the size and gives back those past the end unwritten.
// The next window reuses the blocks written before, and those given back unwritten stay the
// kernel's zero page: the pool's memory stays what the data needs.
TEST_F(WindowTest, StreamsOneAfterAnotherTouchNoMoreBlocksThanTheirData) {
  PoolRig rig(64 * kMB);
  ASSERT_EQ(rig.pool.resident_block_bytes(), 0) << "a fresh pool holds no memory";
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    int64_t size = -1;
    const int w = rig.open(40 + i, nginx_->url("/fileid/small/data.bin"), size);
    ASSERT_GE(w, 0);
    EXPECT_EQ(size, 300000);
    EXPECT_EQ(rig.pool.window(w)->block_count(), 2);
    EXPECT_TRUE(rig.read(w, 300000) == small_);
    rig.pool.close(w);
    EXPECT_EQ(rig.pool.free_blocks(), rig.pool.blocks_created());
    // The two blocks the data fills (300,000 bytes: 2 x 4 KiB pages short of two blocks); the
    // 86 blocks given back unwritten cost nothing, where marking them used cost a page each.
    const int64_t resident = rig.pool.resident_block_bytes();
    EXPECT_LE(resident, 2 * static_cast<int64_t>(sizeof(memory_block_t)) + 2 * 4096);
    EXPECT_GE(resident, 300000);
  }
}

TEST_F(WindowTest, BlockSavedWhileTheReaderSlidesItKeepsItsOwnBytes) {
  PoolRig rig(16 * kMB);
  const int blocks = 60;
  for (int b = 0; b < blocks; ++b) rig.storage.preload(11, b, big_);
  // Block 5 must come over the network; its save is slow, and the reader races on through the
  // stored blocks behind it, far enough to recycle block 5's memory.
  rig.storage.damage(11, 5);
  rig.storage.set_expected(big_);
  rig.storage.set_save_delay_ms(300);
  int64_t size = static_cast<int64_t>(big_.size());
  const int w = rig.open(11, big_url(), size);
  ASSERT_GE(w, 0);
  const int64_t length = static_cast<int64_t>(blocks) * kBlockSize;
  EXPECT_TRUE(rig.read(w, length) == big_.substr(0, length));
  ASSERT_TRUE(wait_until([&] { return rig.storage.saves() >= 1; }, 10000));
  EXPECT_GE(rig.pool.window(w)->first_block(), 6);
  // Stored whole and with its own bytes, not with whatever the recycled memory held later. Blocks
  // past the ones read may be fetched ahead (and saved) by then, as the window slides on.
  std::vector<std::pair<int, int>> saved_read_blocks;
  for (const auto& s : rig.storage.saved(11)) {
    if (s.first < blocks) saved_read_blocks.push_back(s);
  }
  const std::vector<std::pair<int, int>> want = {{5, 256}};
  EXPECT_EQ(saved_read_blocks, want);
  EXPECT_EQ(rig.storage.bad_saves(), 0);
}

// A batch of pieces is published with one store per map byte; the marks must cover exactly the
// batch, whatever bytes it starts and ends in, and leave the bits around it as they were.
TEST(MemoryBlock, MarkingARunOfPiecesSetsExactlyItsBits) {
  struct Case { int first; int count; };
  const Case cases[] = {{0, 1}, {7, 1}, {0, 8}, {3, 5}, {5, 6}, {6, 19}, {8, 64}, {1, 254}, {0, 256}, {255, 1}};
  auto block = std::make_unique<memory_block_t>();
  for (const auto& c : cases) {
    block->clear_map();
    if (c.first > 0) block->set_pieces(0, 1);  // an earlier mark in the same byte survives
    block->set_pieces(c.first, c.count);
    for (int piece = 0; piece < kPiecesPerBlock; ++piece) {
      const bool want = (piece >= c.first && piece < c.first + c.count) || (c.first > 0 && piece == 0);
      EXPECT_EQ(block->has_piece(piece), want) << "run " << c.first << "+" << c.count << ", piece " << piece;
    }
    EXPECT_EQ(block->all_present(), c.count == kPiecesPerBlock);
  }
}

}  // namespace window_pool_test
}  // namespace
}  // namespace streamcache
