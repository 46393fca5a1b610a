// The DNS cache: literals, expiry and background refresh, lookups that never answer, the CDN address.
// Resolution goes through a resolver seam here (a table and a gate); the system resolver is exercised
// in a network namespace of its own (dns_netns_test.cpp).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "streamcache/dns_cache.h"
#include "streamcache/error_tags.h"
#include "streamcache/settings.h"
#include "streamcache/tcpclient.h"
#include "support/fault_server.h"
#include "tcp_test_util.h"

namespace streamcache {
namespace {

// The result is in network byte order, as inet_pton writes it. The struct starts zeroed, so text
// that does not parse gives 0, the same value the tests expect from cdn_address when it has no
// answer.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A resolver answering from a table, optionally held at a gate until the test opens it.
struct TableResolver {
  // Guards the gate and the counters, which lookup threads and the test body share. The tests fill
  // the table before their first lookup, so they write it without the lock.
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::pair<std::string, int>>> table;
  bool gate_open = true;
  // Counts every entry into resolve, whether or not the gate lets it through.
  int calls = 0;
  // Threads now held at the gate. With the gate open it goes up and down under one hold of the
  // lock, so other threads never see that step.
  int waiting = 0;

  address_list_t resolve(const std::string& host, const std::string& port) {
    std::unique_lock<std::mutex> lock(m);
    ++calls;
    ++waiting;
    // The gate and wait_waiting share one condition variable, so every change wakes all waiters
    // and each checks its own predicate.
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
    --waiting;
    auto it = table.find(host);
    if (it == table.end()) return make_numeric_list({{host, std::stoi(port)}});  // literals
    // A copy, so that filling in the port leaves the table as the test wrote it for the next
    // lookup.
    auto entries = it->second;
    for (auto& e : entries) e.second = std::stoi(port);
    return make_numeric_list(entries);
  }
  void close_gate() {
    std::lock_guard<std::mutex> lock(m);
    gate_open = false;
  }
  void open_gate() {
    {
      // The lock is dropped before the notify, so woken threads do not run straight into a mutex
      // still held here.
      std::lock_guard<std::mutex> lock(m);
      gate_open = true;
    }
    cv.notify_all();
  }
  // Lets a test go on only when n lookups are really inside the resolver, in place of a sleep.
  // Returns false if that does not happen within the timeout.
  bool wait_waiting(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return waiting >= n; });
  }
};

// A clock the test moves.
struct FakeClock {
  // Atomic because one test moves it from a caller thread while other threads read it.
  std::atomic<int64_t> now{1000};
  dns_list_t::clock_t fn() {
    // Holds a pointer to this clock, so the clock must outlive the caches that use it. As a
    // fixture member it outlives those made in a test body.
    return [this] { return now.load(); };
  }
};

struct DnsCacheTest : ::testing::Test {
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  FakeClock clock;
  dns_list_t::resolver_t seam() {
    auto r = resolver;  // shared: a detached lookup thread may outlive the test body
    return [r](const std::string& h, const std::string& p) { return r->resolve(h, p); };
  }
  // Several tests end with the gate still shut. Opening it here lets their lookup threads leave
  // resolve instead of waiting forever.
  void TearDown() override { resolver->open_gate(); }
};

