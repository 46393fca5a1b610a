// The reverse connection against the test receiver: the receiver's events become engine events,
// every request of the receiver gets one reply, and broken input closes only that connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "airplay/http_client.h"
#include "wire_support.h"

namespace airplaytest {
namespace {
namespace event_connection_test {

// What the receiver gets on the reverse connection after the reverse request's empty line: the
// request's last line break, then our replies.
const std::string kReverse = "\r\n";
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string eventRequest(const std::string& body) {
  return "POST /event HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string plist(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + inner + "</plist>\n";
}

class EventTest : public ReceiverTest {
 protected:
  void SetUp() override {
    ReceiverTest::SetUp();
    player.setListener(&events);
  }
  // Opens the reverse connection and waits until the receiver holds it.
  void openReverse(int total = 1) {
    player.reverse();
    ASSERT_TRUE(receiver.waitReverse(1, total, kReverse.size()));
  }
  EventRecorder events;
};

TEST_F(EventTest, StatesBecomeEventsAndEveryRequestGetsOneReply) {
  openReverse();
  std::string got;
  // The 101 answer took no reply.
  ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size(), &got));
  EXPECT_EQ(got, kReverse);

  ASSERT_TRUE(receiver.sendEvent("paused"));
  ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size() + kReply.size(), &got));
  EXPECT_EQ(got, kReverse + kReply);
  EXPECT_EQ(events.waitFor(1), std::vector<int>({3003}));

  // An unknown word is answered and otherwise ignored: the next known one is the next event.
  ASSERT_TRUE(receiver.sendEvent("buffering"));
  ASSERT_TRUE(receiver.sendEvent("stopped"));
  ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size() + 3 * kReply.size(), &got));
  EXPECT_EQ(got, kReverse + times(kReply, 3));
  EXPECT_EQ(events.waitFor(2), std::vector<int>({3003, 3004}));
  EXPECT_TRUE(events.wellFormed());
}

// Messages from the receiver that are odd but fit: each request gets exactly one reply and at most
// one event, and the connection stays usable (a "playing" after each proves it).
TEST_F(EventTest, ReceiverRequestsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    int replies;
    std::vector<int> want;
  };
  const std::string paused = plist("<dict><key>state</key><string>paused</string></dict>\n");
  const Case cases[] = {
      {"bodyless request", "POST /event HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 1, {}},
      {"request without any length", "GET /ping HTTP/1.1\r\nX-A: b\r\n\r\n", 1, {}},
      {"no property list", eventRequest("state paused"), 1, {}},
      {"plist without dict", eventRequest(plist("<array><string>state</string></array>")), 1, {}},
      {"state as the last element", eventRequest(plist("<dict><key>state</key></dict>")), 1, {}},
      {"nested dict first", eventRequest(plist("<dict><key>a</key><dict><key>state</key><string>stopped</string>"
                                               "</dict><key>state</key><string>loading</string></dict>")),
       1, {3001}},
      {"two keys state: one event", eventRequest(plist("<dict><key>state</key><string>paused</string>"
                                                       "<key>state</key><string>stopped</string></dict>")),
       1, {3003}},
      {"body holding the length header's text",
       eventRequest(plist("<dict><key>note</key><string>Content-Length: 99999</string>"
                          "<key>state</key><string>loading</string></dict>")),
       1, {3001}},
      {"two events in one write", eventRequest(paused) + eventRequest(paused), 2, {3003, 3003}},
      {"an answer of the receiver takes no reply", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, {}},
      {"lower-case length", "POST /event HTTP/1.1\r\ncontent-length: " + std::to_string(paused.size()) +
                                "\r\n\r\n" + paused,
       1, {3003}},
  };
  openReverse();
  std::size_t replies = 0;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(receiver.sendReverse(c.bytes)) << c.name;
    ASSERT_TRUE(receiver.sendEvent("playing")) << c.name;
    replies += static_cast<std::size_t>(c.replies) + 1;
    std::string got;
    ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size() + replies * kReply.size(), &got)) << c.name;
    EXPECT_EQ(got, kReverse + times(kReply, static_cast<int>(replies))) << c.name;
    std::vector<int> want = c.want;
    want.push_back(3002);
    const auto all = events.waitFor(seen + want.size());
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(seen), all.end()), want) << c.name;
    seen = all.size();
  }
}

