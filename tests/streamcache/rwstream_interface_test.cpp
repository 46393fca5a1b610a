// The stream cache's function interface end to end: "rwstream://" addresses of files served by
// nginx (or our fault server) on loopback, read, sought and closed through rwstream_*.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>

#include "cache_test_util.h"
#include "platform/clock.h"
#include "streamcache/cache_manager.h"
#include "streamcache/error_tags.h"
#include "streamcache/external_cache.h"
#include "streamcache/rwstream.h"
#include "streamcache/settings.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace streamcache {
namespace {
namespace rwstream_interface_test {

using cachetest::file_bytes;
using cachetest::rws_address;

// Drives the rwstream_* functions as a player would, with open, read, seek, close and statistics,
// and compares the bytes, positions and error tags that come back with the files being served. One
// nginx and its media files serve the whole suite, while the cache manager singleton lives for a
// single test: each test calls rwstream_init itself and the fixture destroys the manager
// afterwards. Two tests put a fault server in nginx's place to send replies that stall. Reads go
// mainly through read_all and read_some, which retry time-outs so that a slow machine does not
// look like an error.
constexpr int64_t kMB = 1048576;

// Reads the whole stream in `chunk`-byte reads until 'GEOF'; stops on any other error.
std::string read_all(int index, int chunk, int* last = nullptr) {
  // A time-out is not an end here: the loop asks again until another error arrives or two minutes
  // have passed. Since reads append what they return, short reads are fine and the result is
  // simply the bytes in the order they were handed out.
  std::string out;
  std::string buffer(static_cast<size_t>(chunk), '\0');
  int n = 0;
  const int64_t deadline = platform::now_ms() + 120000;
  while (platform::now_ms() < deadline) {
    n = rwstream_read(index, reinterpret_cast<uint8_t*>(buffer.data()), chunk);
    if (n > 0) {
      out.append(buffer.data(), static_cast<size_t>(n));
    } else if (n != kRwsReadTimeout) {
      break;
    }
  }
  // Holds whatever ended the loop. If the deadline did, this is a byte count or the time-out tag,
  // so a caller that expects kRwsEndOfStream also notices a read that never finished.
  if (last) *last = n;
  return out;
}

// Gathers `length` bytes over as many reads as it takes, retrying time-outs for up to 30 seconds.
// After an error or the deadline it returns what it has, so callers compare the whole string and a
// short result shows as a mismatch.
std::string read_some(int index, int length) {
  std::string out;
  std::string buffer(static_cast<size_t>(length), '\0');
  const int64_t deadline = platform::now_ms() + 30000;
  while (static_cast<int>(out.size()) < length && platform::now_ms() < deadline) {
    // Asks only for what is still missing, so on success the stream position has moved by exactly
    // `length`. The seek and sharing tests count on that.
    const int n = rwstream_read(index, reinterpret_cast<uint8_t*>(buffer.data()), length - static_cast<int>(out.size()));
    if (n > 0) {
      out.append(buffer.data(), static_cast<size_t>(n));
    } else if (n != kRwsReadTimeout) {
      break;
    }
  }
  return out;
}

class RwstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    big_path_ = cachetest::random_file("cache-random-50m.bin", 50 * kMB);
    // The same inputs and codecs go into all three clips; only the extension of the file name
    // differs.
    const std::string clip = "-f lavfi -i testsrc=duration=2:size=320x160:rate=25 -f lavfi -i sine=duration=2 ";
    mp4_path_ = testsupport::ensure_media("cache-clip.mp4", clip + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    ts_path_ = testsupport::ensure_media("cache-clip.ts", clip + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    flv_path_ = testsupport::ensure_media("cache-clip.flv", clip + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    nginx_ = std::make_unique<testsupport::NginxServer>("127.0.0.2");
    nginx_->add_file("v/fileid/rand50/data.bin", big_path_);
    nginx_->add_file("v/fileid/clipmp4/clip.mp4", mp4_path_);
    nginx_->add_file("v/fileid/clipts/clip.ts", ts_path_);
    nginx_->add_file("v/fileid/clipflv/clip.flv", flv_path_);
    // The same clip under a path without a "fileid" part, for the case where two opens of one
    // address must not share a stream.
    nginx_->add_file("v/nomarker/clip.mp4", mp4_path_);
    ASSERT_TRUE(nginx_->start());
    // Kept in memory so that tests can compare any range of the big file with substr instead of
    // reading the disk again.
    big_ = file_bytes(big_path_);
  }
  static void TearDownTestSuite() { nginx_.reset(); }
  // Needed after every test because a second rwstream_init changes nothing while a manager exists:
  // without this, the next test would run with the sizes and streams of the previous one.
  void TearDown() override { cache_manager_t::destroy_instance(); }

  static std::string url(const std::string& path) { return nginx_->url(path); }

  static inline std::unique_ptr<testsupport::NginxServer> nginx_;
  static inline std::string big_path_, mp4_path_, ts_path_, flv_path_, big_;
};

TEST_F(RwstreamTest, OpenRefusesBadAddressesWithTheirTags) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const std::string good = url("/v/fileid/clipmp4/clip.mp4");
  struct Case {
    std::string address;
    int want;
  };
  // A sound url part with a missing or malformed player id, or without the ads part, gives
  // kRwsBadPlayerId. Damage to the list itself, such as a repeated url or a space between two
  // parts, gives kRwsBadUrl even though the player id is fine.
  const Case cases[] = {
      {"rwstream://[[:url=\"\":]]", kRwsBadUrl},   // 23 characters
      {"rwstream://[[:url=\"a\":]]", kRwsBadPlayerId},  // 24: parses, but has no player id
      {"rwstream://[[:url=\"" + good + "\":]][[:ads=\"0\":]]", kRwsBadPlayerId},
      {"rwstream://[[:url=\"" + good + "\":]][[:playerid=\"1\":]]", kRwsBadPlayerId},
      {rws_address(good, 1, 2), kRwsBadPlayerId},
      {rws_address(good, 1, -1), kRwsBadPlayerId},
      {rws_address(good, -3, 0), kRwsBadPlayerId},
      {"rwstream://[[:url=\"" + good + "\":]][[:playerid=\"7a\":]][[:ads=\"0\":]]", kRwsBadPlayerId},
      {"rwstream://[[:url=\"" + good + "\":]][[:url=\"" + good + "\":]][[:playerid=\"1\":]][[:ads=\"0\":]]",
       kRwsBadUrl},
      {"rwstream://[[:url=\"" + good + "\":]] [[:playerid=\"1\":]][[:ads=\"0\":]]", kRwsBadUrl},
      {"", kRwsBadUrl},
  };
  for (const auto& c : cases) EXPECT_EQ(rwstream_open(c.address.c_str()), c.want) << c.address;
  EXPECT_EQ(rwstream_open(nullptr), kRwsBadUrl);
  // "+7" reads as player 7.
  const int index = rwstream_open(
      ("rwstream://[[:url=\"" + good + "\":]][[:playerid=\"+7\":]][[:ads=\"0\":]]").c_str());
  ASSERT_GE(index, 0);
  // One key and one player share a stream, so getting the same index back shows that "+7" and 7
  // named the same player.
  EXPECT_EQ(rwstream_open(rws_address(good, 7).c_str()), index);
  rwstream_close(index);
  // Two opens succeeded on this index, so it takes two closes to let the stream go.
  rwstream_close(index);
}

TEST_F(RwstreamTest, WholeFilesReadBackWithTheirDigest) {
  // The smallest memory setting: the 50 MB file slides its window many times.
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  struct Case {
    std::string path;
    std::string file;
  };
  const Case cases[] = {{"/v/fileid/clipmp4/clip.mp4", mp4_path_},
                        {"/v/fileid/clipts/clip.ts", ts_path_},
                        {"/v/fileid/clipflv/clip.flv", flv_path_},
                        {"/v/fileid/rand50/data.bin", big_path_}};
  for (const auto& c : cases) {
    const int index = rwstream_open(rws_address(url(c.path), 1).c_str());
    ASSERT_GE(index, 0) << c.path;
    // The size is already known when the open returns, before any read. The query must not move
    // the position, or the digest below would miss the start of the file.
    EXPECT_EQ(rwstream_seek(index, 0, kRwsSeekSize), cachetest::file_size(c.file));
    int last = 0;
    const std::string got = read_all(index, 32768, &last);
    EXPECT_EQ(last, kRwsEndOfStream) << c.path;
    // Checked apart from the digest so that a failure tells a truncated read from wrong bytes.
    EXPECT_EQ(got.size(), static_cast<size_t>(cachetest::file_size(c.file))) << c.path;
    EXPECT_EQ(testsupport::sha256_hex(got.data(), got.size()), testsupport::sha256_file(c.file)) << c.path;
    rwstream_close(index);
  }
  EXPECT_EQ(cache_manager_t::instance().open_streams(), 0);
}

TEST_F(RwstreamTest, SeeksLandOnTheRightBytes) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const int index = rwstream_open(rws_address(url("/v/fileid/rand50/data.bin"), 2).c_str());
  ASSERT_GE(index, 0);
  const int64_t size = static_cast<int64_t>(big_.size());
  struct Case {
    int64_t offset;
    int whence;
    int64_t want_position;  // what the seek answers
  };
  // The cases run in order on one stream, so each starts where the one before stopped. The last
  // depends on it: 3 MB is 3145728, the read there adds 4096, and 1000 more gives 3150824.
  const Case cases[] = {
      {0, kRwsSeekSet, 0},
      {1023, kRwsSeekSet, 1023},
      {1024, kRwsSeekSet, 1024},
      {262143, kRwsSeekSet, 262143},
      {262144, kRwsSeekSet, 262144},
      {40 * kMB + 17, kRwsSeekSet, 40 * kMB + 17},  // far outside the window
      {5, kRwsSeekSet, 5},                          // and back to the start
      {size - 1, kRwsSeekSet, size - 1},
      {size, kRwsSeekSet, size},
      {size + 99, kRwsSeekSet, size},
      {-10, kRwsSeekEnd, size - 10},
      {3 * kMB, kRwsSeekSet, 3 * kMB},
      {1000, kRwsSeekCur, 3 * kMB + 4096 + 1000},  // after the 4096 bytes read there
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rwstream_seek(index, c.offset, c.whence), c.want_position) << c.offset << " " << c.whence;
    // Seeks to the end or beyond it stop at the size, and there the only right answer is the end
    // of the stream, not a byte.
    if (c.want_position >= size) {
      uint8_t byte = 0;
      EXPECT_EQ(rwstream_read(index, &byte, 1), kRwsEndOfStream);
      continue;
    }
    // Near the end fewer than 4096 bytes are left: from size - 10 only 10 can be read. The
    // position check below uses the same figure.
    const int64_t want = std::min<int64_t>(4096, size - c.want_position);
    EXPECT_TRUE(read_some(index, static_cast<int>(want)) == big_.substr(c.want_position, want)) << c.offset;
    if (c.whence == kRwsSeekCur) continue;
    // The size query answers the size and leaves the position alone.
    EXPECT_EQ(rwstream_seek(index, 0, kRwsSeekSize), size);
    // A seek by 0 from the current position moves nothing and so serves to ask where the stream
    // stands.
    EXPECT_EQ(rwstream_seek(index, 0, kRwsSeekCur), c.want_position + want);
  }
  // Targets before the start or beyond 64 bits are refused and leave the position alone.
  const int64_t position = rwstream_seek(index, 0, kRwsSeekCur);
  // Only this target and the INT64_MIN one lie before the start. The two with INT64_MAX overflow
  // when added to a position or size above 0, so the sum has to be checked before it is used.
  EXPECT_EQ(rwstream_seek(index, -1, kRwsSeekSet), -EINVAL);
  EXPECT_EQ(rwstream_seek(index, INT64_MAX, kRwsSeekCur), -EINVAL);
  EXPECT_EQ(rwstream_seek(index, INT64_MAX, kRwsSeekEnd), -EINVAL);
  EXPECT_EQ(rwstream_seek(index, INT64_MIN, kRwsSeekEnd), -EINVAL);
  // Still 3154920, that is 3150824 plus the 4096 bytes of the last case: a refused seek must not
  // leave a half-applied position.
  EXPECT_EQ(rwstream_seek(index, 0, kRwsSeekCur), position);
  rwstream_close(index);
}

