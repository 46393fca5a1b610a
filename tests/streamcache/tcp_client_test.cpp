// The TCP client on real loopback sockets: connect, time-outs, a peer that closes or resets, aborts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "platform/log.h"
#include "streamcache/error_tags.h"
#include "streamcache/settings.h"
#include "streamcache/tcpclient.h"
#include "support/fault_server.h"
#include "tcp_test_util.h"

namespace streamcache {
namespace {

using testsupport::FaultConnection;
using testsupport::FaultServer;
using testsupport::HttpRequest;

// A private cache per test so that entries do not leak between tests.
struct TcpClientTest : ::testing::Test {
  dns_list_t dns;
  std::atomic<int> abort_flag{0};
  shared_obj_t<tcpclient_t> client(const std::string& host, int port) {
    return shared_obj_t<tcpclient_t>(new tcpclient_t(host, std::to_string(port), &abort_flag, &dns));
  }
};

TEST_F(TcpClientTest, ExchangesARequestAndCountsTheBytes) {
  FaultServer server([](FaultConnection& c, const HttpRequest& r) {
    c.send(FaultServer::response(200, "OK", "you asked for " + r.target));
  });
  ASSERT_TRUE(server.start());
  auto c = client("127.0.0.1", server.port());
  tcptest::CountingFlow flow;
  c->set_flow_listener(&flow);
  ASSERT_EQ(c->connect(), 0);
  EXPECT_EQ(c->peer(), "127.0.0.1:" + std::to_string(server.port()));
  std::string req = "GET /thing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(c->write(req.data(), req.size()), static_cast<int>(req.size()));
  std::string answer;
  char buf[256];
  int n;
  while ((n = c->read(buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the server closes after answering";
  EXPECT_NE(answer.find("you asked for /thing"), std::string::npos) << answer;
  EXPECT_EQ(flow.sent, static_cast<int64_t>(req.size()));
  EXPECT_EQ(flow.received, static_cast<int64_t>(answer.size()));
}

TEST_F(TcpClientTest, SuccessfulConnectPrintsTheAddressLines) {
  FaultServer server([](FaultConnection&, const HttpRequest&) {});
  ASSERT_TRUE(server.start());
  std::vector<std::string> lines;
  std::mutex m;
  platform::set_log_sink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(l);
  });
  auto c = client("127.0.0.1", server.port());
  int rc = c->connect();
  platform::set_log_sink({});
  ASSERT_EQ(rc, 0);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "flags 0 family inet type stream protocol TCP");
  EXPECT_EQ(lines[1], "host - address 127.0.0.1 port " + std::to_string(server.port()));
}

TEST_F(TcpClientTest, ReadOnAConnectionThePeerClosedReturnsZero) {
  FaultServer server([](FaultConnection&, const HttpRequest&) {});
  server.set_accept_handler([](FaultConnection&) { return false; });  // closes at once
  ASSERT_TRUE(server.start());
  auto c = client("127.0.0.1", server.port());
  ASSERT_EQ(c->connect(), 0);
  char buf[16];
  EXPECT_EQ(c->read(buf, sizeof buf), 0);
}

TEST_F(TcpClientTest, WriteToAResetPeerFailsWithoutSigpipe) {
  // The server resets the connection once it has read a request: the connect is seen made first,
  // however late this thread runs (a reset taken before that ends the connect itself).
  FaultServer server([](FaultConnection& c, const HttpRequest&) { c.reset_after(); });
  ASSERT_TRUE(server.start());
  auto c = client("127.0.0.1", server.port());
  ASSERT_EQ(c->connect(), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(c->write(request.data(), request.size()), static_cast<int>(request.size()));
  char buf[16];
  int r = c->read(buf, sizeof buf);  // the reset arrives
  EXPECT_TRUE(r == -ECONNRESET || r == 0) << tag_text(r);
  std::string data(4096, 'x');
  int w = 0;
  for (int i = 0; i < 100 && w >= 0; ++i) w = c->write(data.data(), data.size());
  EXPECT_TRUE(w == -EPIPE || w == -ECONNRESET) << tag_text(w);  // and the process is still here
}

TEST_F(TcpClientTest, SilentServerGivesReadTimeoutAfterTheFirstEmptyPoll) {
  scoped_setting_t read_timeout(kTcpReadTimeout, 300);
  FaultServer server([](FaultConnection&, const HttpRequest&) {});
  server.set_accept_handler([](FaultConnection& c) {
    c.stall_until_closed();  // accepts and says nothing
    return false;
  });
  ASSERT_TRUE(server.start());
  auto c = client("127.0.0.1", server.port());
  ASSERT_EQ(c->connect(), 0);
  EXPECT_EQ(c->read_timeout_ms(), 300);
  auto t0 = std::chrono::steady_clock::now();
  char buf[16];
  EXPECT_EQ(c->read(buf, sizeof buf), kTTOT);
  // One empty 500 ms poll starts the clock, then more than the time-out: never sooner than that.
  EXPECT_GE(tcptest::ms_since(t0), 800);
}

TEST_F(TcpClientTest, UnansweredConnectTimesOutAndTheNextAddressIsTried) {
  scoped_setting_t connect_timeout(kTcpConnectionTimeout, 300);
  scoped_setting_t passes(kDnsRetryTimes, 1);
  tcptest::FullBacklogListener silent;
  ASSERT_TRUE(silent.full()) << "could not fill a listen queue on this kernel";
  FaultServer server([](FaultConnection& c, const HttpRequest&) { c.send(FaultServer::response(200, "OK", "")); });
  ASSERT_TRUE(server.start());

  // Only the unanswered address: the pass fails with a time-out on it.
  {
    auto c = client("127.0.0.1", silent.port());
    EXPECT_EQ(c->connect(), kTCNF);
    EXPECT_EQ(c->last_address_result(), kTTOT);
  }
  // A name whose first address never answers and whose second one serves.
  dns_list_t table_dns(dns_list_t::kDefaultExpiryMs, [&](const std::string&, const std::string&) {
    return make_numeric_list({{"127.0.0.1", silent.port()}, {"127.0.0.1", server.port()}});
  });
  tcpclient_t c("two.example", "80", &abort_flag, &table_dns);
  EXPECT_EQ(c.connect(), 0);
  EXPECT_EQ(c.peer(), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(TcpClientTest, DefaultConnectTimeoutGivesUpOnAnAddressAfterThreePolls) {
  // The real values: 2000 ms in polls of a second, three of them.
  scoped_setting_t passes(kDnsRetryTimes, 1);
  tcptest::FullBacklogListener silent;
  ASSERT_TRUE(silent.full());
  auto c = client("127.0.0.1", silent.port());
  EXPECT_EQ(c->connect_timeout_ms(), 2000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->connect(), kTCNF);
  EXPECT_EQ(c->last_address_result(), kTTOT);
  EXPECT_GE(tcptest::ms_since(t0), 2900);
}

TEST_F(TcpClientTest, RefusedAddressesUseEveryPassThenGiveConnectFailed) {
  scoped_setting_t passes(kDnsRetryTimes, 3);
  int port = 0;
  {
    FaultServer gone([](FaultConnection&, const HttpRequest&) {});
    ASSERT_TRUE(gone.start());
    port = gone.port();
  }  // nothing listens there any more
  auto c = client("127.0.0.1", port);
  EXPECT_EQ(c->connect_passes(), 3);
  EXPECT_EQ(c->connect(), kTCNF);
  EXPECT_EQ(c->last_address_result(), ECONNREFUSED);
}

// Aborting from another thread while the client waits: by the shared flag or by the listener.
TEST_F(TcpClientTest, AbortDuringConnectOrReadEndsTheWait) {
  scoped_setting_t long_connect(kTcpConnectionTimeout, 600000);
  scoped_setting_t no_read_limit(kTcpReadTimeout, 0);
  tcptest::FullBacklogListener silent;
  ASSERT_TRUE(silent.full());
  FaultServer quiet([](FaultConnection&, const HttpRequest&) {});
  quiet.set_accept_handler([](FaultConnection& c) {
    c.stall_until_closed();
    return false;
  });
  ASSERT_TRUE(quiet.start());

  struct Case { const char* what; bool during_read; bool by_flag; };
  const Case cases[] = {{"connect, flag", false, true}, {"connect, listener", false, false},
                        {"read, flag", true, true},     {"read, listener", true, false}};
  for (const auto& k : cases) {
    abort_flag = 0;
    tcptest::SignallingAbort listener;
    auto c = client("127.0.0.1", k.during_read ? quiet.port() : silent.port());
    if (k.during_read) {
      ASSERT_EQ(c->connect(), 0) << k.what;
    }
    c->set_abort_listener(&listener);
    int result = 1;
    std::thread caller([&] {
      char buf[16];
      result = k.during_read ? c->read(buf, sizeof buf) : c->connect();
    });
    // Asked more than once: the call is in its wait loop, which nothing but the abort can end.
    ASSERT_TRUE(listener.wait_asked(2, 30000)) << k.what;
    auto t0 = std::chrono::steady_clock::now();
    if (k.by_flag) {
      abort_flag = 1;
    } else {
      listener.set_abort();
    }
    caller.join();
    EXPECT_EQ(result, kTABT) << k.what << ": " << tag_text(result);
    RecordProperty(std::string("abort_ms ") + k.what, static_cast<int>(tcptest::ms_since(t0)));
  }
}

TEST_F(TcpClientTest, BadHostOrPortIsRefusedWithATag) {
  struct Case { const char* host; const char* port; };
  const Case cases[] = {{"", "80"},          {"a b", "80"},       {"evil\r\nHost", "80"},
                        {"x/y", "80"},       {"127.0.0.1", ""},   {"127.0.0.1", "0"},
                        {"127.0.0.1", "65536"}, {"127.0.0.1", "-1"}, {"127.0.0.1", "+80"},
                        {"127.0.0.1", " 80"}, {"127.0.0.1", "http"}, {"127.0.0.1", "80x"}};
  for (const auto& k : cases) {
    tcpclient_t c(k.host, k.port, &abort_flag, &dns);
    EXPECT_EQ(c.connect(), kTARG) << "'" << k.host << "' '" << k.port << "'";
  }
  EXPECT_EQ(dns.threads_started(), 0);
  EXPECT_EQ(dns.resolver_calls(), 0);
}

TEST_F(TcpClientTest, ReadAndWriteBeforeConnectFailCleanly) {
  auto c = client("127.0.0.1", 9);
  char buf[4];
  EXPECT_EQ(c->read(buf, sizeof buf), -EBADF);
  EXPECT_EQ(c->write(buf, sizeof buf), -EBADF);
}

}  // namespace
}  // namespace streamcache
