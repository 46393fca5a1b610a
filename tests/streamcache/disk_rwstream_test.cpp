// The disk cache end to end: plays through the rwstream function interface against nginx on
// loopback, each play in a process of its own (disk_play_probe), so the cache is torn down between
// plays as when an application ends.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_play.h"
#include "disk_tmpfs.h"
#include "platform/clock.h"
#include "streamcache/cache_manager.h"
#include "streamcache/error_tags.h"
#include "streamcache/external_cache.h"
#include "streamcache/rwstream.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace streamcache;

namespace {
namespace disk_rwstream_test {

using disktest::Play;
using disktest::play;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool chunk_is_valid(const std::string& path) {
  auto b = read_file(path);
  if (static_cast<int64_t>(b.size()) != kChunkFileBytes) return false;
  uint32_t stored;
  std::memcpy(&stored, &b[kChunkPayloadBytes], 4);
  return ExternalCache::crc32(b.data(), static_cast<size_t>(kChunkPayloadBytes)) == stored;
}

class DiskReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::make_scratch_dir("diskplay");
    // 1.5 MB and a bit: seven blocks, the last one partly filled.
    source_ = testsupport::ensure_file("disk_replay_1m5.bin", "head -c 1585000 /dev/urandom > {out}");
    ASSERT_FALSE(source_.empty());
    sha_ = testsupport::sha256_file(source_);
  }
  void TearDown() override {
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void start_nginx(const std::string& key) {
    nginx_ = std::make_unique<testsupport::NginxServer>();
    nginx_->add_file("media/fileid/" + key + "/a.bin", source_);
    ASSERT_TRUE(nginx_->start());
    url_ = nginx_->url("/media/fileid/" + key + "/a.bin");
  }

  std::string root_, source_, sha_, url_;
  std::unique_ptr<testsupport::NginxServer> nginx_;
};

TEST_F(DiskReplayTest, SecondPlayReadsEverythingFromDiskWithTheServerStopped) {
  start_nginx("Rp1");
  const std::string home = root_ + "/home";
  Play first = play(home, url_);
  ASSERT_TRUE(first.ok) << first.line;
  EXPECT_EQ(first.sha, sha_);
  EXPECT_GE(first.received_kb, 1585);
  // Seven chunk files and the size, named as the layout says.
  for (int b = 0; b < 7; ++b) EXPECT_TRUE(chunk_is_valid(home + "/Rp1_MV/" + decimal_text(b))) << b;
  // The size comes first in "info", then nginx's entity tag and date, under a checksum.
  const auto info = read_file(home + "/Rp1_MV/info");
  ASSERT_GT(info.size(), 8u);
  int64_t stored_size = 0;
  std::memcpy(&stored_size, info.data(), sizeof stored_size);
  EXPECT_EQ(stored_size, 1585000);
  EXPECT_EQ(std::string(info.begin() + 8, info.begin() + 12), "VAL2");

  nginx_->stop();
  Play second = play(home, url_);
  ASSERT_TRUE(second.ok) << second.line;
  EXPECT_EQ(second.bytes, 1585000);
  EXPECT_EQ(second.sha, sha_);
  EXPECT_EQ(second.received_kb, 0);
}

TEST_F(DiskReplayTest, ADamagedChunkDownloadsOnlyItsBlockAgainAndIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"flipped data byte", [](std::vector<uint8_t>& b) { b[kChunkMapBytes + 5000] ^= 0x01; }},
      {"flipped map byte", [](std::vector<uint8_t>& b) { b[7] ^= 0x10; }},
      {"flipped checksum", [](std::vector<uint8_t>& b) { b[kChunkPayloadBytes] ^= 0xff; }},
      {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 100); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "Dm" + std::to_string(n);
    start_nginx(key);
    const std::string home = root_ + "/home" + std::to_string(n++);
    Play first = play(home, url_);
    ASSERT_TRUE(first.ok) << c.name << ": " << first.line;

    const std::string chunk = home + "/" + key + "_MV/2";
    auto bytes = read_file(chunk);
    c.damage(bytes);
    write_file(chunk, bytes);
    ASSERT_FALSE(chunk_is_valid(chunk)) << c.name;