TEST_F(RwstreamTest, EndOfStreamGivesGeofAtOnce) {
  // With a read time-out of a minute, a read at the end that waited for data at all would take a
  // minute; "at once" is then anything far below it, however loaded the machine.
  scoped_setting_t long_reads(streamcache::kSettingRwsReadTimeout, 60000);
  // The setting is overridden before init, and the next line confirms that the manager took it up;
  // the time limit further down only means something with the long time-out in force.
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  ASSERT_EQ(cache_manager_t::instance().read_timeout_ms(), 60000);
  const int index = rwstream_open(rws_address(url("/v/fileid/clipts/clip.ts"), 3).c_str());
  ASSERT_GE(index, 0);
  const int64_t size = cachetest::file_size(ts_path_);
  // Also puts the stream at its end, which the first two cases need because they do not seek.
  ASSERT_EQ(static_cast<int64_t>(read_all(index, 65536).size()), size);
  struct Case {
    const char* how;
    bool seek;
    int64_t offset;
    int whence;
    int length;
  };
  const Case cases[] = {
      {"after reading to the end", false, 0, 0, 1},
      {"a zero-length read there", false, 0, 0, 0},
      {"after a seek to the end", true, size, kRwsSeekSet, 65536},
      {"after a seek past the end", true, size + 12345, kRwsSeekSet, 1},
      {"after a seek relative to the end", true, 0, kRwsSeekEnd, 4096},
  };
  uint8_t buffer[65536];
  for (const auto& c : cases) {
    if (c.seek) {
      // Holds for all seeking cases alike, since a target past the end is answered with the size.
      ASSERT_EQ(rwstream_seek(index, c.offset, c.whence), size) << c.how;
    }
    // Taken after the seek, so that only the read is timed.
    const int64_t start = platform::now_ms();
    // At the end even a zero-length read reports the end of the stream; on a stream that is merely
    // stalled the same call gives the time-out tag.
    EXPECT_EQ(rwstream_read(index, buffer, c.length), kRwsEndOfStream) << c.how;
    EXPECT_LT(platform::now_ms() - start, 5000) << c.how << ": the read waited for data";
  }
  rwstream_close(index);
}

