// The receiver search against a real Avahi daemon in namespaces of the test's own (see
// tests/support/netns_avahi.h): receivers announced with avahi-publish on the veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "airplay/dv_core_wireless_search_device.h"
#include "platform/bonjour.h"
#include "platform/env.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "platform/ui/application.h"
#include "support/netns_avahi.h"
#include "support/process.h"

namespace {

using testsupport::NetnsAvahi;

constexpr const char* kType = "_airplay._tcp";
constexpr int64_t kWaitMs = 60000;

struct Recorder : DVCoreWirelessSearchDeviceDelegate {
  int updates = 0;
  std::vector<std::vector<std::string>> lists;  // the names at each update
  void devicesUpdatedForWirelessSearch(DVCoreWirelessSearchDevice& s) override {
    ++updates;
    lists.push_back(s.deviceSimpleNames());
  }
};

bool wait_for(const std::function<bool()>& done) { return platform::run_main_until(done, kWaitMs); }

std::vector<std::string> names(const DVCoreWirelessSearchDevice& s) { return s.deviceSimpleNames(); }

bool listed(const DVCoreWirelessSearchDevice& s, const std::string& name) {
  const auto n = s.deviceSimpleNames();
  return std::find(n.begin(), n.end(), name) != n.end();
}

std::shared_ptr<DVCoreWirelessDevice> device(const DVCoreWirelessSearchDevice& s, const std::string& name) {
  for (const auto& d : s.deviceInfos())
    if (d->deviceSimpleName == name) return d;
  return nullptr;
}

// Follows what the daemon reports, per interface, with avahi-browse: the instance-level view that
// the search merges away.
class DaemonView {
 public:
  DaemonView() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      execlp("avahi-browse", "avahi-browse", "-p", "-k", kType, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~DaemonView() {
    testsupport::stop_process(pid_);
    if (fd_ >= 0) close(fd_);
  }
  // Waits (bounded) until a line starting with `prefix` was printed.
  bool waitLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      size_t at = 0;
      while (at < text_.size()) {
        const size_t end = text_.find('\n', at);
        if (end == std::string::npos) break;
        if (text_.compare(at, prefix.size(), prefix) == 0) return true;
        at = end + 1;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char buf[1024];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        text_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

class SearchRig : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetnsAvahi::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "network namespace unavailable: " << why;
    // Settings of this test only, in the namespace's tmpfs.
    home_ = "/run/avahi-daemon/zz-rig-home-" + std::to_string(getpid());
    NetnsAvahi::sh("mkdir -p " + home_);
    platform::set_env_override("ZIZEZER_HOME", home_);
    auto settings = platform::SettingsStore::standard();
    settings->set(kWirelessSearchResolveTimeoutKey, 3.0);
    settings->set(kWirelessSearchResolveAttemptKey, 1.5);
    // A restart sooner than the resolve time-out would never let a resolution give up.
    settings->remove(kWirelessSearchRestartIntervalKey);
    std::string error;
    if (ipv6_) {
      ASSERT_TRUE(rig_.setIPv6(*ipv6_, &error)) << error;
    }
    ASSERT_TRUE(rig_.start(&error)) << error;
  }
  void TearDown() override {
    if (search_) search_->stop();
    search_.reset();
    platform::drain_main_queue();
    platform::clear_env_override("ZIZEZER_HOME");
  }

  std::shared_ptr<DVCoreWirelessSearchDevice> startSearch() {
    search_ = DVCoreWirelessSearchDevice::create();
    recorder_ = std::make_shared<Recorder>();
    search_->setDelegate(recorder_);
    search_->start();
    return search_;
  }

  NetnsAvahi::Announcement publish(const std::string& name, int port, const std::string& host = "",
                                   std::vector<std::string> txt = {}) {
    std::string error;
    auto a = rig_.publishService(name, kType, port, txt, host, &error);
    EXPECT_TRUE(a.active()) << error;
    return a;
  }

  void resignActive() { platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationWillResignActive); }
  void becomeActive() { platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationDidBecomeActive); }

