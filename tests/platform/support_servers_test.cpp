// The test fixtures themselves: nginx on a free loopback port and our own fault-injecting server,
// checked with plain sockets so that a broken fixture is told apart from a broken client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fault_server.h"
#include "support/nginx_server.h"

namespace {

// Sends `request` to host:port and returns everything received until the peer closes (10 s cap).
std::string exchange(const std::string& host, int port, const std::string& request) {
  // Close-on-exec keeps this descriptor out of any child process that is started by exec while the
  // socket is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string out;
  // The send runs only after a successful connect, so a refused connection falls through to
  // close() and returns an empty string. MSG_NOSIGNAL turns a write to a closed peer into an error
  // instead of a SIGPIPE that would kill the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A timeout or a poll error ends the loop just as a close by the peer does, and the caller
      // gets whatever had arrived by then.
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// `extra` must be whole header lines, each ended by CRLF, because the blank line that ends the
// header block follows it directly. "Connection: close" matters: exchange() reads until the peer
// closes, so a kept-alive connection would make it sit out its poll timeout.
std::string get(const std::string& host, int port, const std::string& path,
                const std::string& extra = "") {
  return exchange(host, port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
}

TEST(NginxFixture, ServesRangesRedirectsBasicAuthFromItsOwnRoot) {
  testsupport::NginxServer nginx("127.0.0.2");
  nginx.write_file("data/abc.bin", "0123456789");
  nginx.write_file("private/p.txt", "secret body");
  ASSERT_TRUE(nginx.add_basic_auth_user("alice", "wonder"));
  nginx.add_server_config("location = /old { return 301 /data/abc.bin; }");
  // The password file is named by the path the fixture itself reports, so the config and
  // add_basic_auth_user() refer to the same file.
  nginx.add_server_config("location /private/ { auth_basic \"zz\"; auth_basic_user_file " +
                          nginx.htpasswd_path() + "; }");
  nginx.add_server_config("location /slow/ { limit_rate 1k; }");
  ASSERT_TRUE(nginx.start());
  EXPECT_EQ(nginx.url("/x"), "http://127.0.0.2:" + std::to_string(nginx.port()) + "/x");

  struct Case { std::string path; std::string extra; std::string status; std::string body_or_header; };
  // Expected bodies start with the blank line that ends the headers, which pins them to the very
  // start of the body: bytes 2-4 of "0123456789", both ends included, must give "234" with nothing
  // before it.
  const Case cases[] = {
      {"/data/abc.bin", "", "HTTP/1.1 200", "\r\n\r\n0123456789"},
      {"/data/abc.bin", "Range: bytes=2-4\r\n", "HTTP/1.1 206", "\r\n\r\n234"},
      {"/old", "", "HTTP/1.1 301", "Location: /data/abc.bin"},
      {"/private/p.txt", "", "HTTP/1.1 401", "WWW-Authenticate: Basic"},
      {"/private/p.txt", "Authorization: Basic YWxpY2U6d29uZGVy\r\n", "HTTP/1.1 200", "secret body"},
      {"/missing", "", "HTTP/1.1 404", ""},
  };
  for (const auto& c : cases) {
    std::string answer = get(nginx.host(), nginx.port(), c.path, c.extra);
    // rfind with position 0 tries a match only at the start, so this is a prefix test on the
    // status line.
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.path << "\n" << answer;
    EXPECT_NE(answer.find(c.body_or_header), std::string::npos) << c.path << "\n" << answer;
  }
  nginx.stop();
  EXPECT_FALSE(nginx.running());
  EXPECT_EQ(get(nginx.host(), nginx.port(), "/data/abc.bin"), "");
}

// The port nginx is to use is already held by another server (as when two tests picked the same
// free port at once): nginx cannot bind it and exits, and the fixture must not take the other
// server's listening socket for its own nginx, whose files it would then never find.
TEST(NginxFixture, APortAnotherServerHoldsIsNotTakenForNginx) {
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // sin_port is still 0 from the initialiser, so the kernel picks a free port; getsockname() below
  // reads back which one.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once the socket listens, the kernel completes incoming connections even though nobody calls
  // accept(). A mere successful connect to this port therefore says nothing about nginx.
  ASSERT_EQ(::listen(other, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  testsupport::NginxServer nginx("127.0.0.1", port);
  nginx.write_file("own.txt", "nginx's own");
  bool started = true;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // start() reports its failure through gtest itself. The reporter collects that failure from
    // this thread instead of letting it fail the test, and its scope ends here so that the checks
    // below report normally again.
    started = nginx.start();
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(nginx.running());
  // ASSERT, because the next line reads entry 0, which must exist.
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("nginx did not start"), std::string::npos);
  ::close(other);
}

TEST(FaultServerFixture, HandlerSeesTheRequestAndOwnsTheSocket) {
  testsupport::FaultServer server([](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    long long start = 0, end = 0;
    if (r.target == "/chunked") {
      c.send(testsupport::FaultServer::chunked_response({"ab", "cde"}));
    } else if (r.range(start, end)) {
      // A plain 200 to a ranged request plays a server that ignores ranges; the parsed start goes
      // into the body, so "bytes=5-" comes back as "ignored range 5".
      c.send(testsupport::FaultServer::response(200, "OK", "ignored range " + std::to_string(start)));
    } else if (r.target == "/broken") {
      // The answer stops in the middle of a header name and the connection then closes; the client
      // must receive exactly these bytes.
      c.send("HTTP/1.1 200 OK\r\nContent-Len");
      c.close_after();
    } else {
      c.send(testsupport::FaultServer::response(200, "OK", r.method + " " + r.target));
    }
  });
  ASSERT_TRUE(server.start());
  EXPECT_NE(get(server.host(), server.port(), "/a?b=1").find("\r\n\r\nGET /a?b=1"), std::string::npos);
  EXPECT_NE(get(server.host(), server.port(), "/r", "Range: bytes=5-\r\n").find("ignored range 5"),
            std::string::npos);
  // Each chunk is its length, CRLF, the data, CRLF: 2 for "ab", 3 for "cde", then the zero chunk
  // that ends the body.
  EXPECT_NE(get(server.host(), server.port(), "/chunked").find("2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(get(server.host(), server.port(), "/broken"), "HTTP/1.1 200 OK\r\nContent-Len");
  // Four calls of get() were made above, one request each.
  ASSERT_TRUE(server.wait_requests(4, 10000));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Index 1 is the second request made. It was sent with the header spelled "Range", so the lookup
  // by "range" must not depend on case.
  EXPECT_EQ(reqs[1].header("range"), "bytes=5-");
}

TEST(FaultServerFixture, StopEndsAStalledHandler) {
  testsupport::FaultServer server([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.stall(600000);  // a server that never answers
  });
  ASSERT_TRUE(server.start());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // A bare socket is used because exchange() would wait for an answer that never comes and then
  // close; here the connection has to stay open across stop().
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The request must have reached the server before stop(), or there would be no stalled handler
  // to end.
  ASSERT_TRUE(server.wait_requests(1, 10000));
  server.stop();  // returns although the handler meant to wait ten minutes
  char c;
  // 0 is an orderly close and -1 a reset; both show that the server let go of the connection,
  // while a byte of data would fail the check.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

}  // namespace