TEST_F(RwstreamTest, MissingFileFailsTheOpenAndRecordsTheStatusForThePlayer) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  // The open needs the file's size and a 404 gives none, so the caller sees only kRwsNoSize. The
  // cause has to be fetched separately, by player id.
  EXPECT_EQ(rwstream_open(rws_address(url("/v/fileid/nothere/x.bin"), 4).c_str()), kRwsNoSize);
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 4), kH404);
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 4), 0);  // read once
  // A failed open returns no index that could be closed, so it must not leave a stream behind.
  EXPECT_EQ(cache_manager_t::instance().open_streams(), 0);
}

TEST_F(RwstreamTest, AHeaderThatNeverEndsFailsTheOpenAfterTheRealOpenTimeOut) {
  int open_timeout = 0;
  ASSERT_TRUE(get_int(kStreamOpenTimeout, open_timeout));
  ASSERT_EQ(open_timeout, 10000);
  // A status line one byte a second: every byte inside the TCP read time-out, the line never ended.
  testsupport::FaultServer server(
      [](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
        // Runs until a send or a stall reports failure, so the server keeps dribbling for as long
        // as the client stays connected.
        while (c.send("H") && c.stall(1000)) {
        }
      },
      "127.0.0.2");
  ASSERT_TRUE(server.start());
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const int64_t t0 = platform::now_ms();
  EXPECT_EQ(rwstream_open(rws_address(server.url("/v/fileid/dribble/x.bin"), 8).c_str()), kRwsNoSize);
  const int64_t took = platform::now_ms() - t0;
  // The lower bound shows that the open waited its full 10 seconds and did not fail for some other
  // reason; the upper one, 40 seconds in all, leaves room for a loaded machine.
  EXPECT_GE(took, open_timeout);
  EXPECT_LT(took, open_timeout + 30000) << "the open outlived its time-out by far";
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 8), kHTOT);
  EXPECT_EQ(cache_manager_t::instance().open_streams(), 0);
  server.stop();
}

