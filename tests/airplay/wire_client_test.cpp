// The request connection against the test receiver: request texts on the wire, Digest, framing of
// answers, and the guards on what goes out.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "airplay/md5.h"
#include "support/test_paths.h"
#include "wire_support.h"

namespace airplaytest {
namespace {

using nlohmann::json;

// Header lines for a receiver answer, in order (a braced list alone would read as an object).
json headerLines(std::initializer_list<std::pair<std::string, std::string>> lines) {
  json out = json::array();
  for (const auto& [name, value] : lines) out.push_back(json::array({name, value}));
  return out;
}

const std::string kPlayBody = "Content-Location: http://127.0.0.1/v.mp4\r\nStart-Position: 0.250000\r\n";

TEST_F(ReceiverTest, RequestTextsGoOutByteForByte) {
  struct Case {
    std::function<double(airplay::Player&)> call;
    std::string want;
  };
  const Case cases[] = {
      {[](auto& p) { return p.play("http://127.0.0.1/v.mp4", 0.25f); },
       "POST /play HTTP/1.1\r\nUser-Agent: iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3)\r\n"
       "Content-Length: " + std::to_string(kPlayBody.size()) + "\r\n"
       "X-Apple-Session-ID: 5f1e9a3c-27d4-4b8e-9c61-0ad3b7e2f845\r\n"
       "Content-Type: text/parameters\r\n\r\n" + kPlayBody},
      {[](auto& p) { return p.play("", 0); },
       std::string("POST /rate?value=1.000000 HTTP/1.1\r\n") + kControlAgent + "Content-Length: 0\r\n\r\n"},
      {[](auto& p) { return p.pause(); },
       std::string("POST /rate?value=0.000000 HTTP/1.1\r\n") + kControlAgent + "Content-Length: 0\r\n\r\n"},
      {[](auto& p) { return p.seek(12.5); },
       std::string("POST /scrub?position=12.500000 HTTP/1.1\r\n") + kControlAgent + "Content-Length: 0\r\n\r\n"},
      {[](auto& p) { return p.stop(); },
       std::string("POST /stop HTTP/1.1\r\n") + kControlAgent + "Content-Length: 0\r\n\r\n"},
      {[](auto& p) { return p.getPosition(); },
       std::string("GET /scrub HTTP/1.1\r\n") + kControlAgent + "Content-Length: 0\r\n\r\n"},
  };
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 3.000000\r\n"}}));
  for (const auto& c : cases) {
    const double result = c.call(player);
    EXPECT_TRUE(result == 200 || result == 3.0) << c.want << " gave " << result;
    EXPECT_EQ(lastRaw(), c.want);
  }
  // One connection carried them all.
  auto journal = receiver.journal();
  ASSERT_EQ(journal.size(), std::size(cases));
  for (const auto& r : journal) EXPECT_EQ(r.conn, journal.front().conn);
}

TEST_F(ReceiverTest, ReverseRequestWithoutCredentialsEndsInAnEmptyLine) {
  player.reverse();
  std::string after;
  // The receiver reads the request up to its empty line; the last line break follows it.
  ASSERT_TRUE(receiver.waitReverse(1, 1, 2, &after));
  EXPECT_EQ(lastRaw() + after,
            "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
            "X-Apple-Purpose: event\r\nContent-Length: 0\r\nUser-Agent: MediaControl/1.0\r\n\r\n\r\n");
}

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(Md5, MatchesTheReferenceVectorsAndTheMd5sumTool) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) EXPECT_EQ(airplay::md5(v.text), v.want) << v.text;

  // Lengths around the 56 and 64 byte padding edges, and bytes above 0x7f.
  const std::string dir = testsupport::make_scratch_dir("md5");
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string text;
    for (std::size_t i = 0; i < len; ++i) text.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    const std::string path = dir + "/t" + std::to_string(len);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    EXPECT_EQ(airplay::md5(text), commandOutput("md5sum " + path).substr(0, 32)) << len;
  }
}

std::string authorizationOf(const std::string& raw) {
  const std::size_t at = raw.find("Authorization: ");
  if (at == std::string::npos) return {};
  return raw.substr(at, raw.find("\r\n", at) - at);
}

