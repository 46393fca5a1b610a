// Host name resolution before FFmpeg's own http opens, and the process-wide values it records.
#include "ffmpeg_additions/name_resolver.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ffmpeg_additions/shared_state.h"
#include "ffx_stalling_server.h"
#include "platform/clock.h"

namespace ffmpeg_additions {
namespace {

int as_int(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[4] = {a, b, c, d};
  int v;
  std::memcpy(&v, bytes, 4);
  return v;
}

NameLookup slow_lookup(int64_t ms, int result = 0) {
  return [ms, result](const std::string&, const std::string&, uint32_t* ip) {
    platform::sleep_ms(ms);
    const unsigned char b[4] = {127, 0, 0, 9};
    std::memcpy(ip, b, 4);
    return result;
  };
}

// A quick answer is still looked at only after the first 500 ms; then the address and the status
// are recorded.
TEST(NameResolver, QuickAnswerIsTakenAtTheFirstLookAfterHalfASecond) {
  ff_set_cdn_ip(0);
  ff_set_status_code(0);
  const int64_t start = platform::now_ms();
  EXPECT_EQ(resolve_host_name("localhost", 80, {nullptr, nullptr}), 0);
  const int64_t took = platform::now_ms() - start;
  EXPECT_GE(took, 500);
  EXPECT_EQ(ff_get_cdn_ip(), as_int(127, 0, 0, 1));
  EXPECT_EQ(ff_get_status_code(), kFfStatusNameResolved);
}

TEST(NameResolver, FailuresRecordStatus104) {
  struct Case {
    const char* name;
    NameResolverTiming timing;
    NameLookup lookup;
    int want;
  };
  const Case cases[] = {
      {"answer later than the budget", {50000, 300000}, slow_lookup(3000), AVERROR(EIO)},
      {"name unknown", {50000, 10000000}, slow_lookup(0, EAI_NONAME), AVERROR(EIO)},
  };
  for (const auto& c : cases) {
    ff_set_status_code(0);
    ff_set_cdn_ip(0);
    const int64_t start = platform::now_ms();
    EXPECT_EQ(resolve_host_name("media.example", 80, {nullptr, nullptr}, c.timing, c.lookup), c.want)
        << c.name;
    EXPECT_LT(platform::now_ms() - start, 2500) << c.name;
    EXPECT_EQ(ff_get_status_code(), kFfStatusNameUnresolved) << c.name;
    EXPECT_EQ(ff_get_cdn_ip(), 0) << c.name;
  }
  struct Bad {
    std::string host;
    int port;
  };
  for (const auto& b : {Bad{"", 80}, Bad{"h", 0}, Bad{"h", 65536}})
    EXPECT_EQ(resolve_host_name(b.host, b.port, {nullptr, nullptr}), AVERROR(EINVAL));
  EXPECT_EQ(resolve_url_host("ftp://localhost/x", {nullptr, nullptr}), AVERROR(EINVAL));
}

// The lookup answers only after 20 s; the interrupt ends the wait long before, and only it can:
// the result says so.
TEST(NameResolver, InterruptEndsTheWaitPromptly) {
  std::atomic<bool> stop{false};
  AVIOInterruptCB cb = {[](void* p) { return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0; }, &stop};
  std::atomic<int64_t> stopped_at{0}, ended_at{0}, late_ms{0};
  // Read before the stopper starts its 700 ms, not after: it may be under way before this thread
  // gets its core back.
  const int64_t start = platform::now_ms();
  std::thread stopper([&] {
    platform::sleep_ms(700);
    stopped_at = platform::now_ms();
    stop = true;
    late_ms = ffxtest::wait_for_interrupted_read(ended_at, stopped_at);
  });
  EXPECT_EQ(resolve_host_name("media.example", 80, cb, {}, slow_lookup(20000)), AVERROR_EXIT);
  ended_at = platform::now_ms();
  stopper.join();
  EXPECT_GE(ended_at - start, 700);
  EXPECT_GE(ended_at, stopped_at);
  EXPECT_LT(ended_at - stopped_at, ffxtest::prompt_end_ms(late_ms)) << "threads woken up to " << late_ms << " ms late";
  EXPECT_EQ(ff_get_status_code(), kFfStatusNameUnresolved);
}

TEST(SharedState, ValuesAndUserAgent) {
  ff_set_cur_idx(4);
  ff_set_cur_idx(-1);  // ignored
  EXPECT_EQ(ff_get_cur_idx(), 4);
  ff_set_cdn_ip(as_int(10, 1, 2, 3));
  EXPECT_EQ(ff_get_cdn_ip(), as_int(10, 1, 2, 3));
  ff_http_set_user_agent("a/1");
  ff_http_set_user_agent("b/2");
  EXPECT_EQ(ff_http_get_user_agent(), "b/2");
  ff_http_set_user_agent(nullptr);
  EXPECT_EQ(ff_http_get_user_agent(), "");
}

}  // namespace
}  // namespace ffmpeg_additions