  NetnsAvahi rig_;
  std::optional<bool> ipv6_;  // the rig's default (ZZ_NETNS_AVAHI_IPV6) unless set
  std::string home_;
  std::shared_ptr<DVCoreWirelessSearchDevice> search_;
  std::shared_ptr<Recorder> recorder_;
};

// --- listed and withdrawn -------------------------------------------------------------------------

TEST_F(SearchRig, ListsAnnouncedReceiversByExactNameAndDropsThemWhenWithdrawn) {
  // Names the way people and tools write them: quotes, spaces, and the longest label (63 bytes)
  // ending in multi-byte UTF-8.
  const std::string longest = "客厅的电视机" + std::string(42, 'x') + "视";  // 18 + 42 + 3 bytes
  ASSERT_EQ(longest.size(), 63u);
  const std::vector<std::pair<std::string, int>> receivers = {
      {"Living Room", 7000}, {"Tom's \"big\" TV", 7100}, {longest, 65535}};
  auto search = startSearch();
  std::vector<NetnsAvahi::Announcement> announced;
  for (const auto& [name, port] : receivers) announced.push_back(publish(name, port));
  ASSERT_TRUE(wait_for([&] { return names(*search).size() == receivers.size(); }))
      << "listed: " << names(*search).size();
  for (const auto& [name, port] : receivers) {
    auto d = device(*search, name);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->devicePort, port);
    EXPECT_TRUE(d->deviceIP == NetnsAvahi::kAddress0 || d->deviceIP == NetnsAvahi::kAddress1) << d->deviceIP;
    EXPECT_TRUE(d->devicePwd.empty());
    EXPECT_TRUE(d->deviceFullName.empty());
  }
  EXPECT_GT(recorder_->updates, 0);
  ASSERT_EQ(search->deviceInfos().size(), search->deviceSimpleNames().size());

  rig_.withdraw(announced[1]);
  ASSERT_TRUE(wait_for([&] { return !listed(*search, receivers[1].first); }));
  EXPECT_TRUE(listed(*search, receivers[0].first));
  EXPECT_TRUE(listed(*search, receivers[2].first));
  for (size_t i = 0; i < search->deviceInfos().size(); ++i)
    EXPECT_EQ(search->deviceInfos()[i]->deviceSimpleName, search->deviceSimpleNames()[i]);
}

// --- what is never listed -------------------------------------------------------------------------