TEST_F(EventTest, AnAnswerAndAnEventInOneWriteAreFramedApart) {
  ASSERT_TRUE(receiver.config({{"reverse_mode", "101+event"}, {"reverse_event_state", "paused"}}));
  openReverse();
  std::string got;
  ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size() + kReply.size(), &got));
  EXPECT_EQ(got, kReverse + kReply);
  EXPECT_EQ(events.waitFor(1), std::vector<int>({3003}));
}

TEST_F(EventTest, MessagesThatCannotFitCloseTheConnection) {
  const std::string cases[] = {
      "",  // the event itself, padded past the buffer
      "POST /event HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "POST /event HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      "POST /event HTTP/1.1\r\nX-Big: " + std::string(10300, 'h') + "\r\n\r\n",
  };
  int total = 0;
  for (const auto& bytes : cases) {
    openReverse(++total);
    if (bytes.empty()) {
      ASSERT_TRUE(receiver.sendEvent("paused", 10240));
    } else {
      ASSERT_TRUE(receiver.sendReverse(bytes));
    }
    ASSERT_TRUE(receiver.waitReverse(0, total, 0)) << bytes.substr(0, 40);
  }
  EXPECT_TRUE(events.numbers().empty());
}

TEST_F(EventTest, ASecondReverseReplacesTheFirstInTheLoop) {
  auto& loop = airplay::SocketLoop::getInstance();
  const std::size_t before = loop.size();
  openReverse(1);
  openReverse(2);
  // The receiver saw the first one closed; the loop holds only the new one.
  ASSERT_TRUE(receiver.waitReverse(1, 2, kReverse.size()));
  EXPECT_EQ(loop.size(), before + 1);
  EXPECT_TRUE(loop.contains(player.eventDescriptor()));
  ASSERT_TRUE(receiver.sendEvent("loading"));
  EXPECT_EQ(events.waitFor(1), std::vector<int>({3001}));
  player.closeReverse();
  EXPECT_EQ(loop.size(), before);
}

// Descriptors above select's limit of 1,024 are watched like any other.
TEST_F(EventTest, EventsArriveOnADescriptorAbove1024) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::vector<int> fillers;
  while (fillers.empty() || fillers.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }
  openReverse();
  EXPECT_GT(player.eventDescriptor(), 1024);
  ASSERT_TRUE(receiver.sendEvent("playing"));
  EXPECT_EQ(events.waitFor(1), std::vector<int>({3002}));
  player.closeReverse();
  for (int fd : fillers) ::close(fd);
}

// A receiver that stops reading: queued text beyond the send buffer is refused, and what was
// accepted arrives whole and in order once it reads again.
TEST_F(EventTest, AFullSendQueueRefusesAndLosesNothing) {
  airplay::HttpClient client(receiver.host(), static_cast<std::uint32_t>(receiver.port()));
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send(airplay::Player::reverseRequest("")));
  ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size()));
  ASSERT_TRUE(receiver.config({{"reverse_read", false}}));
  std::string accepted;
  bool refused = false;
  for (int i = 0; i < 20000 && !refused; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "message %06d ", i);
    const std::string text = line + std::string(3000, static_cast<char>('a' + i % 26)) + "\n";
    if (client.send(text)) {
      accepted += text;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(client.send(std::string(airplay::kAirplayBufferSize + 1, 'x')));
  EXPECT_FALSE(client.send(""));
  ASSERT_TRUE(receiver.config({{"reverse_read", true}}));
  std::string got;
  ASSERT_TRUE(receiver.waitReverse(1, 1, kReverse.size() + accepted.size(), &got));
  EXPECT_EQ(got.size(), kReverse.size() + accepted.size());
  EXPECT_TRUE(got == kReverse + accepted);
  client.close();
}

// A socket of the test's own in the real loop: its readiness calls run the given handler.
class LoopProbe : public airplay::Socket {
 public:
  explicit LoopProbe(std::function<void(int fd, int mask)> handler)
      : Socket("127.0.0.1", 0), handler_(std::move(handler)) {}
  void take(int fd) {
    fd_.store(fd);
    connected_.store(true);
  }
  bool connect() override { return true; }
  void close() override {}
  bool onEvent(int fd, int mask) override {
    handler_(fd, mask);
    return true;
  }

 private:
  std::function<void(int, int)> handler_;
};