TEST_F(RwstreamTest, NoDataWithinTheReadTimeoutGivesGsto) {
  // Headers and a first part of the body, then silence: reads after the first part time out.
  const std::string body(300000, 'x');
  testsupport::FaultServer server(
      [&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
        // The headers are complete and carry the total size, so the open succeeds and only the
        // later reads run dry.
        c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: 300000\r\nContent-Range: bytes 0-299999/300000\r\n\r\n");
        c.send(body.substr(0, 10240));
        // Keeps the connection open, so the client meets silence and not a dropped connection.
        c.stall_until_closed();
      },
      "127.0.0.2");
  ASSERT_TRUE(server.start());
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const int index = rwstream_open(rws_address(server.url("/v/fileid/stall/x.bin"), 5).c_str());
  ASSERT_GE(index, 0);
  // Takes exactly the 10240 bytes that were sent; any left over would satisfy the next read and
  // hide the time-out.
  EXPECT_TRUE(read_some(index, 10240) == body.substr(0, 10240));
  std::string buffer(4096, '\0');
  EXPECT_EQ(rwstream_read(index, reinterpret_cast<uint8_t*>(buffer.data()), 4096), kRwsReadTimeout);
  // A zero length answers the last negative error, or 'GSTO', at once.
  EXPECT_EQ(rwstream_read(index, reinterpret_cast<uint8_t*>(buffer.data()), 0), kRwsReadTimeout);
  rwstream_close(index);
  server.stop();
}