TEST_F(SearchRig, ReceiversNotReachableOverIPv4OnOurSubnetAreNotListed) {
  struct Case {
    const char* name;
    const char* host;     // "" for the daemon's own host
    const char* address;  // published for `host` when given
    int port;
  };
  const Case cases[] = {
      {"Ghost", "nowhere.local", nullptr, 7000},         // no address record: never resolves
      {"Far", "faraway.local", "192.0.2.10", 7000},      // reachable only through a router
      {"Six", "sixonly.local", "2001:db8::10", 7000},    // only an IPv6 address
      {"Zero", "", nullptr, 0},                          // port 0 cannot be dialled
  };
  auto search = startSearch();
  for (const auto& c : cases) {
    std::string error;
    if (c.address) {
      ASSERT_TRUE(rig_.publishAddress(c.host, c.address, &error).active()) << error;
    }
    publish(c.name, c.port, c.host);
    // Found, then resolved (and refused) or given up: each step is a report of its own.
    ASSERT_TRUE(wait_for([&] { return search->unresolvedCount() == 1; })) << c.name;
    ASSERT_TRUE(wait_for([&] { return search->unresolvedCount() == 0; })) << c.name;
    EXPECT_TRUE(names(*search).empty()) << c.name;
  }
  publish("Near", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Near"); }));
  EXPECT_EQ(names(*search), std::vector<std::string>{"Near"});
}

// --- one receiver on two interfaces ---------------------------------------------------------------

TEST_F(SearchRig, OneNameOnBothVethEndsIsOneEntryThatSurvivesLosingOneEnd) {
  DaemonView view;
  auto search = startSearch();
  auto twin = publish("Twin", 7000);
  ASSERT_TRUE(view.waitLine("+;veth0;IPv4;Twin;")) << view.text();
  ASSERT_TRUE(view.waitLine("+;veth1;IPv4;Twin;")) << view.text();
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Twin"); }));
  EXPECT_EQ(names(*search).size(), 1u);

  // The end whose address the entry holds loses that address: the daemon withdraws the instance
  // on that interface only, and the entry moves to the other end's address.
  const auto before = device(*search, "Twin");
  ASSERT_TRUE(before);
  const bool onFirst = before->deviceIP == NetnsAvahi::kAddress0;
  const std::string lost = onFirst ? "veth0" : "veth1";
  const std::string lostAddress = onFirst ? NetnsAvahi::kAddress0 : NetnsAvahi::kAddress1;
  const std::string kept = onFirst ? NetnsAvahi::kAddress1 : NetnsAvahi::kAddress0;
  struct Restore {
    std::string command;
    ~Restore() { NetnsAvahi::sh(command); }
  } restore{"ip addr add " + lostAddress + "/24 dev " + lost};
  int status = 0;
  const std::string out = NetnsAvahi::sh("ip addr del " + lostAddress + "/24 dev " + lost, &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(view.waitLine("-;" + lost + ";IPv4;Twin;")) << view.text();
  // Whatever the daemon reported before a later announcement has reached the search when that
  // announcement is listed.
  publish("Barrier", 7001);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Barrier"); }));
  EXPECT_TRUE(listed(*search, "Twin"));
  auto d = device(*search, "Twin");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deviceIP, kept);

  rig_.withdraw(twin);
  ASSERT_TRUE(wait_for([&] { return !listed(*search, "Twin"); }));
  EXPECT_EQ(names(*search), std::vector<std::string>{"Barrier"});
}

// --- background and foreground --------------------------------------------------------------------

struct ReturnCase {
  const char* what;
  int port;              // the receiver's port when the app comes back
  const char* host;      // "" for the daemon's own host
  bool stays;            // listed after the return
};

class SearchReturn : public SearchRig, public ::testing::WithParamInterface<ReturnCase> {};

// While the app is in the background the browse is stopped and the list kept; on return the browse
// starts again and what it finds updates the entries in place (keeping the password) or removes
// them when the receiver can no longer be reached.
TEST_P(SearchReturn, ForegroundRestartUpdatesEntriesInPlace) {
  const ReturnCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(rig_.publishAddress("faraway.local", "192.0.2.10", &error).active()) << error;
  auto search = startSearch();
  auto first = publish("First", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "First"); }));
  publish("Second", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Second"); }));
  device(*search, "First")->devicePwd = "secret";

  const int64_t starts = search->searchStarts();
  resignActive();
  EXPECT_TRUE(search->isBackgroundMode());
  EXPECT_FALSE(search->isSearching());
  rig_.withdraw(first);
  publish("Third", 7000);
  first = publish("First", c.port, c.host);
  // Nothing of this reaches a stopped browse.
  EXPECT_EQ(names(*search), (std::vector<std::string>{"First", "Second"}));

  becomeActive();
  EXPECT_FALSE(search->isBackgroundMode());
  EXPECT_EQ(search->searchStarts(), starts + 1);
  // Waits for the fate of "First" itself: its order among the daemon's reports is not fixed.
  ASSERT_TRUE(wait_for([&] {
    auto d = device(*search, "First");
    return listed(*search, "Third") && (c.stays ? d && d->devicePort == c.port : !d);
  })) << "listed: " << names(*search).size();
  if (c.stays) {
    EXPECT_EQ(names(*search), (std::vector<std::string>{"First", "Second", "Third"}));
    auto d = device(*search, "First");
    EXPECT_EQ(d->devicePort, c.port);
    EXPECT_EQ(d->devicePwd, "secret");
  } else {
    EXPECT_EQ(names(*search), (std::vector<std::string>{"Second", "Third"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Returns, SearchReturn,
                         ::testing::Values(ReturnCase{"new_port", 7002, "", true},
                                           ReturnCase{"off_subnet", 7000, "faraway.local", false},
                                           ReturnCase{"unresolvable", 7000, "nowhere.local", false}),
                         [](const auto& info) { return std::string(info.param.what); });

class SearchRestart : public SearchRig, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ipv6_ = GetParam();
    SearchRig::SetUp();
  }
};

// The periodic restart forgets nothing resolved: at every update in between, the receivers keep
// their place, their records and their passwords. With IPv6 on (as on a home network) the daemon
// also sees each receiver over IPv6, where only its IPv6 address is published: a resolution of
// that instance must not pass for the receiver having lost its IPv4 address.
TEST_P(SearchRestart, PeriodicRestartKeepsResolvedReceivers) {
  platform::SettingsStore::standard()->set(kWirelessSearchRestartIntervalKey, 1.0);
  DaemonView view;
  auto search = startSearch();
  publish("One", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "One"); }));
  publish("Two", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Two"); }));
  if (GetParam()) {
    ASSERT_TRUE(view.waitLine("+;veth0;IPv6;One;")) << view.text();
    ASSERT_TRUE(view.waitLine("+;veth1;IPv6;Two;")) << view.text();
  }
  const auto one = device(*search, "One");
  const auto two = device(*search, "Two");
  ASSERT_TRUE(one && two) << "listed: " << ::testing::PrintToString(names(*search));
  one->devicePwd = "secret";
  const size_t from = recorder_->lists.size();
  const int64_t starts = search->searchStarts();
  constexpr int kRestarts = 6;
  ASSERT_TRUE(wait_for([&] {
    return search->searchStarts() >= starts + kRestarts && recorder_->lists.size() >= from + kRestarts;
  }));
  for (size_t i = from; i < recorder_->lists.size(); ++i) {
    EXPECT_EQ(recorder_->lists[i], (std::vector<std::string>{"One", "Two"})) << "update " << i - from;
  }
  EXPECT_EQ(device(*search, "One"), one);
  EXPECT_EQ(device(*search, "Two"), two);
  EXPECT_EQ(one->devicePwd, "secret");
  EXPECT_EQ(one->deviceIP.rfind("10.200.0.", 0), 0u) << one->deviceIP;
}