TEST_F(ReceiverTest, DigestAnswerMatchesCurlsAndTheReceiverAcceptsIt) {
  ASSERT_TRUE(receiver.config({{"password", "secret"}, {"realm", "AppleTV"}, {"nonce", "MTQ2NzE4ODIxNg"}}));
  // curl answers the same challenge; its line is the reference for layout and response.
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/play";
  EXPECT_EQ(commandOutput("curl -s -o /dev/null -w '%{http_code}' --digest -u AirPlay:secret -d x " + url),
            "200");
  auto journal = receiver.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].auth, 1);
  const std::string curlLine = authorizationOf(journal[1].raw);
  ASSERT_FALSE(curlLine.empty());

  EXPECT_EQ(player.play("http://127.0.0.1/v.mp4", 0.25f), 401);
  EXPECT_EQ(player.playWithPassword("secret"), 200);
  journal = receiver.journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[3].auth, 1);
  EXPECT_EQ(authorizationOf(journal[3].raw), curlLine);
  EXPECT_EQ(journal[3].raw,
            "POST /play HTTP/1.1\r\n" + std::string(kControlAgent) + "Content-Length: " +
                std::to_string(kPlayBody.size()) + "\r\n" + curlLine +
                "\r\nContent-Type: text/parameters\r\n\r\n" + kPlayBody);

  // The reverse request answers for "/reverse" with the stored credentials.
  player.reverse();
  ASSERT_TRUE(receiver.waitRequests(5));
  journal = receiver.journal();
  EXPECT_EQ(journal[4].path, "/reverse");
  EXPECT_EQ(journal[4].uri, "/reverse");
  EXPECT_EQ(journal[4].auth, 1);

  // A wrong password is refused, and its refusal's challenge is the one answered next.
  EXPECT_EQ(player.play("http://127.0.0.1/v.mp4", 0.25f), 401);
  EXPECT_EQ(player.playWithPassword("wrong"), 401);
  EXPECT_EQ(receiver.journal().back().auth, 0);
  EXPECT_EQ(player.playWithPassword("secret"), 200);
}

// A challenge, then another exchange, then the password: the answer still goes to the play's
// challenge, not to whatever the latest exchange said.
TEST_F(ReceiverTest, PasswordPlayAnswersThePlaysChallengeAfterOtherExchanges) {
  ASSERT_TRUE(receiver.config({{"password", "secret"}}));
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 1.000000\r\n"}}));
  EXPECT_EQ(player.play("http://127.0.0.1/v.mp4", 0.5f), 401);
  EXPECT_EQ(player.pause(), 200);
  EXPECT_EQ(player.getPosition(), 1.0);
  EXPECT_EQ(player.playWithPassword("secret"), 200);
  EXPECT_EQ(receiver.journal().back().auth, 1);
}

// Credentials belong to the receiver that asked: another receiver's reverse request carries none.
TEST_F(ReceiverTest, CredentialsStayWithTheirReceiver) {
  ASSERT_TRUE(receiver.config({{"password", "secret"}}));
  EXPECT_EQ(player.play("http://127.0.0.1/v.mp4", 0.5f), 401);
  EXPECT_EQ(player.playWithPassword("secret"), 200);

  testsupport::AirplayReceiver other;
  ASSERT_TRUE(other.start());
  ASSERT_TRUE(player.connect(other.host(), other.port()));
  player.reverse();
  ASSERT_TRUE(other.waitRequests(1));
  EXPECT_EQ(authorizationOf(other.journal().back().raw), "");
  // Nor can a password play answer the first receiver's challenge to it.
  EXPECT_EQ(player.playWithPassword("secret"), -1);
  EXPECT_EQ(other.journal().size(), 1u);
  player.closeReverse();
}