    // Only that block comes from the network again, and every byte served is right.
    Play second = play(home, url_);
    ASSERT_TRUE(second.ok) << c.name << ": " << second.line;
    EXPECT_EQ(second.sha, sha_) << c.name;
    EXPECT_GE(second.received_kb, 262) << c.name;
    EXPECT_LT(second.received_kb, 2 * 262) << c.name;
    EXPECT_TRUE(chunk_is_valid(chunk)) << c.name;

    // The replaced chunk serves the next play with the server gone.
    nginx_->stop();
    Play third = play(home, url_);
    ASSERT_TRUE(third.ok) << c.name << ": " << third.line;
    EXPECT_EQ(third.sha, sha_) << c.name;
    EXPECT_EQ(third.received_kb, 0) << c.name;
  }
}

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

TEST_F(DiskReplayTest, AResourceThatChangedOnTheServerIsNeverMixedWithTheCachedOne) {
  struct Case {
    const char* name;
    size_t new_size;
  };
  const Case cases[] = {
      {"grew", 1900000},   // the missing blocks come as ranges of a larger resource
      {"shrank", 700000},  // they lie past its end: the server refuses the range and names its size
  };
  const std::string old_bytes = random_bytes(1585000, 31);
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "Ch" + std::to_string(n);
    const std::string path = "media/fileid/" + key + "/a.bin";
    nginx_ = std::make_unique<testsupport::NginxServer>();
    nginx_->write_file(path, old_bytes);
    ASSERT_TRUE(nginx_->start());
    const std::string url = nginx_->url("/" + path);
    const std::string home = root_ + "/changed" + std::to_string(n++);
    const std::string dir = home + "/" + key + "_MV";

    Play first = play(home, url);
    ASSERT_TRUE(first.ok) << c.name << ": " << first.line;
    ASSERT_EQ(first.sha, testsupport::sha256_hex(old_bytes.data(), old_bytes.size()));
    // The cache keeps only the first four blocks, as after the pool recycled the others.
    for (int b = 4; b < 7; ++b) ASSERT_TRUE(fs::remove(dir + "/" + decimal_text(b))) << b;

    const std::string new_bytes = random_bytes(c.new_size, 32 + n);
    nginx_->write_file(path, new_bytes);
    const std::string new_sha = testsupport::sha256_hex(new_bytes.data(), new_bytes.size());

    // Old blocks from disk, the rest from the changed file: refused, so whatever this play got is
    // old bytes only, and it does not pass for complete.
    Play second = play(home, url, 2000, 10000);
    EXPECT_FALSE(second.ok) << c.name << ": " << second.line;
    ASSERT_LE(second.bytes, static_cast<int64_t>(old_bytes.size())) << c.name;
    EXPECT_EQ(second.sha, testsupport::sha256_hex(old_bytes.data(), static_cast<size_t>(second.bytes)))
        << c.name << ": the bytes read are not the old resource's first " << second.bytes;
    EXPECT_EQ(second.result, kHCHG) << c.name << ": " << second.line;
    // Nothing of the old resource is left to be loaded again.
    EXPECT_FALSE(fs::exists(dir + "/info")) << c.name;
    for (int b = 0; b < 4; ++b) EXPECT_FALSE(fs::exists(dir + "/" + decimal_text(b))) << c.name << " " << b;

    // The next play starts clean: the new resource whole, stored for the play after it.
    Play third = play(home, url);
    ASSERT_TRUE(third.ok) << c.name << ": " << third.line;
    EXPECT_EQ(third.bytes, static_cast<int64_t>(c.new_size)) << c.name;
    EXPECT_EQ(third.sha, new_sha) << c.name;
    nginx_->stop();
    Play fourth = play(home, url);
    ASSERT_TRUE(fourth.ok) << c.name << ": " << fourth.line;
    EXPECT_EQ(fourth.sha, new_sha) << c.name;
    EXPECT_EQ(fourth.received_kb, 0) << c.name;
  }
}

