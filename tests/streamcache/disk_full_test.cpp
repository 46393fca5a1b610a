// The disk cache on a disk that runs full: a small tmpfs mounted by the test where the machine lets
// it, else a file standing where a directory must go. Whatever fails, a store that reports success
// holds the block, and nothing is left handed out.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "streamcache/external_cache.h"
#include "disk_tmpfs.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace streamcache;

namespace {
namespace disk_full_test {

constexpr int64_t kMB = 1048576;
constexpr int64_t C = kChunkFileBytes;

std::vector<uint8_t> make_block(uint32_t seed) {
  std::vector<uint8_t> b(kChunkPayloadBytes, 0xff);
  std::mt19937 rng(seed);
  for (int64_t i = kChunkMapBytes; i < kChunkPayloadBytes; i += 4) {
    uint32_t v = rng();
    std::memcpy(&b[i], &v, 4);
  }
  return b;
}

struct Lookup {
  std::string key;
  std::string operator()(int) const { return key; }
};

// Writes until the file system refuses; the bytes written.
int64_t fill_up(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<uint8_t> buf(4096, 0x5a);
  int64_t total = 0;
  for (;;) {
    ssize_t w = ::write(fd, buf.data(), buf.size());
    if (w <= 0) break;
    total += w;
  }
  ::close(fd);
  return total;
}

// Stores `blocks` blocks and checks the contract: success means the block loads back as stored.
void store_and_check(ExternalCache& cache, int blocks, int* stored) {
  *stored = 0;
  for (int b = 0; b < blocks; ++b) {
    auto block = make_block(static_cast<uint32_t>(b) + 7);
    if (!cache.save_block_bytes(0, b, block.data())) continue;
    ++*stored;
    std::vector<uint8_t> loaded(kChunkPayloadBytes);
    ASSERT_TRUE(cache.load_block_bytes(0, b, loaded.data())) << b;
    EXPECT_EQ(loaded, block) << b;
  }
  EXPECT_EQ(cache.manager().count(kListHandedOut), 0);
}

TEST(DiskCacheFull, StoresKeepWorkingOnAFullDisk) {
  std::string root = testsupport::make_scratch_dir("diskfull");
  auto tmpfs = std::make_unique<disktest::SmallTmpfs>(root + "/mnt", 2 * kMB);
  if (!tmpfs->mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here (StoresFailCleanly... covers failing writes)";
  std::string home = root + "/mnt/home";

  ExternalCache cache(home, 32 * kMB, Lookup{"full"});
  ASSERT_TRUE(cache.init());
  ExternalCacheManager& m = cache.manager();
  ASSERT_TRUE(m.started());
  // Only the spares that fit were made; the one that hit the end of the disk was removed again.
  int spares = m.count(kListSpare);
  EXPECT_GT(spares, 2);
  EXPECT_LT(spares, 8);
  EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(home + "/NA"), {})), spares);
  EXPECT_EQ(m.used_bytes(), spares * C);
  ASSERT_TRUE(cache.open_stream(0, 1));
  ASSERT_TRUE(cache.set_size(0, 40 * kChunkDataBytes));

  // Another writer takes every byte that is left.
  int64_t filler = fill_up(root + "/mnt/filler");
  EXPECT_GT(filler, 0);

  // The pool's chunk files were claimed in advance, so blocks are still stored (recycling the
  // oldest once the spares are used up), and every stored block loads back intact.
  int stored = 0;
  store_and_check(cache, 12, &stored);
  EXPECT_EQ(stored, 12);
  EXPECT_EQ(m.used_bytes(), spares * C);
  int64_t size = 0;
  ASSERT_TRUE(cache.get_size(0, size));
  EXPECT_EQ(size, 40 * kChunkDataBytes);
  // The newest blocks survive; the oldest were recycled.
  std::vector<uint8_t> loaded(kChunkPayloadBytes);
  EXPECT_TRUE(cache.load_block_bytes(0, 11, loaded.data()));
  EXPECT_FALSE(cache.load_block_bytes(0, 0, loaded.data()));

  // A new stream's directory and size may fail now; its stores then fail and say so.
  fs::remove(root + "/mnt/filler");
  fill_up(root + "/mnt/filler");
  ExternalCache second(home, 32 * kMB, Lookup{"late"});
  cache.release();
  ASSERT_TRUE(second.init());
  if (second.open_stream(0, 1)) {
    second.set_size(0, kChunkDataBytes);  // may fail: no page left for the file
    store_and_check(second, 3, &stored);
  }
  second.release();
  tmpfs.reset();
  fs::remove_all(root);
}

TEST(DiskCacheFull, StoresFailCleanlyWhereADirectoryIsAFile) {
  struct Case {
    const char* name;
    const char* file;  // relative to the home, made before the start
    bool want_pool;
    bool want_open;
  };
  const Case cases[] = {
      {"file as stream directory", "blocked_MV", true, false},
      {"file as spare directory", "NA", false, true},
  };
  std::string root = testsupport::make_scratch_dir("diskfile");
  int n = 0;
  for (const auto& c : cases) {
    std::string home = root + "/h" + std::to_string(n++);
    fs::create_directories(home);
    { std::ofstream(home + "/" + c.file) << "not a directory"; }
    ExternalCache cache(home, 32 * kMB, Lookup{"blocked"});
    ASSERT_TRUE(cache.init()) << c.name;
    EXPECT_EQ(cache.manager().started(), c.want_pool) << c.name;
    EXPECT_EQ(cache.open_stream(0, 1), c.want_open) << c.name;
    int stored = 0;
    store_and_check(cache, 3, &stored);
    EXPECT_EQ(stored, 0) << c.name;
    std::vector<uint8_t> loaded(kChunkPayloadBytes, 0xff);
    EXPECT_FALSE(cache.load_block_bytes(0, 0, loaded.data())) << c.name;
    EXPECT_EQ(loaded[0], 0) << c.name;  // nothing marked present
    int64_t size = 0;
    cache.set_size(0, 5);
    EXPECT_EQ(cache.get_size(0, size), c.want_open) << c.name;
    EXPECT_EQ(cache.copy_to("blocked", (root + "/out").c_str()), -1) << c.name;
  }
  fs::remove_all(root);
}

}  // namespace disk_full_test
}  // namespace
