// The "rwstream" input over the real stream cache: reads that wait for data resume when it
// arrives (also when the network went away and came back), interrupts end them promptly, the end
// and the size come through, the CDN address is recorded.
#include "ffmpeg_additions/rwstream_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ffmpeg_additions/shared_state.h"
#include "platform/clock.h"
#include "ffx_stalling_server.h"
#include "streamcache/http_client.h"
#include "streamcache/settings.h"
#include "support/fault_server.h"
#include "support/http_faults.h"
#include "support/media.h"
#include "support/network_drop.h"
#include "support/nginx_server.h"

namespace ffmpeg_additions {
namespace {
namespace rwstream_input_test {

std::string address(const std::string& url, int player) {
  return "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"" + std::to_string(player) +
         "\":]][[:ads=\"0\":]]";
}

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

int flag_interrupt(void* p) { return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0; }

class RwstreamInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(rwstream_init("", 32, 32), 0); }
};

TEST_F(RwstreamInputTest, ReadsWholeStreamThenEndAndAnswersSize) {
  testsupport::NginxServer nginx("127.0.0.4");
  const std::string body = bytes(300000);
  nginx.write_file("a.bin", body);
  ASSERT_TRUE(nginx.start());
  ff_set_cdn_ip(0);
  RwstreamInput in;
  ASSERT_EQ(in.open(address(nginx.url("/a.bin"), 21).c_str()), 0);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  const unsigned char direct[4] = {127, 0, 0, 4};
  const int ip = ff_get_cdn_ip();
  // The cache's DNS answer for the host when it has one, else 127.0.0.1.
  EXPECT_TRUE(std::memcmp(&ip, direct, 4) == 0 || std::memcmp(&ip, loopback, 4) == 0) << ip;
  EXPECT_EQ(in.seek(0, AVSEEK_SIZE), static_cast<int64_t>(body.size()));

  AVIOContext* pb = in.make_avio_context();
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(avio_size(pb), static_cast<int64_t>(body.size()));
  std::string got(body.size() + 10, '\0');
  const int n = avio_read(pb, reinterpret_cast<unsigned char*>(got.data()), static_cast<int>(got.size()));
  EXPECT_EQ(n, static_cast<int>(body.size()));
  got.resize(static_cast<size_t>(std::max(n, 0)));
  EXPECT_TRUE(got == body);
  EXPECT_TRUE(avio_feof(pb));
  EXPECT_EQ(pb->error, 0);  // the end is not an error
  ASSERT_EQ(avio_seek(pb, 1000, SEEK_SET), 1000);
  unsigned char b[4];
  ASSERT_EQ(avio_read(pb, b, 4), 4);
  EXPECT_EQ(std::memcmp(b, body.data() + 1000, 4), 0);
  RwstreamInput::free_avio_context(&pb);

  uint8_t one;
  EXPECT_EQ(in.seek(0, SEEK_END), static_cast<int64_t>(body.size()));
  EXPECT_EQ(in.read(&one, 1), AVERROR_EOF);
  in.close();
  EXPECT_LT(in.read(&one, 1), 0);
}

TEST_F(RwstreamInputTest, OpenFailureIsTheCachesTag) {
  testsupport::NginxServer nginx;
  ASSERT_TRUE(nginx.start());
  struct Case {
    std::string address;
    int want;
  };
  const Case cases[] = {
      {"rwstream://nothing", kRwsBadUrl},
      {"rwstream://[[:url=\"" + nginx.url("/x") + "\":]]", kRwsBadPlayerId},
      {address(nginx.url("/absent.bin"), 22), kRwsNoSize},
  };
  for (const auto& c : cases) {
    RwstreamInput in;
    EXPECT_EQ(in.open(c.address.c_str()), c.want) << c.address;
    uint8_t b;
    EXPECT_EQ(in.read(&b, 1), c.want);
  }
  RwstreamInput in;
  EXPECT_EQ(in.open(nullptr), AVERROR(ENOMEM));
}

// A resource that changes size on the server while it plays ends the read with an I/O error at
// once: the cache will give no more of it, and waiting for data would hang the pipeline.
TEST_F(RwstreamInputTest, AResourceThatChangedSizeEndsTheReadWithAnError) {
  testsupport::NginxServer nginx("127.0.0.4");
  const size_t size = 48u << 20;  // larger than the whole memory cache, so the far end is fetched later
  nginx.write_file("changing.bin", bytes(size));
  ASSERT_TRUE(nginx.start());
  RwstreamInput in;
  ASSERT_EQ(in.open(address(nginx.url("/changing.bin"), 23).c_str()), 0);
  uint8_t b[4096];
  ASSERT_GT(in.read(b, sizeof b), 0);
  nginx.write_file("changing.bin", bytes(size + 4096));
  ASSERT_EQ(in.seek(static_cast<int64_t>(size) - 8192, SEEK_SET), static_cast<int64_t>(size) - 8192);
  int r = 0;
  for (int i = 0; i < 1000 && (r = in.read(b, sizeof b)) > 0; ++i) {
  }
  EXPECT_EQ(r, AVERROR(EIO));
  in.close();
}

// A read that finds no data waits (the cache answers "no data yet" every 200 ms meanwhile) and
// goes on without error once the data arrives; FFmpeg's context never sees a transient error.
TEST_F(RwstreamInputTest, ReadResumesWhenDataArrives) {
  const std::string body = bytes(200000);
  ffxtest::StallingServer server(body, 50 * 1024);
  ASSERT_TRUE(server.start());
  RwstreamInput in;
  ASSERT_EQ(in.open(address(server.url(), 23).c_str()), 0);
  AVIOContext* pb = in.make_avio_context();
  std::atomic<int64_t> done_at{0};
  std::string got(body.size(), '\0');
  int n = 0;
  std::thread reader([&] {
    n = avio_read(pb, reinterpret_cast<unsigned char*>(got.data()), static_cast<int>(got.size()));
    done_at = platform::now_ms();
  });
  platform::sleep_ms(800);  // longer than several cache read time-outs
  const int64_t released_at = platform::now_ms();
  EXPECT_EQ(done_at.load(), 0);
  server.release();
  reader.join();
  EXPECT_GE(done_at.load(), released_at);
  EXPECT_EQ(n, static_cast<int>(body.size()));
  EXPECT_TRUE(got == body);
  EXPECT_EQ(pb->error, 0);
  RwstreamInput::free_avio_context(&pb);
  in.close();
  server.stop();
}

// An interrupt ends a read that waits for data promptly with AVERROR_EXIT; the cache's own waits
// get the pipeline's callback too.
TEST_F(RwstreamInputTest, InterruptEndsAWaitingReadPromptly) {
  const std::string body = bytes(200000);
  ffxtest::StallingServer server(body, 30 * 1024);
  ASSERT_TRUE(server.start());
  static std::atomic<bool> stop{false};
  static std::atomic<int> asked_player{-1};
  stop = false;
  RwstreamInput in;
  ASSERT_EQ(in.open(address(server.url(), 24).c_str(), {flag_interrupt, &stop},
                    [](int player) {
                      asked_player = player;
                      return stop.load() ? 1 : 0;
                    }),
            0);
  std::vector<uint8_t> buf(body.size());
  int total = 0, last = 0;
  std::atomic<int64_t> ended_at{0};
  std::thread reader([&] {
    while ((last = in.read(buf.data() + total, static_cast<int>(buf.size()) - total)) > 0) total += last;
    ended_at = platform::now_ms();
  });
  // Wait until the first part has been read and the reader waits for more.
  const int64_t deadline = platform::now_ms() + 10000;
  while (platform::now_ms() < deadline && ended_at == 0 && asked_player.load() != 24) platform::sleep_ms(10);
  platform::sleep_ms(300);
  const int64_t stopped_at = platform::now_ms();
  stop = true;
  const int64_t late_ms = ffxtest::wait_for_interrupted_read(ended_at, stopped_at);
  reader.join();
  EXPECT_EQ(last, AVERROR_EXIT);
  EXPECT_EQ(total, 30 * 1024);  // the cache hands out whole 1 KiB pieces
  EXPECT_LT(ended_at - stopped_at, ffxtest::prompt_end_ms(late_ms)) << "threads woken up to " << late_ms << " ms late";
  EXPECT_EQ(asked_player.load(), 24);
  server.release();
  in.close();
  rwstream_set_interrupt_callback(nullptr);
  server.stop();
}

// A server whose parts start later than asked once the first one is in: the read that reaches that
// point ends with an I/O error once the cache's downloads give up, without the request storm of a
// read retried every millisecond, and every byte it read before is the file's.
TEST_F(RwstreamInputTest, AReadThatCannotProgressEndsWithAnErrorAfterFewRequests) {
  const std::string body = bytes(400000);
  testsupport::LyingRangeServer server(body, body, testsupport::LyingRangeServer::Lie::kStartsLater, 1, 262144);
  ASSERT_TRUE(server.start());
  streamcache::scoped_setting_t open_timeout(streamcache::kStreamOpenTimeout, 2000);
  // A read that never ends is stopped by the interrupt, far beyond the bound the test is about.
  static std::atomic<bool> stop{false};
  stop = false;
  RwstreamInput in;
  ASSERT_EQ(in.open(address(server.url("/v.bin"), 25).c_str(), {flag_interrupt, &stop}, nullptr), 0);
  std::string got(body.size(), '\0');
  int total = 0, last = 0;
  std::thread reader([&] {
    while ((last = in.read(reinterpret_cast<uint8_t*>(got.data()) + total, static_cast<int>(got.size()) - total)) > 0) {
      total += last;
    }
  });
  std::thread guard([&] {
    const int64_t until = platform::now_ms() + 120000;
    while (platform::now_ms() < until && !stop.load()) platform::sleep_ms(20);
    stop = true;
  });
  reader.join();
  const bool interrupted = stop.exchange(true);
  guard.join();
  EXPECT_FALSE(interrupted) << "the read did not end by itself";
  EXPECT_EQ(last, AVERROR(EIO));
  EXPECT_EQ(total, 262144);
  EXPECT_TRUE(got.compare(0, static_cast<size_t>(total), body, 0, static_cast<size_t>(total)) == 0);
  // One honest answer, then a handful of tries spread over the open time-out.
  EXPECT_LE(server.requests_seen(), 15);
  EXPECT_EQ(rwstream_get_player_stat(kRwsStatLastError, 25), streamcache::kHRNG);
  in.close();
  server.stop();
}

// A network that goes away in the middle of a play and comes back: the read waits through it (the
// player's packet queue runs down meanwhile, and it shows that it is loading) and the whole file
// comes, right, soon after the server is back; while it is away the stream asks a few times a
// second at most. The long drops are longer than any time-out of the cache, and than the 10 s for
// which an unusable answer is borne; the others are shorter, as the way the server is away is all
// they change.
TEST_F(RwstreamInputTest, APlayWaitsOutANetworkThatGoesAwayAndComesBack) {
  using Away = testsupport::DroppingRangeServer::Away;
  struct Case {
    const char* name;
    Away how;
    int away_ms;
  };
  const Case cases[] = {
      {"every connection refused for 14 s", Away::kRefused, 14000},
      {"every connection reset for 3 s", Away::kReset, 3000},
      {"503 to every request for 3 s", Away::kBusy, 3000},
      {"every request closed before its answer for 3 s", Away::kClosed, 3000},
      // Longer than an unusable answer is borne: a connection closed before its answer is the
      // network's passing fault, not the server's answer.
      {"every request closed before its answer for 15 s", Away::kClosed, 15000},
  };
  const std::string body = bytes(6300000);
  const std::string want = testsupport::sha256_hex(body.data(), body.size());
  int player = 26;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DroppingRangeServer server(body, 0);
    server.drop_at(300000);
    ASSERT_TRUE(server.start());
    // A read that never ends is stopped by the interrupt, far beyond the bound the test is about.
    static std::atomic<bool> stop{false};
    stop = false;
    RwstreamInput in;
    ASSERT_EQ(in.open(address(server.url("/v/fileid/drop" + std::to_string(player) + "/v.bin"), player).c_str(),
                      {flag_interrupt, &stop}, nullptr),
              0);
    std::string got;
    int last = 0;
    std::atomic<int64_t> ended_at{0};
    std::thread reader([&] {
      std::vector<uint8_t> buffer(32768);
      while ((last = in.read(buffer.data(), static_cast<int>(buffer.size()))) > 0) {
        got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(last));
      }
      ended_at = platform::now_ms();
    });
    std::thread guard([&] {
      const int64_t until = platform::now_ms() + c.away_ms + 120000;
      while (platform::now_ms() < until && !stop.load()) platform::sleep_ms(20);
      stop = true;
    });
    ASSERT_TRUE(server.wait_dropped(30000));
    testsupport::ConnectionAttemptCounter refused(server.host(), server.port());
    const size_t arrived_before = server.arrival_times_ms().size();
    server.go_away(c.how);
    // The drop lasts its time (only a read that ended would cut it short).
    const int64_t away_at = platform::now_ms();
    while (platform::now_ms() - away_at < c.away_ms && ended_at.load() == 0) platform::sleep_ms(20);
    EXPECT_EQ(ended_at.load(), 0) << "the read ended during the drop: " << last;
    const std::vector<long long> refused_times = refused.times_ms();
    std::vector<long long> arrivals = server.arrival_times_ms();
    arrivals.erase(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(arrived_before));
    const int64_t back_at = platform::now_ms();
    ASSERT_TRUE(server.come_back());
    reader.join();
    const bool interrupted = stop.exchange(true);
    guard.join();
    in.close();
    server.stop();

    EXPECT_FALSE(interrupted) << "the read did not end by itself";
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_EQ(testsupport::sha256_hex(got.data(), got.size()), want) << got.size() << " bytes";
    EXPECT_LE(ended_at.load() - back_at, 10000);
    // One connection attempt at a port that refuses is a burst of refused connections (the client
    // tries its addresses in several passes); those, or the requests that reached the server.
    const std::vector<long long> during =
        c.how == Away::kRefused ? testsupport::attempt_bursts(refused_times, 150) : arrivals;
    std::printf("[   INFO   ] %s: %zu attempts during the drop, whole file %lld ms after the return\n", c.name,
                during.size(), static_cast<long long>(ended_at.load() - back_at));
    if (c.how == Away::kRefused && !refused.ok()) {
      std::printf("[   INFO   ] no raw socket here (CAP_NET_RAW): refused connections not counted\n");
    } else {
      EXPECT_GE(during.size(), 2u);
      EXPECT_LE(testsupport::busiest_second(during, 3), 3) << during.size() << " attempts";
    }
    ++player;
  }
}

}  // namespace rwstream_input_test
}  // namespace
}  // namespace ffmpeg_additions
