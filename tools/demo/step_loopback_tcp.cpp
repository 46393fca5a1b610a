// First step: a loopback server, reached through the stream library's DNS cache and TCP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "demo_step.h"
#include "streamcache/dns_cache.h"
#include "streamcache/error_tags.h"
#include "streamcache/tcpclient.h"

namespace {

// Answers each request on 127.0.0.1 with a short text naming what was asked for.
class TinyServer {
 public:
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() is caught here as well, because bind on -1 fails.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      return false;
    socklen_t len = sizeof addr;
    // Port 0 was bound, so the port the kernel chose is read back for port() to hand out.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  // The thread has to be joined before the close, since loop() still polls and accepts on fd_
  // until it sees stop_.
  ~TinyServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time on the server's single thread; later clients wait in the
  // listen queue until the current one is answered.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes at least every 100 ms so that the destructor's join is short even when no client
      // comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        // A client that sends nothing for 2 s is answered with what has arrived so far, so it
        // can't hold the loop for good.
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // For the request below this is "GET /hello HTTP/1.1". Without a line end, find returns npos
      // and substr takes all of req, which may be empty.
      std::string line = req.substr(0, req.find("\r\n"));
      std::string body = "hello from the loopback server; you sent \"" + line + "\"\n";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{addr};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int loopback_tcp(demo::Context& ctx) {
  using namespace streamcache;
  // Shared ownership lets ctx.keep hold the server beyond this function; on an early return the
  // last reference goes and the destructor stops it.
  auto server = std::make_shared<TinyServer>();
  if (ctx.timed("start loopback server", [&] { return server->start() ? 0 : -1; }) != 0) return 1;
  const std::string port = std::to_string(server->port());
  ctx.note("server listens on 127.0.0.1:%s", port.c_str());

  dns_list_t& dns = dns_list_t::instance();
  address_list_t list;
  // "localhost" goes through a lookup thread the first time, then comes from the cache.
  ctx.timed("resolve localhost (cold, lookup thread)", [&] {
    // The list is captured by reference because the timed call hands back only a number; the check
    // after it needs the list itself.
    list = dns.lookup("localhost", port, dns_list_t::kDefaultLookupWaitMs);
    return list ? list->size() : 0;
  });
  if (!list) {
    ctx.note("localhost did not resolve");
    return 1;
  }
  ctx.timed("resolve localhost (cached)", [&] {
    list = dns.lookup("localhost", port, dns_list_t::kDefaultLookupWaitMs);
    return list ? list->size() : 0;
  });
  ctx.timed("resolve 127.0.0.1 (literal, calling thread)", [&] {
    return dns.lookup("127.0.0.1", port, dns_list_t::kDefaultLookupWaitMs) ? 1 : 0;
  });
  ctx.note("lookup threads started so far: %lld", static_cast<long long>(dns.threads_started()));

  // Declared before the client, which is given its address, so it is destroyed after the client.
  std::atomic<int> abort_flag{0};
  shared_obj_t<tcpclient_t> client;
  ctx.timed("make TCP client (cached lookup)", [&] {
    client = shared_obj_t<tcpclient_t>(new tcpclient_t("localhost", port, &abort_flag));
    return 0;
  });
  int rc = ctx.timed("connect", [&] { return client->connect(); }, tag_text);
  if (rc != 0) {
    ctx.note("connect failed: %s", tag_text(rc).c_str());
    return 1;
  }
  ctx.note("connected to %s", client->peer().c_str());
  const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost:" + port +
                              "\r\nUser-Agent: zizezer-demo\r\nConnection: close\r\n\r\n";
  rc = ctx.timed("send request", [&] { return client->write(request.data(), request.size()); }, tag_text);
  // A short write counts as a failure too; the rest of the request is not sent again.
  if (rc != static_cast<int>(request.size())) return 1;
  std::string answer;
  // Reads until a result of 0 or less: 0 means the server closed, which the "Connection: close"
  // request leads up to, and a negative value is an error. That is why the check below accepts
  // only 0, not a byte count.
  rc = ctx.timed("read answer until the server closes", [&] {
    char buf[512];
    int n;
    while ((n = client->read(buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    return n;
  }, tag_text);
  if (rc != 0) {
    ctx.note("read failed: %s", tag_text(rc).c_str());
    return 1;
  }
  ctx.note("status line: %s", answer.substr(0, answer.find("\r\n")).c_str());
  size_t body = answer.find("\r\n\r\n");
  // The 4 skips the "\r\n\r\n" between head and body; an answer without it gives an empty text.
  std::string text = body == std::string::npos ? "" : answer.substr(body + 4);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  ctx.note("body: %s", text.c_str());
  std::string url = "http://localhost:" + port + "/hello";
  ctx.note("CDN address of %s: %s", url.c_str(), dotted(dns.cdn_address(url)).c_str());
  // The address is of use to other steps only while the server runs, so it is published together
  // with the reference in ctx.keep.
  ctx.values["loopback.url"] = url;
  ctx.keep.push_back(server);
  // rfind with position 0 can match only at the very start, so it works as a prefix test.
  return answer.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
}

ZZ_DEMO_STEP(10, "loopback-tcp", loopback_tcp);

}  // namespace