TEST_F(RwstreamTest, SecondOpenSharesTheStreamUntilItsLastClose) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const std::string address = rws_address(url("/v/fileid/rand50/data.bin"), 6);
  const int first = rwstream_open(address.c_str());
  ASSERT_GE(first, 0);
  EXPECT_TRUE(read_some(first, 100000) == big_.substr(0, 100000));
  // Same key and player: the same stream, left as it is.
  EXPECT_EQ(rwstream_open(address.c_str()), first);
  // Going on at byte 100000 shows that the second open did not rewind the shared stream.
  EXPECT_TRUE(read_some(first, 1000) == big_.substr(100000, 1000));
  // Another player, and a URL without a file id, get streams of their own.
  const int other_player = rwstream_open(rws_address(url("/v/fileid/rand50/data.bin"), 7).c_str());
  const std::string no_marker = rws_address(url("/v/nomarker/clip.mp4"), 6);
  const int a = rwstream_open(no_marker.c_str());
  const int b = rwstream_open(no_marker.c_str());
  EXPECT_NE(other_player, first);
  // Same address and same player, yet two streams: without a file id there is no key to share by.
  EXPECT_NE(a, b);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  rwstream_close(first);
  // The first of two closes only gives up one hold. The stream still works and keeps its position,
  // now 101000.
  EXPECT_TRUE(read_some(first, 1000) == big_.substr(101000, 1000));
  rwstream_close(first);
  uint8_t byte = 0;
  // After the last close the index must be refused with a negative result, not served from what
  // was cached.
  EXPECT_LT(rwstream_read(first, &byte, 1), 0);
  for (int i : {other_player, a, b}) rwstream_close(i);
  EXPECT_EQ(cache_manager_t::instance().open_streams(), 0);
}

TEST_F(RwstreamTest, InitClampsItsSizesAndASecondCallChangesNothing) {
  struct Case {
    int64_t memory_mb;
    int blocks;
  };
  // Four blocks go to a megabyte, so 40 MB gives 160. A size of 0 is raised to the 64 blocks of 16
  // MB, and 2000 is cut to 256, which is 64 MB.
  const Case cases[] = {{0, 64}, {16, 64}, {40, 160}, {2000, 256}};
  for (const auto& c : cases) {
    ASSERT_EQ(rwstream_init("", 0, c.memory_mb), 0);
    EXPECT_EQ(cache_manager_t::instance().pool().initial_blocks(), c.blocks) << c.memory_mb;
    // Had this call taken effect, the pool would have 160 blocks.
    EXPECT_EQ(rwstream_init("", 0, 40), 0);
    EXPECT_EQ(cache_manager_t::instance().pool().initial_blocks(), c.blocks) << c.memory_mb;
    // Without this the init of the next case would be such a second call and be ignored.
    cache_manager_t::destroy_instance();
  }
}