TEST_F(DiskReplayTest, AFullDiskLosesNothingThatWasRead) {
  struct Case {
    const char* name;
    bool tmpfs;       // a 1 MB tmpfs as the home's disk: room for three of the seven chunks
    int max_kept;     // chunk files that can be on disk afterwards
  };
  const Case cases[] = {
      {"small tmpfs", true, 3},
      {"file standing where the stream directory must go", false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "Fl" + std::to_string(n);
    start_nginx(key);
    const std::string base = root_ + "/full" + std::to_string(n++);
    std::unique_ptr<disktest::SmallTmpfs> tmpfs;
    std::string home = base + "/home";
    if (c.tmpfs) {
      tmpfs = std::make_unique<disktest::SmallTmpfs>(base, 1048576);
      if (!tmpfs->mounted()) {
        std::printf("[ SKIPPED  ] %s: tmpfs cannot be mounted here\n", c.name);
        continue;
      }
    } else {
      fs::create_directories(home);
      std::ofstream(home + "/" + key + "_MV") << "in the way";
    }
    for (int round = 0; round < 2; ++round) {
      Play p = play(home, url_);
      ASSERT_TRUE(p.ok) << c.name << " " << round << ": " << p.line;
      EXPECT_EQ(p.sha, sha_) << c.name << " " << round;
    }
    // What was kept is intact.
    int kept = 0;
    for (int b = 0; b < 7; ++b) {
      std::string chunk = home + "/" + key + "_MV/" + decimal_text(b);
      if (fs::exists(chunk)) {
        EXPECT_TRUE(chunk_is_valid(chunk)) << c.name << " " << b;
        ++kept;
      }
    }
    EXPECT_LE(kept, c.max_kept) << c.name;
    if (c.max_kept > 0) {
      EXPECT_GE(kept, 1) << c.name;
    }
    // With the server gone the play cannot finish, and says so instead of serving wrong bytes.
    nginx_->stop();
    Play gone = play(home, url_, 1500);
    EXPECT_FALSE(gone.ok) << c.name << ": " << gone.line;
    EXPECT_LT(gone.bytes, 1585000) << c.name;
    tmpfs.reset();
  }
}

TEST_F(DiskReplayTest, CopyAndTrashReachTheDiskCacheThroughTheFunctionInterface) {
  start_nginx("Ct1");
  const std::string home = root_ + "/home";
  // In this process: a fresh cache instance on a scratch home.
  cache_manager_t::destroy_instance();
  ASSERT_EQ(rwstream_init(home.c_str(), 32, 16), 0);
  const std::string address = "rwstream://[[:url=\"" + url_ + "\":]][[:playerid=\"3\":]][[:ads=\"0\":]]";
  int index = rwstream_open(address.c_str());
  ASSERT_GE(index, 0);
  std::vector<uint8_t> buffer(65536);
  int64_t total = 0;
  const int64_t deadline = platform::now_ms() + 60000;
  for (;;) {
    int n = rwstream_read(index, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) total += n;
    if (n == kRwsEndOfStream || platform::now_ms() > deadline) break;
  }
  rwstream_close(index);
  ASSERT_EQ(total, 1585000);

  struct Case {
    const char* id;
    std::string path;
    int want;
  };
  const std::string out = root_ + "/copy.bin";
  const Case cases[] = {{"Ct1", out, 0},           {"../home/Ct1", root_ + "/x1", -1}, {"a/b", root_ + "/x2", -1},
                        {"..", root_ + "/x3", -1}, {"Unknown", root_ + "/x4", -1}};
  for (const auto& c : cases) EXPECT_EQ(rwstream_copy_cached(c.id, c.path.c_str()), c.want) << c.id;
  EXPECT_EQ(rwstream_copy_cached(nullptr, out.c_str()), -1);
  EXPECT_EQ(rwstream_copy_cached("Ct1", nullptr), -1);
  EXPECT_EQ(testsupport::sha256_file(out), sha_);
  for (const char* x : {"/x1", "/x2", "/x3", "/x4"}) EXPECT_FALSE(fs::exists(root_ + x)) << x;

  // Trashing the address turns its chunks into spares; its size stays.
  auto* disk = dynamic_cast<ExternalCache*>(cache_manager_t::instance().storage());
  ASSERT_NE(disk, nullptr);
  const int spares = disk->manager().count(kListSpare);
  rwstream_trash(address.c_str());
  ASSERT_TRUE(disk->manager().wait_idle(10000));
  EXPECT_EQ(disk->manager().count(kListSpare), spares + 7);
  EXPECT_EQ(disk->manager().count(kListMainVideo), 0);
  EXPECT_TRUE(fs::exists(home + "/Ct1_MV/info"));
  EXPECT_FALSE(fs::exists(home + "/Ct1_MV/0"));
  EXPECT_EQ(rwstream_copy_cached("Ct1", out.c_str()), -1);
  EXPECT_FALSE(fs::exists(out));
  cache_manager_t::destroy_instance();
}

}  // namespace disk_rwstream_test
}  // namespace