TEST(DnsLiteral, OnlyStrictDottedQuadsAreLiterals) {
  struct Case { const char* host; bool literal; };
  const Case cases[] = {{"127.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
                        {"256.1.1.1", false},  {"1.2.3.4x", false},       {"1.2.3.4 ", false},
                        {" 1.2.3.4", false},   {"+1.2.3.4", false},       {"-1.2.3.4", false},
                        {"1.-2.3.4", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
                        {"1,2,3,4", false},    {"01.2.3.4", false},       {"1..2.3", false},
                        {"localhost", false},  {"", false},               {"2130706433", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_literal(c.host), c.literal) << "'" << c.host << "'";
}

TEST_F(DnsCacheTest, Ipv4LiteralIsResolvedOnTheCallingThreadAndCached) {
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  address_list_t a = dns.lookup("127.0.0.1", "8080", 3000);
  ASSERT_TRUE(a);
  EXPECT_EQ(dns.threads_started(), 0);
  // The resolver did run once, yet no thread was started, so the call was made on this thread.
  EXPECT_EQ(dns.resolver_calls(), 1);
  clock.now += 10 * dns_list_t::kDefaultExpiryMs;  // literals never need a refresh
  address_list_t b = dns.lookup("127.0.0.1", "8080", 3000);
  // Equal pointers show that the cached list itself was handed out, not an equal one resolved
  // again.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(dns.threads_started(), 0);
  EXPECT_EQ(dns.resolver_calls(), 1);
}

TEST_F(DnsCacheTest, MalformedLiteralGoesToALookupThreadInstead) {
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  EXPECT_FALSE(dns.lookup("256.0.0.1", "80", 1000));  // not a literal; the table does not know it
  EXPECT_EQ(dns.threads_started(), 1);
}

TEST_F(DnsCacheTest, CachedListIsReusedUntilExpiryThenRefreshedInTheBackground) {
  resolver->table["cdn.example"] = {{"127.0.0.1", 0}};
  // The real expiry of five minutes, on a clock the test moves.
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  address_list_t first = dns.lookup("cdn.example", "80", 3000);
  ASSERT_TRUE(first);
  EXPECT_EQ(dns.threads_started(), 1);
  EXPECT_EQ(resolver->calls, 1);

  // With the entry stored at 1000 and an expiry of E, the clock now reads 999 + E and the age is E
  // - 1, the last moment at which it counts as fresh.
  clock.now += dns_list_t::kDefaultExpiryMs - 1;
  EXPECT_EQ(dns.lookup("cdn.example", "80", 3000).get(), first.get());
  EXPECT_EQ(resolver->calls, 1) << "younger than the expiry: no resolving";

  // Expired: the stale list comes back at once although the refresh is held at the gate.
  resolver->close_gate();
  // The age is now exactly E, which already counts as expired: the boundary belongs to the stale
  // side.
  clock.now += 1;
  EXPECT_EQ(dns.lookup("cdn.example", "80", 3000).get(), first.get());
  ASSERT_TRUE(resolver->wait_waiting(1, 10000));
  EXPECT_EQ(dns.threads_started(), 2);
  // A second caller meanwhile starts no second refresh.
  EXPECT_EQ(dns.lookup("cdn.example", "80", 3000).get(), first.get());
  EXPECT_EQ(dns.threads_started(), 2);

  resolver->open_gate();
  // Without this wait the next lookup could come before the refresh has stored its list and still
  // be given the stale one.
  ASSERT_TRUE(dns.wait_idle(10000));
  address_list_t fresh = dns.lookup("cdn.example", "80", 3000);
  ASSERT_TRUE(fresh);
  // A refresh puts a new list in place and does not alter the old one, which is why the pointer
  // changes and the first list can still be read below.
  EXPECT_NE(fresh.get(), first.get());
  EXPECT_EQ(first->size(), 1) << "holders of the old list keep it";
}

TEST_F(DnsCacheTest, UnansweredLookupGivesAnEmptyListAfterTheWait) {
  resolver->close_gate();
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dns.lookup("slow.example", "80", 200));
  // Slightly under the 200 ms asked for, to leave room for timer rounding.
  EXPECT_GE(tcptest::ms_since(t0), 190);
  // The lookup still runs; another caller waits for it rather than starting one more.
  EXPECT_FALSE(dns.lookup("slow.example", "80", 50));
  EXPECT_EQ(dns.threads_started(), 1);
}

TEST_F(DnsCacheTest, UnansweredLookupWaitsThreeSecondsByDefault) {
  resolver->close_gate();
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dns.lookup("slow.example", "80", dns_list_t::kDefaultLookupWaitMs));
  EXPECT_GE(tcptest::ms_since(t0), 2900);
}

TEST_F(DnsCacheTest, ConnectWithoutAnAnswerGivesConnectFailedAfterEveryPass) {
  scoped_setting_t passes(kDnsRetryTimes, 3);
  resolver->close_gate();
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  std::atomic<int> abort_flag{0};
  tcpclient_t c("slow.example", "80", &abort_flag, &dns, 100);
  EXPECT_EQ(c.connect(), kTCNF);
  EXPECT_EQ(dns.threads_started(), 1) << "one lookup runs; the passes wait for it";
}

TEST_F(DnsCacheTest, AnswerArrivingDuringTheWaitEndsItAtOnce) {
  resolver->table["late.example"] = {{"127.0.0.1", 0}};
  resolver->close_gate();
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  address_list_t got;
  std::thread caller([&] { got = dns.lookup("late.example", "80", 60000); });
  // The gate opens only once the lookup has reached the resolver, so the answer cannot be there
  // before the lookup has begun.
  ASSERT_TRUE(resolver->wait_waiting(1, 10000));
  resolver->open_gate();
  caller.join();  // long before the minute is up
  EXPECT_TRUE(got);
}

TEST_F(DnsCacheTest, ManyCallersOfANewNameShareOneLookup) {
  resolver->table["busy.example"] = {{"127.0.0.1", 0}};
  resolver->close_gate();
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (dns.lookup("busy.example", "443", 60000)) ++answered;
    });
  // One lookup at the gate is enough. Callers that arrive after it opens find either the running
  // lookup or its stored answer, and the thread count stays at one both ways.
  ASSERT_TRUE(resolver->wait_waiting(1, 10000));
  resolver->open_gate();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(dns.threads_started(), 1);
}

