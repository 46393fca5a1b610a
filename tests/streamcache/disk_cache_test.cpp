// The disk cache on scratch homes: chunk files, the pool's sizes and reuse order, damaged chunks,
// trash runs and copies. The stream cache is not involved: the key lookup is a table of the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamcache/external_cache.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace streamcache;

namespace {
namespace disk_cache_test {

constexpr int64_t kMB = 1048576;
constexpr int64_t C = kChunkFileBytes;

std::vector<uint8_t> make_block(uint32_t seed, int pieces = 256) {
  std::vector<uint8_t> b(kChunkPayloadBytes, 0);
  for (int p = 0; p < pieces; ++p) b[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  std::mt19937 rng(seed);
  for (int64_t i = kChunkMapBytes; i < kChunkPayloadBytes; i += 4) {
    uint32_t v = rng();
    std::memcpy(&b[i], &v, 4);
  }
  return b;
}

// A valid chunk file for `block` (what save_block writes).
std::vector<uint8_t> chunk_of(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> c(block);
  uint32_t crc = ExternalCache::crc32(block.data(), block.size());
  c.resize(kChunkFileBytes);
  std::memcpy(&c[kChunkPayloadBytes], &crc, 4);
  return c;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes, int age_s = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  if (age_s) {
    // Older files get older modification times, so the reuse order after a start is known.
    timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age_s;
    t[1] = t[0];
    utimensat(AT_FDCWD, path.c_str(), t, 0);
  }
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int files_in(const std::string& dir) {
  if (!fs::is_directory(dir)) return -1;
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testsupport::make_scratch_dir("disk"); }
  void TearDown() override {
    caches_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string home(const std::string& name = "home") { return root_ + "/" + name; }

  void set_key(int index, const std::string& key) {
    std::lock_guard<std::mutex> lock(keys_mutex_);
    keys_[index] = key;
  }

  ExternalCache& make(int64_t limit, const std::string& h = "") {
    caches_.push_back(std::make_unique<ExternalCache>(h.empty() ? home() : h, limit, [this](int i) {
      std::lock_guard<std::mutex> lock(keys_mutex_);
      auto it = keys_.find(i);
      return it == keys_.end() ? std::string() : it->second;
    }));
    EXPECT_TRUE(caches_.back()->init());
    return *caches_.back();
  }

  // Drops the newest cache (as a new process would start afresh).
  void drop_last() { caches_.pop_back(); }

  std::string root_;
  std::mutex keys_mutex_;
  std::map<int, std::string> keys_;
  std::vector<std::unique_ptr<ExternalCache>> caches_;
};

TEST(DiskCacheNames, PathKindsAndDecimalTexts) {
  struct Case {
    const char* path;
    int want;
  };
  const Case cases[] = {
      {"NA", kListSpare},          {"NA/Ab3dE9", kListSpare},       {"h/NA/x", kListSpare},
      {"h/abc_MV", kListMainVideo}, {"h/abc_MV/12", kListMainVideo}, {"abc_AD/0", kListAd},
      {"h/abc_AD", kListAd},        {"h/abc_MV/x/y", kPathNotCached}, {"h/info", kPathNotCached},
      {"MV", kPathNotCached},       {"", kPathNotCached},            {"x/NAB", kPathNotCached},
      {"_MV", kListMainVideo},      {"h/NA_MV/3", kListMainVideo},   {"NA/q_AD", kListAd},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_path_kind(c.path), c.want) << c.path;
  EXPECT_EQ(decimal_text(12), "12");
  EXPECT_EQ(decimal_text(0), "0");
  EXPECT_EQ(decimal_text(-5), "-5");
  EXPECT_EQ(normalise_home("/a/b/"), "/a/b");
  EXPECT_EQ(normalise_home("/a/b//"), "/a/b");
  EXPECT_EQ(normalise_home("/"), "/");
}

TEST(DiskCacheNames, KeysNeverBecomePathsUnescaped) {
  struct Case {
    std::string key;
    int kind;
    std::string want;
  };
  const Case cases[] = {
      {"Ab12", 1, "Ab12_MV"},
      {"Ab12", 0, "Ab12_AD"},
      {"..", 1, "%2E._MV"},
      {".hidden", 1, "%2Ehidden_MV"},
      {"a/b", 1, "a%2Fb_MV"},
      {"a%2Fb", 1, "a%252Fb_MV"},
      {std::string("n\nl\x01", 4), 1, "n%0Al%01_MV"},
      {"x y", 0, "x%20y_AD"},
      {"", 1, ""},
      {"ok", 2, ""},
      {std::string(255, 'k'), 1, ""},        // longer than a file name may be
      {std::string(200, '/'), 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_dir_name(c.key, c.kind), c.want) << c.key;
}

TEST(DiskCacheNames, ChecksumIsTheCommonCrc32) {
  struct Case {
    std::string text;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExternalCache::crc32(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
              c.want)
        << c.text;
  // Every length and alignment agrees with the bit-at-a-time definition.
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len + off <= data.size(); len += 7) {
      uint32_t c = 0xffffffffu;
      for (size_t i = 0; i < len; ++i) {
        c ^= data[off + i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      EXPECT_EQ(ExternalCache::crc32(data.data() + off, len), ~c) << off << "+" << len;
    }
  }
  // Long runs (folded many bytes at a time where the processor allows), split or whole.
  std::vector<uint8_t> big(kChunkPayloadBytes + 37);
  std::mt19937 rng(77);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  auto bitwise = [](const uint8_t* d, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
      c ^= d[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  for (size_t len : {size_t(64), size_t(65), size_t(127), size_t(128), size_t(1000), size_t(4096 + 15),
                     static_cast<size_t>(kChunkPayloadBytes), big.size() - 3}) {
    for (size_t off : {size_t(0), size_t(3)}) {
      uint32_t want = bitwise(big.data() + off, len);
      EXPECT_EQ(ExternalCache::crc32(big.data() + off, len), want) << off << "+" << len;
      size_t half = len / 2 + 1;
      uint32_t split = ExternalCache::crc32(big.data() + off + half, len - half,
                                            ExternalCache::crc32(big.data() + off, half));
      EXPECT_EQ(split, want) << "split " << off << "+" << len;
    }
  }
}

TEST_F(DiskCacheTest, PoolStartsWithSparesUpToTheLimit) {
  struct Case {
    const char* name;
    int64_t limit;
    int existing_chunks;  // valid-sized chunk files under h/old_MV before the start
    int want_new_spares;
  };
  const Case cases[] = {
      {"32MB fresh", 32 * kMB, 0, 32},
      {"64MB fresh", 64 * kMB, 0, 32},
      {"2048MB fresh", 2048 * kMB, 0, 32},
      {"120 chunks under 32MB", 33554432, 120, 7},
      {"three chunks of room", 3 * C + 5, 0, 3},
      {"full", 2 * C, 2, 0},
      {"over full", 2 * C, 3, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string h = home(std::string("h").append(std::to_string(n++)));
    std::vector<uint8_t> zeros(C, 0);
    for (int i = 0; i < c.existing_chunks; ++i) write_file(h + "/old_MV/" + decimal_text(i), zeros);
    ExternalCache& cache = make(c.limit, h);
    ExternalCacheManager& m = cache.manager();
    ASSERT_TRUE(m.started()) << c.name;
    EXPECT_EQ(m.count(kListSpare), c.want_new_spares) << c.name;
    EXPECT_EQ(files_in(h + "/NA"), c.want_new_spares) << c.name;
    EXPECT_EQ(m.count(kListMainVideo), c.existing_chunks) << c.name;
    EXPECT_EQ(m.used_bytes(), C * (c.existing_chunks + c.want_new_spares)) << c.name;
    EXPECT_EQ(m.reserve(kListMainVideo), 2 * (c.existing_chunks + c.want_new_spares) / 3) << c.name;
    for (const auto& p : m.paths(kListSpare)) {
      EXPECT_EQ(fs::file_size(p), static_cast<uintmax_t>(C)) << p;
      EXPECT_EQ(mode_of(p), 0600) << p;
    }
    drop_last();
  }
}

TEST_F(DiskCacheTest, AHomeHoldingMoreThanTwoGiBIsCountedWhole) {
  // 8,200 chunk-sized files (sparse, so they take no disk space): 2,149,876,000 bytes, more than a
  // 32-bit total can hold.
  const std::string h = home();
  fs::create_directories(h + "/big_MV");
  constexpr int kFiles = 8200;
  for (int i = 0; i < kFiles; ++i) {
    std::string p = h + "/big_MV/" + decimal_text(i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, C), 0);
    ::close(fd);
  }
  ExternalCache& cache = make(2048 * kMB, h);
  ExternalCacheManager& m = cache.manager();
  ASSERT_TRUE(m.started());
  EXPECT_EQ(m.count(kListMainVideo), kFiles);
  EXPECT_EQ(m.count(kListSpare), 0);  // over the limit already: no spares made
  EXPECT_EQ(m.used_bytes(), int64_t{kFiles} * C);
  EXPECT_GT(m.used_bytes(), int64_t{1} << 31);
  // At the limit a store recycles the oldest main-video chunk.
  set_key(0, "next");
  ASSERT_TRUE(cache.open_stream(0, 1));
  auto block = make_block(3);
  EXPECT_TRUE(cache.save_block_bytes(0, 0, block.data()));
  EXPECT_EQ(m.count(kListMainVideo), kFiles);
  EXPECT_EQ(m.used_bytes(), int64_t{kFiles} * C);
}

TEST_F(DiskCacheTest, PlacingNeverLeavesTheHome) {
  ExternalCache& cache = make(4 * C);
  ExternalCacheManager& m = cache.manager();
  fs::create_directories(root_ + "/outside_MV");
  fs::create_directories(home() + "/in_MV");
  const std::string targets[] = {root_ + "/outside_MV/0", home() + "/../outside_MV/1",
                                 home() + "/in_MV/../../outside_MV/2", home() + "x_MV/3"};
  for (const auto& to : targets) {
    auto spare = m.take_spare();
    ASSERT_TRUE(spare);
    EXPECT_EQ(m.place(*spare, to), -1) << to;
    EXPECT_FALSE(fs::exists(to)) << to;
    EXPECT_TRUE(fs::exists(*spare)) << to;
  }
  EXPECT_EQ(m.count(kListSpare), 4);
}

TEST_F(DiskCacheTest, HomeIsCreatedPrivateOrRefusedWhenNotADirectory) {
  // A missing home is made, with private permissions.
  ExternalCache& fresh = make(32 * kMB, home("made") + "/");
  EXPECT_TRUE(fresh.manager().started());
  EXPECT_EQ(fresh.home(), home("made"));
  EXPECT_EQ(fresh.manager().home(), home("made"));
  EXPECT_EQ(mode_of(home("made")), 0700);
  EXPECT_EQ(mode_of(home("made") + "/NA"), 0700);

  // A regular file as home: no pool, and nothing printed.
  write_file(home("plain"), {1, 2, 3});
  testing::internal::CaptureStderr();
  ExternalCache& file_home = make(32 * kMB, home("plain"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(file_home.manager().started());
  set_key(0, "k");
  EXPECT_FALSE(file_home.open_stream(0, 1));
  auto block = make_block(1);
  EXPECT_FALSE(file_home.save_block_bytes(0, 0, block.data()));

  // A home that cannot be created: no pool, and the line says which.
  testing::internal::CaptureStderr();
  ExternalCache& lost = make(32 * kMB, home("missing/parent"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ExternalCacheManager::init_pool create home " + home("missing/parent") + " failed\n");
  EXPECT_FALSE(lost.manager().started());

  // A file standing where the spare directory must go: no pool either.
  write_file(home("na") + "/NA", {1});
  EXPECT_FALSE(make(32 * kMB, home("na")).manager().started());

  // Limits below one byte are refused.
  ExternalCacheManager m;
  EXPECT_FALSE(m.init_pool(home("zero"), 0));
  EXPECT_FALSE(m.init_pool("", 32 * kMB));
  EXPECT_TRUE(m.init_pool(home("twice"), 32 * kMB));
  EXPECT_FALSE(m.init_pool(home("twice"), 32 * kMB));
  m.release();
}

TEST_F(DiskCacheTest, ScanTakesInOnlyChunkSizedFilesOfCacheDirectories) {
  std::string h = home();
  std::vector<uint8_t> chunk(C, 0), short_chunk(C - 1, 0), info(8, 0);
  write_file(h + "/a_MV/0", chunk);
  write_file(h + "/a_MV/1", short_chunk);           // ignored
  write_file(h + "/a_MV/info", info);
  write_file(h + "/b_AD/0", chunk);
  write_file(h + "/NA/spare1", chunk);
  write_file(h + "/chunk_sized_in_home", chunk);    // not in a cache directory
  write_file(h + "/other/0", chunk);                // not a cache directory
  write_file(h + "/a_MV/deeper/0", chunk);          // too deep
  write_file(h + "/info_only_MV/info", info);       // removed by the clean-up
  fs::create_directories(h + "/empty_AD");          // removed by the clean-up
  write_file(h + "/foreign_MV/readme.txt", {1});    // not empty: stays
  fs::create_symlink(h + "/b_AD/0", h + "/a_MV/7"); // never followed

  ExternalCache& cache = make(3 * C, h);
  ExternalCacheManager& m = cache.manager();
  ASSERT_TRUE(m.started());
  EXPECT_EQ(m.count(kListMainVideo), 1);
  EXPECT_EQ(m.count(kListAd), 1);
  EXPECT_EQ(m.count(kListSpare), 1);
  EXPECT_EQ(m.used_bytes(), 3 * C);
  ASSERT_TRUE(m.wait_idle(10000));
  EXPECT_FALSE(fs::exists(h + "/info_only_MV"));
  EXPECT_FALSE(fs::exists(h + "/empty_AD"));
  EXPECT_TRUE(fs::exists(h + "/foreign_MV/readme.txt"));
  EXPECT_TRUE(fs::exists(h + "/a_MV/info"));
  EXPECT_TRUE(fs::exists(h + "/other/0"));
  EXPECT_TRUE(fs::exists(h + "/chunk_sized_in_home"));
}

// A folder copied from elsewhere, or tampered with, may date a chunk centuries ahead: the scan
// orders it with the others as the file system dates it, without overflowing a count of nanoseconds.
TEST_F(DiskCacheTest, AChunkDatedCenturiesAheadIsTakenIn) {
  std::string h = home();
  std::vector<uint8_t> chunk(C, 0);
  write_file(h + "/a_MV/0", chunk);
  write_file(h + "/a_MV/1", chunk);
  const std::string ahead = h + "/a_MV/1";
  timespec t[2];
  t[0].tv_sec = 10'000'000'000;  // the year 2286
  t[0].tv_nsec = 0;
  t[1] = t[0];
  ASSERT_EQ(utimensat(AT_FDCWD, ahead.c_str(), t, 0), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(ahead.c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_sec, t[0].tv_sec) << "the file system here cannot keep such a date";
  ExternalCache& cache = make(3 * C, h);
  ExternalCacheManager& m = cache.manager();
  ASSERT_TRUE(m.started());
  EXPECT_EQ(m.count(kListMainVideo), 2);
}

TEST_F(DiskCacheTest, StoresAndLoadsBlocksThroughChecksummedChunks) {
  ExternalCache& cache = make(32 * kMB);
  set_key(3, "Ab12");
  ASSERT_TRUE(cache.open_stream(3, 1));
  EXPECT_EQ(mode_of(home() + "/Ab12_MV"), 0700);
  int64_t size = 0;
  EXPECT_FALSE(cache.get_size(3, size));
  ASSERT_TRUE(cache.set_size(3, 3'000'000));
  ASSERT_TRUE(cache.get_size(3, size));
  EXPECT_EQ(size, 3'000'000);
  // The size, "VAL2", two empty validators and the checksum.
  EXPECT_EQ(fs::file_size(home() + "/Ab12_MV/info"), 8u + 4u + 2u + 2u + 4u);

  struct Case {
    int block;
    int pieces;
  };
  const Case cases[] = {{0, 256}, {1, 256}, {12, 256}, {11, 37}};
  for (const auto& c : cases) {
    auto block = make_block(static_cast<uint32_t>(c.block) + 100, c.pieces);
    EXPECT_FALSE(cache.has_block(3, c.block));
    ASSERT_TRUE(cache.save_block_bytes(3, c.block, block.data())) << c.block;
    std::string file = home() + "/Ab12_MV/" + decimal_text(c.block);
    EXPECT_TRUE(cache.has_block(3, c.block));
    EXPECT_EQ(read_file(file), chunk_of(block)) << c.block;
    EXPECT_EQ(mode_of(file), 0600);
    std::vector<uint8_t> loaded(kChunkPayloadBytes, 0xee);
    ASSERT_TRUE(cache.load_block_bytes(3, c.block, loaded.data())) << c.block;
    EXPECT_EQ(loaded, block) << c.block;
  }
  EXPECT_EQ(cache.manager().count(kListMainVideo), 4);
  EXPECT_EQ(cache.manager().count(kListHandedOut), 0);

  // An ad stream of the same key is preferred once it exists; an unknown index has no directory.
  set_key(4, "Ab12");
  ASSERT_TRUE(cache.open_stream(4, 0));
  EXPECT_EQ(cache.stream_dir(3), home() + "/Ab12_AD");
  EXPECT_FALSE(cache.stream_dir(9).has_value());
  EXPECT_FALSE(cache.open_stream(9, 1));
  EXPECT_FALSE(cache.open_stream(3, 2));
  std::vector<uint8_t> loaded(kChunkPayloadBytes);
  EXPECT_FALSE(cache.load_block_bytes(9, 0, loaded.data()));
}

// "info" is read only whole and under its checksum, as the chunks are: a damaged one, or one of an
// older form that had none (the size alone, "VAL1" validators), names no size and no version.
TEST_F(DiskCacheTest, InfoIsReadOnlyUnderItsChecksum) {
  ExternalCache& cache = make(32 * kMB);
  set_key(0, "sz");
  ASSERT_TRUE(cache.open_stream(0, 1));
  const int64_t v = 1234567890123;
  const validators_t held{"\"tag\"", "Tue, 01 Dec 2026 08:00:00 GMT"};
  ASSERT_TRUE(cache.set_size(0, v));
  ASSERT_TRUE(cache.set_validators(0, held));
  const std::vector<uint8_t> good = read_file(home() + "/sz_MV/info");
  ASSERT_EQ(good.size(), 8u + 4u + 2u + held.etag.size() + 2u + held.last_modified.size() + 4u);

  auto with = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> bytes = good;
    change(bytes);
    return bytes;
  };
  std::vector<uint8_t> size_alone(8);
  std::memcpy(size_alone.data(), &v, 8);
  std::vector<uint8_t> old_validators = size_alone;
  for (char c : std::string("VAL1")) old_validators.push_back(static_cast<uint8_t>(c));
  for (const std::string& text : {held.etag, held.last_modified}) {
    old_validators.push_back(static_cast<uint8_t>(text.size()));
    old_validators.push_back(0);
    old_validators.insert(old_validators.end(), text.begin(), text.end());
  }
  // A negative size under a checksum that matches it.
  std::vector<uint8_t> negative = good;
  const int64_t minus = -5;
  std::memcpy(negative.data(), &minus, 8);
  const uint32_t crc = ExternalCache::crc32(negative.data(), negative.size() - 4);
  std::memcpy(negative.data() + negative.size() - 4, &crc, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {"as written", good, true},
      {"one bit of the size flipped", with([](auto& b) { b[1] ^= 0x01; }), false},
      {"one bit of the tag flipped", with([](auto& b) { b[15] ^= 0x04; }), false},
      {"one bit of the checksum flipped", with([](auto& b) { b.back() ^= 0x80; }), false},
      {"cut short", with([](auto& b) { b.resize(b.size() - 1); }), false},
      {"one byte more", with([](auto& b) { b.push_back(0); }), false},
      {"the size alone (older form)", size_alone, false},
      {"validators without a checksum (older form)", old_validators, false},
      {"negative size", negative, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    write_file(home() + "/sz_MV/info", c.bytes);
    int64_t size = 0;
    validators_t read;
    EXPECT_EQ(cache.get_size(0, size), c.ok) << c.name;
    EXPECT_EQ(cache.get_validators(0, read), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(size, v);
      EXPECT_EQ(read, held);
    }
  }
}

TEST_F(DiskCacheTest, GrowsOneSparePerStoreUntilTheLimitThenReuses) {
  ExternalCache& cache = make(34 * C);
  ExternalCacheManager& m = cache.manager();
  set_key(0, "grow");
  ASSERT_TRUE(cache.open_stream(0, 1));
  struct Step {
    int block;
    int64_t want_used_files;
    int want_spares;
    int want_mv;
  };
  // 32 spares at start; each store first adds a spare while below the limit, then takes the oldest.
  const Step steps[] = {{0, 33, 32, 1}, {1, 34, 32, 2}, {2, 34, 31, 3}, {3, 34, 30, 4}};
  for (const auto& s : steps) {
    auto block = make_block(static_cast<uint32_t>(s.block));
    ASSERT_TRUE(cache.save_block_bytes(0, s.block, block.data()));
    EXPECT_EQ(m.used_bytes(), s.want_used_files * C) << s.block;
    EXPECT_EQ(m.count(kListSpare), s.want_spares) << s.block;
    EXPECT_EQ(m.count(kListMainVideo), s.want_mv) << s.block;
    EXPECT_EQ(files_in(home() + "/NA"), s.want_spares) << s.block;
  }
}

TEST_F(DiskCacheTest, ReuseTakesSparesThenMainVideoAboveTwoThirdsThenAds) {
  struct Case {
    const char* name;
    int spares, mv, ad;       // files on disk before the start (none made: limit is full)
    const char* want_from;    // which file the next store recycles
  };
  const Case cases[] = {
      {"oldest spare first", 2, 3, 1, "NA/s0"},
      {"main video above two thirds", 0, 3, 1, "old_MV/0"},
      {"main video at two thirds takes the oldest ad", 0, 2, 1, "old_AD/0"},
      {"main video at two thirds of six takes the oldest ad", 0, 4, 2, "old_AD/0"},
      {"only ads", 0, 0, 2, "old_AD/0"},
      {"only main video", 0, 2, 0, "old_MV/0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string h = home(std::string("r").append(std::to_string(n++)));
    int age = 1000;
    // File i of each kind is older than file i + 1; spares older than chunks.
    for (int i = 0; i < c.spares; ++i) write_file(h + "/NA/s" + decimal_text(i), std::vector<uint8_t>(C), age--);
    for (int i = 0; i < c.mv; ++i)
      write_file(h + "/old_MV/" + decimal_text(i), chunk_of(make_block(static_cast<uint32_t>(i))), age--);
    for (int i = 0; i < c.ad; ++i)
      write_file(h + "/old_AD/" + decimal_text(i), chunk_of(make_block(static_cast<uint32_t>(50 + i))), age--);
    int total = c.spares + c.mv + c.ad;
    ExternalCache& cache = make(total * C, h);
    ExternalCacheManager& m = cache.manager();
    ASSERT_EQ(m.count(kListSpare) + m.count(kListMainVideo) + m.count(kListAd), total) << c.name;
    ino_t want_inode = inode_of(h + "/" + c.want_from);
    set_key(0, "new");
    ASSERT_TRUE(cache.open_stream(0, 1));
    auto block = make_block(999);
    ASSERT_TRUE(cache.save_block_bytes(0, 0, block.data())) << c.name;
    EXPECT_EQ(inode_of(h + "/new_MV/0"), want_inode) << c.name;
    EXPECT_FALSE(fs::exists(h + "/" + c.want_from)) << c.name;
    EXPECT_EQ(m.used_bytes(), total * C) << c.name;
    EXPECT_EQ(m.count(kListHandedOut), 0) << c.name;
    drop_last();
  }
}

TEST_F(DiskCacheTest, TakeAndPlaceFollowTheirRules) {
  ExternalCache& cache = make(4 * C);
  ExternalCacheManager& m = cache.manager();
  fs::create_directories(home() + "/s_MV");
  fs::create_directories(home() + "/s_AD");
  write_file(home() + "/s_MV/9", {1});  // an existing target

  struct Case {
    const char* name;
    std::optional<std::string> to;  // relative to the home; none: back to the spares
    int want;
    int want_list;      // where the file is filed afterwards
    bool want_at_to;
  };
  const Case cases[] = {
      {"back to the spares", std::nullopt, 0, kListSpare, false},
      {"into a main-video directory", "s_MV/0", 0, kListMainVideo, true},
      {"into an ad directory", "s_AD/0", 0, kListAd, true},
      {"onto an existing file", "s_MV/9", -1, kListSpare, false},
      {"outside the cache", "elsewhere/0", -1, kListSpare, false},
      {"into a missing directory", "gone_MV/0", -1, kListSpare, false},
  };
  for (const auto& c : cases) {
    auto spare = m.take_spare();
    ASSERT_TRUE(spare) << c.name;
    EXPECT_EQ(m.count(kListHandedOut), 1) << c.name;
    std::optional<std::string> to;
    if (c.to) to = home() + "/" + *c.to;
    EXPECT_EQ(m.place(*spare, to), c.want) << c.name;
    EXPECT_EQ(m.count(kListHandedOut), 0) << c.name;
    std::string now = c.want_at_to ? *to : *spare;
    auto in_list = m.paths(c.want_list);
    EXPECT_NE(std::find(in_list.begin(), in_list.end(), now), in_list.end()) << c.name;
    EXPECT_TRUE(fs::exists(now)) << c.name;
  }
  EXPECT_EQ(files_in(home() + "/NA") + 2, 4);
  EXPECT_EQ(m.place(home() + "/unknown", std::nullopt), -1);
  // A filed chunk is not handed out: placing it elsewhere changes nothing.
  EXPECT_EQ(m.place(home() + "/s_MV/0", home() + "/s_MV/1"), -1);
  EXPECT_TRUE(fs::exists(home() + "/s_MV/0"));
}

TEST_F(DiskCacheTest, AnExistingValidBlockIsKept) {
  ExternalCache& cache = make(32 * kMB);
  set_key(0, "keep");
  ASSERT_TRUE(cache.open_stream(0, 1));
  auto first = make_block(5);
  ASSERT_TRUE(cache.save_block_bytes(0, 5, first.data()));
  ino_t inode = inode_of(home() + "/keep_MV/5");
  int spares = cache.manager().count(kListSpare);
  auto second = make_block(6);
  EXPECT_TRUE(cache.save_block_bytes(0, 5, second.data()));
  EXPECT_EQ(inode_of(home() + "/keep_MV/5"), inode);
  EXPECT_EQ(read_file(home() + "/keep_MV/5"), chunk_of(first));
  // The freshly written file went back to the spares (one spare was added below the limit).
  EXPECT_EQ(cache.manager().count(kListSpare), spares + 1);
  EXPECT_EQ(cache.manager().count(kListMainVideo), 1);
  EXPECT_EQ(cache.manager().count(kListHandedOut), 0);
}

TEST_F(DiskCacheTest, DamagedChunksAreNeverServedAndGetReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
    int stored_pieces;  // pieces of the block first stored
  };
  const Case cases[] = {
      {"flipped data byte",
       [](const std::string& f) {
         auto b = read_file(f);
         b[100000] ^= 0x40;
         write_file(f, b);
       },
       256},
      {"flipped map byte",
       [](const std::string& f) {
         auto b = read_file(f);
         b[3] ^= 0x01;
         write_file(f, b);
       },
       256},
      {"flipped checksum byte",
       [](const std::string& f) {
         auto b = read_file(f);
         b[kChunkFileBytes - 1] ^= 0x80;
         write_file(f, b);
       },
       256},
      {"one byte short",
       [](const std::string& f) {
         auto b = read_file(f);
         b.pop_back();
         write_file(f, b);
       },
       256},
      {"zeroed like a spare", [](const std::string& f) { write_file(f, std::vector<uint8_t>(C)); }, 256},
      {"valid but fewer pieces", [](const std::string&) {}, 37},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "dmg" + std::to_string(n);
    set_key(n, key);
    std::string h = home(std::string("d").append(std::to_string(n)));
    ExternalCache& cache = make(32 * kMB, h);
    ASSERT_TRUE(cache.open_stream(n, 1));
    auto stored = make_block(7, c.stored_pieces);
    ASSERT_TRUE(cache.save_block_bytes(n, 2, stored.data())) << c.name;
    std::string file = h + "/" + key + "_MV/2";
    c.damage(file);

    // The load fails (or, for the valid partial chunk, loads just its pieces) and marks nothing
    // that was not verified, even into a block whose map was full before.
    std::vector<uint8_t> loaded(kChunkPayloadBytes, 0xff);
    bool ok = cache.load_block_bytes(n, 2, loaded.data());
    if (c.stored_pieces == 256) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_TRUE(std::all_of(loaded.begin(), loaded.begin() + kChunkMapBytes,
                              [](uint8_t b) { return b == 0; }))
          << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(loaded, stored) << c.name;
    }

    // Storing the full block again replaces the damaged chunk; the lists stay right.
    ExternalCacheManager& m = cache.manager();
    int total_before = m.count(kListSpare) + m.count(kListMainVideo) + m.count(kListAd);
    auto full = make_block(7, 256);
    EXPECT_TRUE(cache.save_block_bytes(n, 2, full.data())) << c.name;
    EXPECT_EQ(read_file(file), chunk_of(full)) << c.name;
    std::fill(loaded.begin(), loaded.end(), 0);
    EXPECT_TRUE(cache.load_block_bytes(n, 2, loaded.data())) << c.name;
    EXPECT_EQ(loaded, full) << c.name;
    EXPECT_EQ(m.count(kListHandedOut), 0) << c.name;
    EXPECT_EQ(m.count(kListMainVideo), 1) << c.name;
    // One spare was added by the store (below the limit); the old file is a spare again, unless it
    // was not a pool file (wrong length), in which case it was removed.
    int total_after = m.count(kListSpare) + m.count(kListMainVideo) + m.count(kListAd);
    EXPECT_EQ(total_after, total_before + 1) << c.name;
    EXPECT_EQ(files_in(h + "/NA"), m.count(kListSpare)) << c.name;
    drop_last();
    ++n;
  }
}

TEST_F(DiskCacheTest, FailedStoresGiveTheirFileBackToTheSpares) {
  ExternalCache& cache = make(32 * C);
  ExternalCacheManager& m = cache.manager();
  set_key(0, "fail");
  ASSERT_TRUE(cache.open_stream(0, 1));
  // A directory stands where the block file must go: the store fails and reports it.
  fs::create_directories(home() + "/fail_MV/4");
  auto block = make_block(4);
  EXPECT_FALSE(cache.save_block_bytes(0, 4, block.data()));
  EXPECT_EQ(m.count(kListHandedOut), 0);
  EXPECT_EQ(m.count(kListSpare), 32);
  // A spare removed behind the pool's back is forgotten, not handed out again and again.
  auto spares = m.paths(kListSpare);
  fs::remove(spares.back());
  EXPECT_FALSE(cache.save_block_bytes(0, 5, block.data()));
  EXPECT_EQ(m.count(kListSpare), 31);
  EXPECT_EQ(m.used_bytes(), 31 * C);
  EXPECT_TRUE(cache.save_block_bytes(0, 5, block.data()));
  EXPECT_EQ(m.count(kListHandedOut), 0);
  // The stream directory vanished: the store fails and the spare stays a spare.
  fs::remove_all(home() + "/fail_MV");
  EXPECT_FALSE(cache.save_block_bytes(0, 6, block.data()));
  EXPECT_EQ(m.count(kListHandedOut), 0);
}

TEST_F(DiskCacheTest, TrashRecyclesAStreamOneRunAtATime) {
  ExternalCache& cache = make(32 * kMB);
  ExternalCacheManager& m = cache.manager();
  set_key(0, "Tr1");
  ASSERT_TRUE(cache.open_stream(0, 1));
  ASSERT_TRUE(cache.set_size(0, 3 * kChunkDataBytes));
  for (int b = 0; b < 3; ++b) {
    auto block = make_block(static_cast<uint32_t>(b));
    ASSERT_TRUE(cache.save_block_bytes(0, b, block.data()));
  }
  const std::string address = "rwstream://[[:url=\"http://127.0.0.1/fileid/Tr1/x.mp4\":]][[:ads=\"0\":]]";
  struct Case {
    const char* address;
    int want;
  };
  const Case refused[] = {{nullptr, -1}, {"rwstream://bad", -1},
                          {"rwstream://[[:url=\"http://h/fileid/Tr1\":]]", -1},
                          {"rwstream://[[:url=\"http://h/fileid/Tr1\":]][[:ads=\"2\":]]", -1}};
  for (const auto& c : refused) EXPECT_EQ(cache.trash(c.address), c.want) << (c.address ? c.address : "null");

  int spares = m.count(kListSpare);
  {
    // While the lists are held the first run cannot finish, so the second request is refused.
    std::lock_guard<ExternalCacheManager> hold(m);
    EXPECT_EQ(cache.trash(address.c_str()), 0);
    EXPECT_EQ(cache.trash(address.c_str()), -1);
  }
  ASSERT_TRUE(m.wait_idle(10000));
  EXPECT_EQ(m.count(kListMainVideo), 0);
  EXPECT_EQ(m.count(kListSpare), spares + 3);
  EXPECT_EQ(files_in(home() + "/NA"), spares + 3);
  EXPECT_TRUE(fs::exists(home() + "/Tr1_MV/info"));
  EXPECT_FALSE(cache.has_block(0, 0));
  // A later request is accepted again (the directory holds only its "info" now).
  EXPECT_EQ(cache.trash(address.c_str()), 0);
  ASSERT_TRUE(m.wait_idle(10000));
  // A url without a file id names no directory, which a run then finds nothing in.
  EXPECT_EQ(cache.trash("rwstream://[[:url=\"http://h/x.mp4\":]][[:ads=\"1\":]]"), 0);
  ASSERT_TRUE(m.wait_idle(10000));
  EXPECT_EQ(m.count(kListSpare), spares + 3);
}

TEST_F(DiskCacheTest, CopyToWritesTheStoredStreamOrNothing) {
  ExternalCache& cache = make(32 * kMB);
  set_key(0, "Cp");
  ASSERT_TRUE(cache.open_stream(0, 1));
  const int64_t size = 4 * kChunkDataBytes + 1000;
  ASSERT_TRUE(cache.set_size(0, size));
  std::vector<uint8_t> expect;
  for (int b = 0; b < 5; ++b) {
    auto block = make_block(static_cast<uint32_t>(b), b == 4 ? 1 : 256);
    ASSERT_TRUE(cache.save_block_bytes(0, b, block.data()));
    int64_t n = std::min<int64_t>(kChunkDataBytes, size - b * kChunkDataBytes);
    expect.insert(expect.end(), block.begin() + kChunkMapBytes, block.begin() + kChunkMapBytes + n);
  }
  std::string out = root_ + "/copy.bin";
  ASSERT_EQ(cache.copy_to("Cp", out.c_str()), 0);
  EXPECT_EQ(read_file(out), expect);

  struct Case {
    const char* id;
    const char* path;
    int want;
  };
  std::string o2 = root_ + "/refused.bin";
  const Case cases[] = {{nullptr, o2.c_str(), -1}, {"Cp", nullptr, -1},     {"", o2.c_str(), -1},
                        {"../home/Cp", o2.c_str(), -1}, {"a/b", o2.c_str(), -1}, {"..", o2.c_str(), -1},
                        {"none", o2.c_str(), -1}};
  for (const auto& c : cases) EXPECT_EQ(cache.copy_to(c.id, c.path), c.want) << (c.id ? c.id : "null");
  EXPECT_FALSE(fs::exists(o2));

  // A missing block 3: the partial output is removed.
  fs::remove(home() + "/Cp_MV/3");
  EXPECT_EQ(cache.copy_to("Cp", out.c_str()), -1);
  EXPECT_FALSE(fs::exists(out));

  // A stored size of 0 gives an empty file.
  set_key(1, "Zero");
  ASSERT_TRUE(cache.open_stream(1, 0));
  ASSERT_TRUE(cache.set_size(1, 0));
  ASSERT_EQ(cache.copy_to("Zero", out.c_str()), 0);
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(DiskCacheTest, ANewStartFindsTheStoredBlocks) {
  std::vector<std::vector<uint8_t>> blocks;
  {
    ExternalCache& cache = make(40 * C);
    set_key(0, "again");
    ASSERT_TRUE(cache.open_stream(0, 1));
    ASSERT_TRUE(cache.set_size(0, 10 * kChunkDataBytes));
    for (int b = 0; b < 10; ++b) {
      blocks.push_back(make_block(static_cast<uint32_t>(b) + 40));
      ASSERT_TRUE(cache.save_block_bytes(0, b, blocks.back().data()));
    }
    drop_last();
  }
  // A trailing '/' spells the same home.
  ExternalCache& cache = make(40 * C, home() + "/");
  ExternalCacheManager& m = cache.manager();
  EXPECT_EQ(m.count(kListMainVideo), 10);
  EXPECT_EQ(m.used_bytes(), 40 * C);
  int64_t size = 0;
  ASSERT_TRUE(cache.get_size(0, size));
  EXPECT_EQ(size, 10 * kChunkDataBytes);
  for (int b = 0; b < 10; ++b) {
    std::vector<uint8_t> loaded(kChunkPayloadBytes);
    ASSERT_TRUE(cache.load_block_bytes(0, b, loaded.data())) << b;
    EXPECT_EQ(loaded, blocks[static_cast<size_t>(b)]) << b;
  }
}

TEST_F(DiskCacheTest, ConcurrentStoresLoadsAndTrashKeepTheListsWhole) {
  ExternalCache& cache = make(48 * C);
  ExternalCacheManager& m = cache.manager();
  constexpr int kStreams = 4, kBlocks = 24;
  for (int s = 0; s < kStreams; ++s) {
    set_key(s, std::string("c").append(std::to_string(s)));
    ASSERT_TRUE(cache.open_stream(s, s % 2));
  }
  std::vector<std::thread> threads;
  std::atomic<int> bad_loads{0};
  for (int s = 0; s < kStreams; ++s) {
    threads.emplace_back([&, s] {
      std::vector<uint8_t> loaded(kChunkPayloadBytes);
      for (int b = 0; b < kBlocks; ++b) {
        auto block = make_block(static_cast<uint32_t>(s * 1000 + b));
        cache.save_block_bytes(s, b, block.data());
        // A block recycled by another stream in between fails to load; a load that succeeds
        // always gives the stored bytes.
        if (cache.load_block_bytes(s, b, loaded.data()) && loaded != block) ++bad_loads;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      cache.trash("rwstream://[[:url=\"http://h/fileid/c1/x\":]][[:ads=\"1\":]]");
      m.wait_idle(10000);
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(m.wait_idle(10000));
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_EQ(m.count(kListHandedOut), 0);
  int total = m.count(kListSpare) + m.count(kListMainVideo) + m.count(kListAd);
  EXPECT_EQ(total * C, m.used_bytes());
  EXPECT_LE(m.used_bytes(), 48 * C);
  int on_disk = files_in(home() + "/NA");
  for (int s = 0; s < kStreams; ++s) {
    std::string dir = home() + "/c" + std::to_string(s) + (s % 2 ? "_MV" : "_AD");
    on_disk += files_in(dir);
  }
  EXPECT_EQ(on_disk, total);
}

}  // namespace disk_cache_test
}  // namespace