TEST_F(RwstreamTest, DiskSizeIsClampedForTheDiskCache) {
  struct Case {
    int64_t disk_mb;
    int64_t bytes;
  };
  // The limits are 32 MB and 2048 MB: 0 is raised, 5000 is cut, and 100 passes unchanged.
  const Case cases[] = {{0, 32 * kMB}, {100, 100 * kMB}, {5000, 2048 * kMB}};
  for (const auto& c : cases) {
    const std::string home = testsupport::make_scratch_dir("cache-home");
    ASSERT_EQ(rwstream_init(home.c_str(), c.disk_mb, 16), 0);
    // The cast gives null unless the storage really is the disk cache, so the size is read only
    // after the check below.
    auto* disk = dynamic_cast<ExternalCache*>(cache_manager_t::instance().storage());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->disk_bytes(), c.bytes) << c.disk_mb;
    cache_manager_t::destroy_instance();
  }
}

TEST_F(RwstreamTest, StatisticsBeforeAndAfterInit) {
  for (int kind : {0, 1, 2}) EXPECT_EQ(rwstream_get_player_stat(kind, 1), -1);
  EXPECT_EQ(rwstream_get_speed(), 0u);
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  // Start values other than 0, so that the zeros checked below must have been written by the call.
  int64_t average = 7, maximum = 7, minimum = 7;
  rwstream_get_speed_stats(&average, &maximum, &minimum);
  EXPECT_EQ(average, 0);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(minimum, 0);
  // An unknown kind still gives -1 after init, while a known one with nothing recorded gives 0.
  EXPECT_EQ(rwstream_get_player_stat(2, 1), -1);
  EXPECT_EQ(rwstream_get_player_stat(0, 1), 0);

  const int index = rwstream_open(rws_address(url("/v/fileid/clipmp4/clip.mp4"), 300).c_str());
  ASSERT_GE(index, 0);
  read_all(index, 32768);
  EXPECT_GE(rwstream_get_speed(), static_cast<uint32_t>(cachetest::file_size(mp4_path_) / 1000));
  // The average may turn up only some time after the reads, so it is polled for up to 10 seconds.
  // The two null pointers are for figures that are not wanted.
  ASSERT_TRUE(cachetest::wait_until([] {
    int64_t avg = 0;
    rwstream_get_speed_stats(&avg, nullptr, nullptr);
    return avg > 0;
  }, 10000));
  rwstream_get_speed_stats(&average, &maximum, &minimum);
  EXPECT_GE(maximum, average);
  EXPECT_LE(minimum, average);
  rwstream_reset_speed_stats();
  rwstream_get_speed_stats(&average, &maximum, &minimum);
  EXPECT_EQ(average + maximum + minimum, 0);
  rwstream_close(index);

  // Players 256 apart share their slots; the first connection cleared the error of player 300.
  EXPECT_EQ(rwstream_open(rws_address(url("/v/fileid/nothere/y.bin"), 300).c_str()), kRwsNoSize);
  // 300 - 256 = 44, so the error recorded for player 300 is found under 44. Reading it clears the
  // shared slot, which is why 300 then gets 0.
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 44), kH404);
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 300), 0);
}