INSTANTIATE_TEST_SUITE_P(Daemon, SearchRestart, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "IPv4AndIPv6" : "IPv4"); });

// --- without a daemon, and a daemon that goes and comes back ---------------------------------------

TEST_F(SearchRig, WithoutDaemonTheSearchReportsAndPicksTheDaemonUpLater) {
  rig_.stopDaemon();
  auto search = startSearch();
  ASSERT_TRUE(wait_for([&] { return search->searchFailures() > 0; }));
  EXPECT_FALSE(search->isSearching());
  EXPECT_TRUE(names(*search).empty());

  std::string error;
  ASSERT_TRUE(rig_.startDaemon(&error)) << error;
  ASSERT_TRUE(wait_for([&] { return search->isSearching(); }));
  publish("Late", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Late"); }));
}

TEST_F(SearchRig, DaemonRestartedMidBrowseForgetsAndFindsAgain) {
  auto search = startSearch();
  auto a = publish("Steady", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Steady"); }));
  rig_.withdraw(a);  // its publisher would end with the daemon anyway
  ASSERT_TRUE(wait_for([&] { return !listed(*search, "Steady"); }));
  a = publish("Steady", 7000);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Steady"); }));

  const int64_t failures = search->searchFailures();
  rig_.stopDaemon();
  ASSERT_TRUE(wait_for([&] { return search->searchFailures() > failures; }));
  ASSERT_TRUE(wait_for([&] { return names(*search).empty(); }));
  rig_.withdraw(a);
  std::string error;
  ASSERT_TRUE(rig_.startDaemon(&error)) << error;
  ASSERT_TRUE(wait_for([&] { return search->isSearching(); }));
  a = publish("Steady", 7003);
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Steady"); }));
  EXPECT_EQ(device(*search, "Steady")->devicePort, 7003);
}

TEST_F(SearchRig, WithoutBusTheSearchReportsAtOnce) {
  rig_.stopDaemon();
  rig_.stopBus();
  auto search = startSearch();
  ASSERT_TRUE(wait_for([&] { return search->searchFailures() > 0; }));
  EXPECT_FALSE(search->isSearching());
  search->stop();
}

// --- a receiver that flickers -----------------------------------------------------------------------

TEST_F(SearchRig, AnnounceAndWithdrawEvery100msSettles) {
  auto search = startSearch();
  int status = 0;
  std::thread flicker([&] {
    NetnsAvahi::sh(
        "for i in $(seq 30); do avahi-publish -s Flicker _airplay._tcp 7000 >/dev/null 2>&1 & p=$!; "
        "sleep 0.1; kill $p; wait $p; done",
        &status);
  });
  // The main loop keeps serving the search while the receiver flickers.
  bool done = false;
  std::thread waiter([&] {
    flicker.join();
    platform::main_post([&] { done = true; });
  });
  ASSERT_TRUE(wait_for([&] { return done; }));
  waiter.join();
  publish("Steady", 7000);
  ASSERT_TRUE(wait_for([&] { return names(*search) == std::vector<std::string>{"Steady"}; }))
      << "listed: " << names(*search).size();
}

// --- receivers announced by this process's own Bonjour service -------------------------------------

// What one publisher reported, in order ("up <name>", "down <reason>").
struct PublisherLog {
  std::vector<std::string> lines;
  int ups() const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind("up ", 0) == 0;
    return n;
  }
  platform::BonjourPublisher::Callbacks callbacks() {
    return {[this](const std::string& name) { lines.push_back("up " + name); },
            [this](const std::string& reason) { lines.push_back("down " + reason); }};
  }
};

// The daemon's own resolved view (avahi-browse -r), one line per resolved instance.
std::string resolvedByDaemon() {
  return NetnsAvahi::sh("avahi-browse -r -p -t -k _airplay._tcp | grep '^='");
}

// Announced by our service: listed with its port and TXT record as the daemon resolves it, and gone
// from the list once the publisher is destroyed; a name that the daemon already holds (here from
// avahi-publish) is announced under Avahi's alternative, both stay listed.
TEST_F(SearchRig, OwnServiceIsListedTakesTheAlternativeNameOnCollisionAndGoesWithThePublisher) {
  auto search = startSearch();
  const std::string name = "Bedroom \"TV\" 客厅";
  PublisherLog log;
  auto publisher = std::make_unique<platform::BonjourPublisher>(log.callbacks());
  platform::BonjourPublication what;
  what.name = name;
  what.type = "_airplay._tcp.";
  what.port = 7200;
  what.txt = {"deviceid=58:55:CA:1A:E2:89", "pw=0"};
  ASSERT_TRUE(publisher->publish(what));
  ASSERT_TRUE(wait_for([&] { return log.ups() == 1; })) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(log.lines.back(), "up " + name);
  EXPECT_EQ(publisher->establishedName(), name);
  ASSERT_TRUE(wait_for([&] { return listed(*search, name); }));
  EXPECT_EQ(device(*search, name)->devicePort, 7200);
  const std::string daemon = resolvedByDaemon();
  EXPECT_NE(daemon.find(";7200;\"deviceid=58:55:CA:1A:E2:89\" \"pw=0\""), std::string::npos) << daemon;

  auto held = publish("Den", 7300);
  PublisherLog second;
  platform::BonjourPublisher collider(second.callbacks());
  what.name = "Den";
  what.port = 7301;
  what.txt.clear();
  ASSERT_TRUE(collider.publish(what));
  ASSERT_TRUE(wait_for([&] { return second.ups() == 1; })) << ::testing::PrintToString(second.lines);
  EXPECT_EQ(collider.establishedName(), "Den #2");
  ASSERT_TRUE(wait_for([&] { return listed(*search, "Den") && listed(*search, "Den #2"); }));
  EXPECT_EQ(device(*search, "Den")->devicePort, 7300);
  EXPECT_EQ(device(*search, "Den #2")->devicePort, 7301);

  // Destruction withdraws: the search drops the entry, the others stay.
  publisher.reset();
  ASSERT_TRUE(wait_for([&] { return !listed(*search, name); }));
  collider.withdraw();
  EXPECT_EQ(collider.establishedName(), "");
  ASSERT_TRUE(wait_for([&] { return !listed(*search, "Den #2"); }));
  EXPECT_TRUE(listed(*search, "Den"));
  rig_.withdraw(held);
  ASSERT_TRUE(wait_for([&] { return names(*search).empty(); }));
}

// What no daemon would take is refused before anything goes out: nothing is announced, no callback.
TEST_F(SearchRig, OwnServiceRefusesWhatCannotBeAnnounced) {
  const std::string longest = "客厅的电视机" + std::string(42, 'x') + "视";
  struct Case {
    const char* what;
    std::string name;
    int port;
    std::vector<std::string> txt;
    bool taken;
  };
  const Case cases[] = {
      {"63 bytes of UTF-8", longest, 7000, {}, true},
      {"64 bytes", longest + "x", 7000, {}, false},
      {"cut inside a character", longest.substr(0, 62), 7000, {}, false},
      {"empty name", "", 7000, {}, false},
      {"port 70000", "Port", 70000, {}, false},
      {"port -1", "Port", -1, {}, false},
      {"TXT entry of 256 bytes", "Txt", 7000, {std::string(256, 't')}, false},
      {"empty TXT entry", "Txt", 7000, {""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::BonjourPublication what;
    what.name = c.name;
    what.type = "_airplay._tcp";
    what.port = c.port;
    what.txt = c.txt;
    EXPECT_EQ(platform::BonjourPublisher::acceptable(what), c.taken);
    PublisherLog log;
    platform::BonjourPublisher publisher(log.callbacks());
    EXPECT_EQ(publisher.publish(what), c.taken);
    if (c.taken) {
      ASSERT_TRUE(wait_for([&] { return log.ups() == 1; })) << ::testing::PrintToString(log.lines);
      EXPECT_EQ(publisher.establishedName(), c.name);
    } else {
      platform::drain_main_queue();
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

// The daemon goes away and comes back: the service reports it is down, then is announced again by
// itself; a publisher started before any daemon ran announces as soon as one does.
TEST_F(SearchRig, OwnServiceComesBackWithTheDaemon) {
  PublisherLog log;
  platform::BonjourPublisher publisher(log.callbacks());
  platform::BonjourPublication what;
  what.name = "Phoenix";
  what.type = "_airplay._tcp";
  what.port = 7400;
  ASSERT_TRUE(publisher.publish(what));
  ASSERT_TRUE(wait_for([&] { return log.ups() == 1; })) << ::testing::PrintToString(log.lines);

  rig_.stopDaemon();
  ASSERT_TRUE(wait_for([&] { return publisher.establishedName().empty(); }));
  EXPECT_EQ(log.lines.back().rfind("down ", 0), 0u) << log.lines.back();
  std::string error;
  ASSERT_TRUE(rig_.startDaemon(&error)) << error;
  auto search = startSearch();
  ASSERT_TRUE(wait_for([&] { return log.ups() == 2 && listed(*search, "Phoenix"); }))
      << ::testing::PrintToString(log.lines);
  EXPECT_EQ(device(*search, "Phoenix")->devicePort, 7400);

  // Without a daemon at first.
  publisher.withdraw();
  ASSERT_TRUE(wait_for([&] { return !listed(*search, "Phoenix"); }));
  rig_.stopDaemon();
  PublisherLog early;
  platform::BonjourPublisher waiting(early.callbacks());
  what.name = "Early";
  ASSERT_TRUE(waiting.publish(what));
  ASSERT_TRUE(wait_for([&] { return !early.lines.empty(); }));
  EXPECT_EQ(early.lines.front().rfind("down ", 0), 0u) << early.lines.front();
  ASSERT_TRUE(rig_.startDaemon(&error)) << error;
  ASSERT_TRUE(wait_for([&] { return early.ups() == 1 && listed(*search, "Early"); }))
      << ::testing::PrintToString(early.lines);
}

// --- receiver records -------------------------------------------------------------------------------

struct RecordCase {
  const char* what;
  std::vector<platform::BonjourAddress> addresses;
  int port;
  const char* ip;  // nullptr: no record
};

// Needs only the namespace's known interfaces (veth0 and veth1 on 10.200.0.0/24), no daemon.
class RecordTable : public ::testing::TestWithParam<RecordCase> {
 protected:
  void SetUp() override {
    const std::string why = NetnsAvahi::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "network namespace unavailable: " << why;
  }
};

TEST_P(RecordTable, ARecordOnlyForADialableIPv4AddressOnOurSubnet) {
  const RecordCase& c = GetParam();
  platform::BonjourService s;
  s.key = {"Receiver", kType, "local"};
  s.port = c.port;
  s.addresses = c.addresses;
  auto d = DVCoreWirelessDevice::infoWithNetService(s);
  if (!c.ip) {
    EXPECT_FALSE(d);
    return;
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deviceIP, c.ip);
  EXPECT_EQ(d->devicePort, c.port);
  EXPECT_EQ(d->deviceSimpleName, "Receiver");
  auto copy = *d;
  EXPECT_EQ(copy.deviceIP, d->deviceIP);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTable,
    ::testing::Values(
        RecordCase{"in_subnet", {{AF_INET, "10.200.0.2", 0}}, 7000, "10.200.0.2"},
        RecordCase{"ipv6_first", {{AF_INET6, "fe80::1", 0}, {AF_INET, "10.200.0.1", 0}}, 7000, "10.200.0.1"},
        // Text that would pass as IPv4 but is announced as IPv6 is never dialled as IPv4.
        RecordCase{"ipv6_only", {{AF_INET6, "10.200.0.2", 0}, {AF_INET6, "2001:db8::2", 0}}, 7000, nullptr},
        RecordCase{"unspecified", {{AF_INET, "0.0.0.0", 0}}, 7000, nullptr},
        RecordCase{"off_subnet_then_in", {{AF_INET, "192.0.2.10", 0}, {AF_INET, "10.200.0.2", 0}}, 7000,
                   "10.200.0.2"},
        RecordCase{"loopback", {{AF_INET, "127.0.0.1", 0}}, 7000, nullptr},
        RecordCase{"malformed", {{AF_INET, "10.200.0", 0}, {AF_INET, "10.200.0.2x", 0}}, 7000, nullptr},
        RecordCase{"port_0", {{AF_INET, "10.200.0.2", 0}}, 0, nullptr},
        RecordCase{"port_70000", {{AF_INET, "10.200.0.2", 0}}, 70000, nullptr},
        RecordCase{"port_max", {{AF_INET, "10.200.0.2", 0}}, 65535, "10.200.0.2"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

// --- the platform browser on its own ------------------------------------------------------------------

namespace {

struct BrowserLog {
  std::vector<platform::BonjourServiceKey> found, removed, unresolved;
  std::vector<platform::BonjourService> resolved;
  int willSearch = 0;
};

TEST_F(SearchRig, BrowserReportsOneServiceForBothInterfacesWithItsRecords) {
  BrowserLog log;
  platform::BonjourBrowser::Callbacks cb;
  cb.willSearch = [&] { ++log.willSearch; };
  cb.found = [&](const platform::BonjourServiceKey& k) { log.found.push_back(k); };
  cb.removed = [&](const platform::BonjourServiceKey& k) { log.removed.push_back(k); };
  cb.didNotResolve = [&](const platform::BonjourServiceKey& k) { log.unresolved.push_back(k); };
  cb.resolved = [&](const platform::BonjourService& s) { log.resolved.push_back(s); };
  DaemonView view;
  // IPv4 addresses asked for, as the receiver search does: with IPv6 on the link (ZZ_NETNS_AVAHI_IPV6)
  // the instances seen over IPv6 would otherwise resolve to link-local IPv6 addresses.
  platform::BonjourBrowserOptions options;
  options.addressFamily = AF_INET;
  platform::BonjourBrowser browser(cb, options);
  browser.search("_airplay._tcp.", "local.");
  ASSERT_TRUE(wait_for([&] { return log.willSearch == 1; }));
  EXPECT_TRUE(browser.searching());

  const std::string name = "Kitchen \"Pro\" 7";
  auto a = publish(name, 7000, "", {"deviceid=58:55:CA:1A:E2:88", "pw=1", "flag", "model=AppleTV3,2"});
  ASSERT_TRUE(view.waitLine("+;veth0;IPv4;Kitchen")) << view.text();
  ASSERT_TRUE(view.waitLine("+;veth1;IPv4;Kitchen")) << view.text();
  // Both instances resolved: the last report carries both ends' addresses.
  ASSERT_TRUE(wait_for([&] { return !log.resolved.empty() && log.resolved.back().addresses.size() == 2; }));
  ASSERT_EQ(log.found.size(), 1u);
  EXPECT_EQ(log.found[0], (platform::BonjourServiceKey{name, "_airplay._tcp", "local"}));
  const auto& s = log.resolved.back();
  EXPECT_EQ(s.key, log.found[0]);
  EXPECT_EQ(s.host, "zz-rig.local");
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.txt, (std::map<std::string, std::string>{
                       {"deviceid", "58:55:CA:1A:E2:88"}, {"pw", "1"}, {"flag", ""}, {"model", "AppleTV3,2"}}));
  std::vector<std::string> addresses;
  for (const auto& ad : s.addresses) {
    EXPECT_EQ(ad.family, AF_INET);
    EXPECT_GT(ad.interfaceIndex, 0);
    addresses.push_back(ad.text);
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{NetnsAvahi::kAddress0, NetnsAvahi::kAddress1}));
  EXPECT_EQ(s.firstIPv4(), s.addresses[0].text);

  rig_.withdraw(a);
  ASSERT_TRUE(wait_for([&] { return log.removed.size() == 1; }));
  ASSERT_TRUE(view.waitLine("-;veth0;IPv4;Kitchen")) << view.text();
  ASSERT_TRUE(view.waitLine("-;veth1;IPv4;Kitchen")) << view.text();
  // A later announcement as a barrier: no second removal of the merged service came before it.
  publish("Barrier", 7001);
  ASSERT_TRUE(wait_for([&] { return log.found.size() == 2; }));
  EXPECT_EQ(log.removed.size(), 1u);
  EXPECT_TRUE(log.unresolved.empty());

  // After stop nothing more is reported.
  browser.stop();
  EXPECT_FALSE(browser.searching());
  const size_t found = log.found.size();
  publish("After stop", 7002);
  ASSERT_TRUE(view.waitLine("+;veth0;IPv4;After")) << view.text();
  platform::drain_main_queue();
  EXPECT_EQ(log.found.size(), found);
}

}  // namespace
