// Runs inside a network namespace made by dns_netns_test.cpp (under `ip netns exec`), where the hosts
// file and resolv.conf are the test's own. Prints one line of key=value results.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/log.h"
#include "streamcache/dns_cache.h"
#include "streamcache/error_tags.h"
#include "streamcache/settings.h"
#include "streamcache/tcpclient.h"

using namespace streamcache;

namespace {

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

std::string dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{addr};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A server on 127.0.0.1 only, so that a name mapped to ::1 first needs the address fallback.
int fallback(const std::string& host) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4) != 0) {
    std::printf("error=listen\n");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::thread server([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd >= 0) {
      send(fd, "hi", 2, MSG_NOSIGNAL);
      close(fd);
    }
  });
  std::atomic<int> abort_flag{0};
  int rc;
  std::string peer, first_family, got;
  int entries = 0;
  {
    tcpclient_t client(host, port, &abort_flag);
    rc = client.connect();
    peer = client.peer();
    address_list_t list = dns_list_t::instance().lookup(host, port, 3000);
    if (list && list->list()) {
      entries = list->size();
      first_family = list->list()->ai_family == AF_INET6 ? "inet6" : "inet";
    }
    char buf[8] = {};
    if (rc == 0 && client.read(buf, sizeof buf) == 2) got = buf;
  }
  server.join();
  close(lfd);
  uint32_t cdn = dns_list_t::instance().cdn_address("http://" + host + ":" + port + "/x.mp4");
  std::printf("connect=%d peer_is_v4=%d entries=%d first=%s cdn=%s got=%s\n", rc,
              peer.rfind("127.0.0.1:", 0) == 0 ? 1 : 0, entries, first_family.c_str(),
              dotted(cdn).c_str(), got.c_str());
  return 0;
}

// A name the hosts file does not know, with a name server that takes queries and never answers.
int unanswered(const std::string& host) {
  int dns_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
  if (bind(dns_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("error=bind53 %s\n", std::strerror(errno));
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  address_list_t list = dns_list_t::instance().lookup(host, "80", dns_list_t::kDefaultLookupWaitMs);
  int64_t lookup_ms = ms_since(t0);
  setting_tbl_t::instance().set(kDnsRetryTimes, "2", kSettingInt, true);
  std::atomic<int> abort_flag{0};
  tcpclient_t client(host, "80", &abort_flag, nullptr, 200);
  int rc = client.connect();
  std::printf("lookup_empty=%d lookup_ms=%lld threads=%lld connect=%s\n", list ? 0 : 1,
              static_cast<long long>(lookup_ms),
              static_cast<long long>(dns_list_t::instance().threads_started()),
              tag_text(rc).c_str());
  std::fflush(stdout);
  // The lookup thread is still inside the resolver; leave without waiting for it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_log_to_stdout(false);  // keep stdout to the result line
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "fallback") return fallback(argv[2]);
  if (mode == "unanswered") return unanswered(argv[2]);
  return 2;
}