// What goes out is what the caller gave, whole, or nothing.
TEST_F(ReceiverTest, UrlsAreSentWholeOrRefused) {
  const std::string longUrl = "http://127.0.0.1/" + std::string(6000, 'a') + ".mp4";
  EXPECT_EQ(player.play(longUrl, 0.0f), 200);
  const std::string body = "Content-Location: " + longUrl + "\r\nStart-Position: 0.000000\r\n";
  const std::string raw = lastRaw();
  ASSERT_GE(raw.size(), body.size());
  EXPECT_EQ(raw.substr(raw.size() - body.size()), body);
  EXPECT_NE(raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

  const std::size_t before = requestCount();
  for (const std::string& bad : {std::string("http://a/\r\nX-Evil: 1"), std::string("http://a/\n"),
                                std::string("http://a/\0b", 11)}) {
    EXPECT_EQ(player.play(bad, 0.0f), -1);
  }
  EXPECT_EQ(requestCount(), before);

  // A long realm and nonce still make one whole, verifiable Authorization line.
  const std::string realm(700, 'r');
  const std::string nonce(300, 'n');
  ASSERT_TRUE(receiver.config({{"password", "pw"}, {"realm", realm}, {"nonce", nonce}}));
  EXPECT_EQ(player.play("http://127.0.0.1/v.mp4", 0.5f), 401);
  EXPECT_EQ(player.playWithPassword("pw"), 200);
  EXPECT_EQ(receiver.journal().back().auth, 1);
}

TEST_F(ReceiverTest, AnswerFramingTable) {
  enum Call { kStop, kPosition };
  struct Case {
    const char* name;
    const char* path;
    json answer;
    Call call;
    double want;
  };
  const double p14 = static_cast<double>(14.467f);
  const std::string bigHeader = std::string(10240, 'h');
  const Case cases[] = {
      {"no length", "/stop", {{"no_length", true}}, kStop, 200},
      {"lower-case length 12 in two writes", "/stop",
       {{"lower", true}, {"body", "0123456789ab"}, {"chunks", 2}}, kStop, 200},
      {"two reads", "/stop", {{"body", "abcdef"}, {"chunks", 2}}, kStop, 200},
      {"four reads", "/stop", {{"body", "abcdef"}, {"chunks", 4}}, kStop, -1},
      {"status 099", "/stop", {{"status", "099"}}, kStop, -1},
      {"status 1000", "/stop", {{"status", "1000"}}, kStop, -1},
      {"status 404", "/stop", {{"status", 404}, {"reason", "Not Found"}}, kStop, 404},
      {"length 99999999999", "/stop",
       {{"no_length", true}, {"headers", headerLines({{"Content-Length", "99999999999"}})}}, kStop, -1},
      {"length -5", "/stop", {{"no_length", true}, {"headers", headerLines({{"Content-Length", "-5"}})}}, kStop, -1},
      {"length 12abc", "/stop", {{"no_length", true}, {"headers", headerLines({{"Content-Length", "12abc"}})}}, kStop, -1},
      {"two lengths that disagree", "/stop",
       {{"body", "abc"}, {"headers", headerLines({{"Content-Length", "7"}})}}, kStop, -1},
      {"header block over the buffer", "/stop", {{"headers", headerLines({{"X-Big", bigHeader}})}}, kStop, -1},
      {"header line without colon", "/stop", {{"headers", headerLines({{"X-Odd", "v"}})}, {"reason", "OK\r\nbroken"}},
       kStop, 200},
      {"closed midway", "/stop", {{"close_midway", true}}, kStop, -1},
      // Bytes behind a complete answer must not pass for the answer to the next request.
      {"a stale answer behind the answer", "/stop",
       {{"no_length", true}, {"body", "HTTP/1.1 500 Late\r\nContent-Length: 0\r\n\r\n"}}, kStop, 200},
      {"position 14.467", "/scrub",
       {{"body", "duration: 100.000000\nposition: 14.467000\n"}, {"lower", true}}, kPosition, p14},
      {"position in two writes", "/scrub", {{"body", "position: 14.467000\n"}, {"chunks", 2}}, kPosition, p14},
      {"no position field", "/scrub", {{"body", "duration: 100.000000\n"}}, kPosition, -1},
      {"position answer closed midway", "/scrub", {{"close_midway", true}}, kPosition, -2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(receiver.route(c.path, c.answer)) << c.name;
    const double got = c.call == kStop ? player.stop() : player.getPosition();
    EXPECT_EQ(got, c.want) << c.name;
    ASSERT_TRUE(receiver.route(c.path, json::object())) << c.name;
    // Whatever the broken answer left behind, the next exchange starts clean.
    EXPECT_EQ(player.pause(), 200) << "after " << c.name;
  }
}

TEST_F(ReceiverTest, ChallengeHeadersTable) {
  struct Case {
    const char* name;
    json headers;
    int want;        // the password play's result
    bool sent;       // whether it went out
    const char* realm;
  };
  const Case cases[] = {
      {"repeated header: the first wins",
       headerLines({{"WWW-Authenticate", "Digest realm=\"first\", nonce=\"n1\""},
                    {"WWW-Authenticate", "Digest realm=\"second\", nonce=\"n2\""}}),
       200, true, "first"},
      {"name in another case", headerLines({{"Www-Authenticate", "Digest realm=\"r\", nonce=\"n\""}}), -1,
       false, ""},
      {"unquoted fields give empty values", headerLines({{"WWW-Authenticate", "Digest realm=r, nonce=n"}}), 200,
       true, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(receiver.route("/play", {{"status", 401}, {"reason", "Unauthorized"}, {"headers", c.headers}}));
    EXPECT_EQ(player.play("http://127.0.0.1/v.mp4", 0.0f), 401) << c.name;
    ASSERT_TRUE(receiver.route("/play", json::object()));
    const std::size_t before = requestCount();
    EXPECT_EQ(player.playWithPassword("pw"), c.want) << c.name;
    EXPECT_EQ(requestCount(), before + (c.sent ? 1 : 0)) << c.name;
    if (c.sent) {
      EXPECT_NE(lastRaw().find(std::string("realm=\"") + c.realm + "\", "), std::string::npos) << c.name;
    }
  }
}

// An answer saying "Connection: close" ends the connection on our side at once: the next request
// goes out on a new one even while the receiver has not closed yet (it lingers and would leave a
// request sent on the old one unanswered). Other "Connection" values keep it.
TEST_F(ReceiverTest, ConnectionCloseIsHonouredBeforeTheNextRequest) {
  struct Case {
    const char* name;
    json answer;
    bool closes;
  };
  const Case cases[] = {
      {"close", {{"headers", headerLines({{"Connection", "close"}})}}, true},
      {"lower-case name, listed second", {{"lower", true}, {"headers", headerLines({{"Connection", "keep-alive, Close"}})}}, true},
      {"keep-alive", {{"headers", headerLines({{"Connection", "keep-alive"}})}}, false},
      {"closed is not close", {{"headers", headerLines({{"Connection", "closed"}})}}, false},
  };
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 3.000000\n"}}));
  for (const auto& c : cases) {
    json answer = c.answer;
    answer["linger_after_close"] = c.closes;
    ASSERT_TRUE(receiver.route("/stop", answer)) << c.name;
    const std::size_t before = requestCount();
    EXPECT_EQ(player.stop(), 200) << c.name;
    const airplay::PositionReading reading = player.readPosition();
    EXPECT_EQ(reading.status, 0) << c.name;
    EXPECT_EQ(reading.value, 3.0) << c.name;
    const auto journal = receiver.journal();
    ASSERT_EQ(journal.size(), before + 2) << c.name;
    EXPECT_FALSE(journal.back().afterClose) << c.name;
    EXPECT_EQ(journal[before].conn != journal.back().conn, c.closes) << c.name;
  }
}

// Descriptor 0 is a socket like any other: the connection on it is used, not leaked and replaced.
TEST(RequestConnection, WorksOnDescriptorZero) {
  testsupport::AirplayReceiver receiver;
  ASSERT_TRUE(receiver.start());
  const int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ::close(0);
  airplay::Player player;
  const bool connected = player.connect(receiver.host(), receiver.port());
  const int stop1 = player.stop();
  const int stop2 = player.stop();
  const bool zeroOpen = ::fcntl(0, F_GETFD) != -1;
  player.connect("127.0.0.1", 1);  // lets descriptor 0 go
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_TRUE(connected);
  EXPECT_EQ(stop1, 200);
  EXPECT_EQ(stop2, 200);
  EXPECT_TRUE(zeroOpen);
  const auto journal = receiver.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].conn, journal[1].conn);
}

// A receiver whose accept queue is full never completes the handshake; connect gives up at its
// bound instead of hanging for the system's retry time.
TEST(RequestConnection, ConnectToAFullAcceptQueueGivesUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Fill the queue (room for one with a backlog of 0) and wait until the listener counts it.
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  tcp_info info{};
  for (int i = 0; i < 30000; ++i) {
    socklen_t il = sizeof info;
    ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &il), 0);
    if (info.tcpi_unacked >= 1) break;
    ::usleep(1000);  // polling the kernel's count
  }
  ASSERT_GE(info.tcpi_unacked, 1u);

  airplay::Player player;
  EventRecorder events;
  player.setListener(&events);
  EXPECT_FALSE(player.connect("127.0.0.1", ntohs(addr.sin_port)));
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace airplaytest