// A caller that found no entry, then found the lookup already ended with its answer stored, takes
// that answer rather than starting a second lookup. The resolver answers at once, so a lookup often
// ends while later callers are between their look at the cache and their start.
TEST_F(DnsCacheTest, CallersArrivingAsTheFirstLookupEndsStartNoOther) {
  resolver->table["quick.example"] = {{"127.0.0.1", 0}};
  for (int round = 0; round < 1000; ++round) {
    // A new cache each round, so that every round begins with the name unknown.
    dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
    std::atomic<int> ready{0}, answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
      callers.emplace_back([&] {
        // A starting line: all six callers spin until the last is ready, then enter lookup as
        // close together as the scheduler allows.
        ++ready;
        while (ready.load() < 6) std::this_thread::yield();
        if (dns.lookup("quick.example", "80", 60000)) ++answered;
      });
    for (auto& t : callers) t.join();
    ASSERT_EQ(answered, 6) << "round " << round;
    ASSERT_EQ(dns.threads_started(), 1) << "round " << round;
  }
}

TEST_F(DnsCacheTest, ConcurrentLookupsWhileEntriesExpireAlwaysGiveAList) {
  for (int i = 0; i < 4; ++i) resolver->table[std::string("h").append(std::to_string(i)).append(".example")] = {{"127.0.0.1", 0}};
  // The expiry is 50 ms of fake time. Thread 0 adds 7 ms per pass, so an entry is stale after 8
  // passes (56 ms), and its 300 passes cover 2100 ms, about 40 expiries.
  dns_list_t dns(50, seam(), clock.fn());
  // Every name is cached before the callers start, so there is a list, however stale, to give back
  // from their first lookup on.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dns.lookup(std::string("h").append(std::to_string(i)).append(".example"), "80", 10000));
  std::atomic<int> empty{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0) clock.now += 7;  // entries keep expiring under the callers
        address_list_t l = dns.lookup(std::string("h").append(std::to_string(i % 4)).append(".example"), "80", 10000);
        if (!l || l->size() != 1) ++empty;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(empty, 0) << "a known name is always answered, stale or fresh";
  EXPECT_TRUE(dns.wait_idle(10000));
}