// The loop's wait sees a descriptor closed (POLLNVAL) and, before that result is handled, a new
// connection gets its number and registers. The handler of a lower descriptor, which runs first
// in the same turn on the loop thread, makes that order certain. The new registration must stay
// and get its events.
TEST(SocketLoopReuse, WhatTheWaitSawOfAClosedDescriptorLeavesItsSuccessorAlone) {
  auto& loop = airplay::SocketLoop::getInstance();
  loop.start();
  int always[2];  // `always[0]` holds a byte nobody reads: readable at every turn
  int spare[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, always), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spare), 0);
  ASSERT_EQ(::write(always[1], "x", 1), 1);
  const int number = ::dup(spare[0]);
  ASSERT_GT(number, always[0]);

  std::mutex mutex;
  std::condition_variable changed;
  bool successorWritable = false;
  int successor = -1;
  LoopProbe old([](int, int) {});
  old.take(number);
  LoopProbe next([&](int, int mask) {
    if (!(mask & airplay::kMaskWrite)) return;
    std::lock_guard<std::mutex> lock(mutex);
    successorWritable = true;
    changed.notify_all();
  });
  int step = 0;
  LoopProbe driver([&](int, int) {
    if (step == 0) {
      // Closed while still registered: the next turn's wait reports it invalid.
      ::close(number);
      step = 1;
    } else if (step == 1) {
      // That turn, before the invalid one is handled: the number goes to a new registration.
      loop.remove(number);
      const int fd = ::dup(spare[0]);
      {
        std::lock_guard<std::mutex> lock(mutex);
        successor = fd;
      }
      if (fd == number) {
        next.take(fd);
        loop.add(fd, &next, airplay::kMaskRead | airplay::kMaskWrite);
      }
      loop.remove(always[0]);
      step = 2;
    }
  });
  driver.take(always[0]);
  ASSERT_TRUE(loop.add(number, &old, airplay::kMaskRead));
  ASSERT_TRUE(loop.add(always[0], &driver, airplay::kMaskRead));
  bool writable = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    writable = changed.wait_for(lock, std::chrono::seconds(10), [&] { return successorWritable; });
  }
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    fd = successor;
  }
  EXPECT_EQ(fd, number);
  EXPECT_TRUE(writable);
  loop.remove(always[0]);
  if (fd >= 0) {
    loop.remove(fd);
    ::close(fd);
  }
  for (int end : {always[0], always[1], spare[0], spare[1]}) ::close(end);
}

// Each reverse closes the event connection and opens the next at once, so the new one gets the
// old one's descriptor number while the socket loop may still be waiting on the old one. What that
// wait saw of the closed descriptor must not be applied to the new connection (unregistering it
// would leave its reverse request unwritten). The peer is a listener of the test's own, so that
// 20,000 rounds take about a second; each waits at most 10 seconds for its request.
TEST(SocketLoopReuse, EveryReverseRequestIsWrittenWhenItsDescriptorNumberIsReused) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  airplay::SocketLoop::getInstance().start();
  airplay::Player player;
  ASSERT_TRUE(player.connect("127.0.0.1", ntohs(addr.sin_port)));
  const int requestPeer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(requestPeer, 0);

  const std::string request = airplay::Player::reverseRequest("");
  constexpr int kRounds = 20000;
  int reused = 0;
  int previous = -1;
  int previousPeer = -1;
  int failedRound = -1;
  std::string got;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds && failedRound < 0; ++round) {
    if (!player.reverse()) {
      failedRound = round;
      break;
    }
    const int fd = player.eventDescriptor();
    if (fd == previous) ++reused;
    previous = fd;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      failedRound = round;
      break;
    }
    // The previous peer stays open until the new connection exists, so the loop never sees the
    // old one end on its own: only the reverse closes it.
    if (previousPeer >= 0) ::close(previousPeer);
    previousPeer = peer;
    got.clear();
    char buf[512];
    while (got.size() < request.size()) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got != request) failedRound = round;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  player.closeReverse();
  if (previousPeer >= 0) ::close(previousPeer);
  ::close(requestPeer);
  ::close(listener);
  EXPECT_EQ(failedRound, -1) << "got " << got.size() << " of " << request.size() << " bytes";
  // The fault needs the number to come back; it does in nearly every round.
  EXPECT_GT(reused, kRounds / 2);
  RecordProperty("seconds", std::to_string(seconds));
}

}  // namespace event_connection_test
}  // namespace
}  // namespace airplaytest