TEST_F(RwstreamTest, CopyCachedNeedsADiskStorage) {
  EXPECT_EQ(rwstream_copy_cached("abc", "/tmp/x"), -1);  // not initialised
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const std::string target = testsupport::make_scratch_dir("cache-copy") + "/copy.bin";
  EXPECT_EQ(rwstream_copy_cached(nullptr, target.c_str()), -1);
  EXPECT_EQ(rwstream_copy_cached("clipmp4", nullptr), -1);
  // Memory only: nothing can be copied, and that is a failure, not a silent success.
  EXPECT_EQ(rwstream_copy_cached("clipmp4", target.c_str()), -1);
  // The size of -1 shows that the refused copy did not leave an empty file at the target either.
  EXPECT_EQ(cachetest::file_size(target), -1);
  // Trashing goes to a storage that keeps nothing: no effect, whatever the address.
  rwstream_trash(nullptr);
  rwstream_trash(rws_address(url("/v/fileid/clipmp4/clip.mp4"), 1).c_str());
}

// Starts at the largest value so that the first player id asked about replaces it. Atomic because
// the callback can run on several download threads at once.
std::atomic<int> g_lowest_interrupt_player{INT32_MAX};
int interrupt_player_9(int player_id) {
  // Lowers the minimum without a lock. A failed exchange reloads `lowest`, so the loop compares
  // again and stops once another thread has stored an id as small: with 9 stored, a late 12
  // changes nothing.
  int lowest = g_lowest_interrupt_player.load();
  while (player_id < lowest && !g_lowest_interrupt_player.compare_exchange_weak(lowest, player_id)) {
  }
  return player_id == 9 ? 1 : 0;
}

TEST_F(RwstreamTest, InterruptCallbackStopsThatPlayersDownloads) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  rwstream_set_interrupt_callback(&interrupt_player_9);
  // The callback stops the download before the size is known, so the open itself fails, and the
  // abort is recorded for player 9. Player 10 then opens the same file without trouble.
  EXPECT_EQ(rwstream_open(rws_address(url("/v/fileid/clipts/clip.ts"), 9).c_str()), kRwsNoSize);
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 9), kHABT);
  const int index = rwstream_open(rws_address(url("/v/fileid/clipts/clip.ts"), 10).c_str());
  EXPECT_GE(index, 0);
  rwstream_close(index);
  // Streams closed with downloads in flight never ask about a cleared (-1) player.
  for (int round = 0; round < 5; ++round) {
    const int big = rwstream_open(rws_address(url("/v/fileid/rand50/data.bin"), 12).c_str());
    ASSERT_GE(big, 0);
    uint8_t buffer[1024];
    // Data has arrived, so a download has really started, and 1024 bytes of a 50 MB file leave
    // plenty to fetch when the close comes.
    EXPECT_GT(rwstream_read(big, buffer, sizeof buffer), 0);
    rwstream_close(big);
  }
  // Abandoned tasks may still call the callback after their stream is closed. Only when no thread
  // is busy is the minimum final and can the callback be removed.
  EXPECT_TRUE(cachetest::wait_until([] { return cache_manager_t::instance().threads()->busy_count() == 0; }, 20000));
  // A question about player -1 would have stayed behind as the minimum.
  EXPECT_GE(g_lowest_interrupt_player.load(), 0);
  rwstream_set_interrupt_callback(nullptr);
}

TEST_F(RwstreamTest, CdnAddressOfTheHostAStreamCameFrom) {
  ASSERT_EQ(rwstream_init("", 0, 16), 0);
  const std::string address = rws_address(url("/v/fileid/clipts/clip.ts"), 11);
  const int index = rwstream_open(address.c_str());
  ASSERT_GE(index, 0);
  // The result compares directly with inet_addr, so it is an IPv4 address in network byte order.
  EXPECT_EQ(rwstream_get_cdn_ip(address.c_str()), inet_addr("127.0.0.2"));
  // The lookup goes by host: a plain URL with a path that was never opened finds the same address,
  // while a host never contacted gives 0.
  EXPECT_EQ(rwstream_get_cdn_ip(url("/other").c_str()), inet_addr("127.0.0.2"));
  EXPECT_EQ(rwstream_get_cdn_ip("http://127.0.0.9:1/never"), 0u);
  EXPECT_EQ(rwstream_get_cdn_ip(nullptr), 0u);
  rwstream_clear_redirects();
  rwstream_close(index);
}

}  // namespace rwstream_interface_test
}  // namespace
}  // namespace streamcache
