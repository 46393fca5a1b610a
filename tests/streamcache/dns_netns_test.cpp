// The system resolver behind the DNS cache, in a resolver world of the test's own: a network
// namespace whose /etc/netns/<name>/hosts and resolv.conf replace the machine's for processes run
// with `ip netns exec`. Skipped, with the reason, where namespaces cannot be made.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/media.h"

namespace {

std::map<std::string, std::string> parse_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

class DnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZZ_DNS_NETNS_HELPER
    GTEST_SKIP() << "the namespace helper was not built";
#else
    helper_ = ZZ_DNS_NETNS_HELPER;
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    static std::atomic<int> counter{0};
    name_ = "zzdns-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int status = 0;
    std::string out = testsupport::run_command("ip netns add " + name_ + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "cannot make a network namespace: " << out;
    made_ = true;
    dir_ = "/etc/netns/" + name_;
    std::filesystem::create_directories(dir_);
    // "zz-cdn.test" has an IPv6 address first and an IPv4 one second; anything else goes to a name
    // server that the helper itself holds and never answers.
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n::1 zz-cdn.test\n127.0.0.1 zz-cdn.test\n";
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n";
    out = testsupport::run_command("ip netns exec " + name_ + " ip link set lo up 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "cannot bring up loopback in the namespace: " << out;
#endif
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (made_) testsupport::run_command("ip netns del " + name_ + " 2>&1");
  }
  std::map<std::string, std::string> run(const std::string& mode, const std::string& host) {
    int status = 0;
    std::string out = testsupport::run_command(
        "ip netns exec " + name_ + " " + helper_ + " " + mode + " " + host + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return parse_fields(out);
  }

  std::string helper_, name_, dir_;
  bool made_ = false;
};

TEST_F(DnsNetns, NameWithIpv6FirstFallsBackToTheIpv4Server) {
  auto r = run("fallback", "zz-cdn.test");
  EXPECT_EQ(r["connect"], "0");
  EXPECT_EQ(r["peer_is_v4"], "1");
  EXPECT_EQ(r["entries"], "2");
  EXPECT_EQ(r["first"], "inet6");
  EXPECT_EQ(r["cdn"], "127.0.0.1") << "the first IPv4 entry, past the IPv6 one";
  EXPECT_EQ(r["got"], "hi");
}

TEST_F(DnsNetns, UnansweredResolverGivesAnEmptyListAfterThreeSecondsAndConnectFailed) {
  auto r = run("unanswered", "zz-nowhere.test");
  EXPECT_EQ(r["lookup_empty"], "1");
  EXPECT_GE(std::stoll(r["lookup_ms"].empty() ? "0" : r["lookup_ms"]), 2900);
  EXPECT_EQ(r["threads"], "1") << "the connect passes wait for the lookup already running";
  EXPECT_EQ(r["connect"], "TCNF");
}

}  // namespace
