// The AirPlay event connection's read handler fed the receiver's bytes in splits chosen by the
// input: each message gives at most one event and one reply, and afterwards the buffer holds only
// an unfinished message or the connection is closed. The handlers are called here directly (the
// socket loop is never started), so every run is the same for the same input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "airplay/airplay_constants.h"
#include "airplay/http_client.h"
#include "engine/pipeline/quvix_listener.h"
#include "fuzz_check.h"

namespace {

struct Counter : QuvixListener {
  void notify(int msg, int param1, int param2) override {
    FUZZ_CHECK(msg == airplay::kAirplayMessage && param2 == 0);
    FUZZ_CHECK(param1 >= airplay::kEventLoading && param1 <= airplay::kEventStopped);
    ++events;
  }
  void onFatal(int, int, const char*) override { FUZZ_CHECK(false); }
  int events = 0;
};

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(fd, 16) == 0);
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port = ntohs(addr.sin_port);
  }
  int fd = -1;
  uint16_t port = 0;
};

// What the client wrote to the peer so far.
void collect(int peer, std::string& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Until the handler has taken everything the peer wrote (or closed), taking the replies as they
// come so that none waits for room.
void drive(airplay::HttpClient& client, int fd, int peer, std::string& replies) {
  for (int round = 0; round < 64 && client.isConnected(); ++round) {
    client.onEvent(fd, airplay::kMaskRead | airplay::kMaskWrite);
    collect(peer, replies);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
  }
  if (client.isConnected()) client.onEvent(fd, airplay::kMaskWrite);
  collect(peer, replies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  static Listener listener;
  airplay::HttpClient client("127.0.0.1", listener.port);
  Counter counter;
  client.setListener(&counter);
  FUZZ_CHECK(client.connect());
  const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(peer >= 0);
  const int fd = client.descriptor();

  std::string replies;
  std::size_t at = 0;
  while (at < input.size() && client.isConnected()) {
    // Byte by byte for a quarter of the seeds, else pieces of 1 to 256 bytes.
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = (seed >> 16) % 4 == 0 ? 1 : 1 + ((seed >> 8) % 256);
    const std::string_view part = input.substr(at, piece);
    FUZZ_CHECK(::send(peer, part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size()));
    at += part.size();
    // The piece is in the peer's send path; wait until it is readable here. libFuzzer's time-out
    // alarm interrupts waits now and then.
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 10000);
    } while (ready < 0 && errno == EINTR);
    FUZZ_CHECK(ready == 1);
    drive(client, fd, peer, replies);
  }
  if (client.isConnected()) {
    drive(client, fd, peer, replies);
    FUZZ_CHECK(client.heldBytes() < airplay::kAirplayBufferSize);
  }

  // Every event came with a reply; the replies are all we ever wrote.
  const std::string_view reply = airplay::kEventReply;
  FUZZ_CHECK(replies.size() % reply.size() == 0);
  for (std::size_t i = 0; i < replies.size(); i += reply.size()) {
    FUZZ_CHECK(std::string_view(replies).substr(i, reply.size()) == reply);
  }
  FUZZ_CHECK(static_cast<std::size_t>(counter.events) <= replies.size() / reply.size());
  client.close();
  ::close(peer);
  return 0;
}