TEST_F(DnsCacheTest, BadHostOrPortStartsNothing) {
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  struct Case { const char* host; const char* port; };
  // Service names such as "http" are refused as ports, as is 0. The check has to come before the
  // resolver, where std::stoi would throw on "http" or an empty port.
  const Case cases[] = {{"", "80"}, {"h", ""}, {"a b", "80"}, {"h\n", "80"}, {"h", "0"}, {"h", "http"}};
  for (const auto& c : cases) EXPECT_FALSE(dns.lookup(c.host, c.port, 1000)) << c.host << " " << c.port;
  EXPECT_EQ(dns.threads_started(), 0);
  EXPECT_EQ(resolver->calls, 0);
}

TEST_F(DnsCacheTest, CdnAddressIsTheFirstCachedIpv4Entry) {
  resolver->table["v6first.example"] = {{"::1", 0}, {"127.0.0.7", 0}, {"127.0.0.8", 0}};
  resolver->table["v6only.example"] = {{"::1", 0}};
  resolver->table["plain.example"] = {{"127.0.0.9", 0}};
  dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
  // Entries are kept by host and port together: this one is stored for 8080 only, so the URL below
  // that means port 80 finds nothing.
  ASSERT_TRUE(dns.lookup("v6first.example", "8080", 3000));
  ASSERT_TRUE(dns.lookup("v6only.example", "80", 3000));
  ASSERT_TRUE(dns.lookup("plain.example", "80", 3000));
  // Taken after the three lookups above, so that any thread started by cdn_address shows as a
  // difference.
  int64_t threads = dns.threads_started();
  struct Case { const char* url; uint32_t want; };
  const Case cases[] = {
      {"http://v6first.example:8080/a.mp4", ipv4("127.0.0.7")},
      {"http://user:pw@v6first.example:8080/a?x=1", ipv4("127.0.0.7")},
      {"http://v6first.example/a.mp4", 0},          // port 80 was never looked up
      {"http://v6only.example/a.mp4", 0},           // no IPv4 entry: 0, never garbage
      {"http://plain.example/seg.ts", ipv4("127.0.0.9")},  // no port means 80
      {"http://plain.example:80/seg.ts", ipv4("127.0.0.9")},
      {"http://never.example/x", 0},
      {"not a url", 0}, {"http://", 0}, {"http://plain.example:99999/", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dns.cdn_address(c.url), c.want) << c.url;
  EXPECT_EQ(dns.threads_started(), threads) << "cdn_address never starts a lookup";
}

TEST_F(DnsCacheTest, CacheDestroyedWhileALookupRunsIsSafe) {
  resolver->table["late.example"] = {{"127.0.0.1", 0}};
  resolver->close_gate();
  {
    dns_list_t dns(dns_list_t::kDefaultExpiryMs, seam(), clock.fn());
    // A wait of 0 returns empty at once but still starts the lookup, which is left running.
    EXPECT_FALSE(dns.lookup("late.example", "80", 0));
    // Makes sure the thread is inside the resolver when the cache is destroyed at the end of this
    // block.
    ASSERT_TRUE(resolver->wait_waiting(1, 10000));
  }
  resolver->open_gate();  // the thread finishes against the closed cache and stores nothing
  {
    std::unique_lock<std::mutex> lock(resolver->m);
    ASSERT_TRUE(resolver->cv.wait_for(lock, std::chrono::seconds(10), [&] { return resolver->waiting == 0; }));
  }
}

TEST(DnsUrlSplit, HostAndPortOfUrls) {
  struct Case { const char* url; bool ok; const char* host; const char* port; };
  // A URL without a port gives an empty string, not "80"; the default is left to the caller. User
  // info is dropped and the brackets of an IPv6 host are removed.
  const Case cases[] = {
      {"http://a.b/c", true, "a.b", ""},           {"http://a.b:81/c?d", true, "a.b", "81"},
      {"http://u:p@a.b:82", true, "a.b", "82"},    {"http://[::1]:83/x", true, "::1", "83"},
      {"http://[::1/x", false, "", ""},            {"://a", false, "", ""},
      {"a.b/c", false, "", ""},                    {"http:///x", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(split_host_port(c.url, host, port), c.ok) << c.url;
    // On failure only the return value is checked; what the outputs then hold is not part of the
    // test.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
    }
  }
}

}  // namespace
}  // namespace streamcache
