/*
 * Creates TCP sockets over IPv4 and connects them within a bounded time, working on raw
 * descriptors that the caller holds in between. createSocket makes the descriptor, and connectTo
 * hands it back in the blocking mode it came with. Failure is reported by -1 or false.
 */
#include "airplay/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "airplay/airplay_constants.h"

namespace airplay {

int Socket::createSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Socket::setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Takes over fd on failure: it is closed before false is returned, so the caller must not close it
// again. A numeric address is tried first, and the resolver is asked only for other names.
bool Socket::connectTo(int fd, const std::string& host, std::uint32_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port > 0xffff || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (port > 0xffff || host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
        found == nullptr) {
      if (found) ::freeaddrinfo(found);
      ::close(fd);
      return false;
    }
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }

  // A receiver that never completes the handshake (gone, or its accept queue full) would hold a
  // blocking connect for minutes: connect without blocking and wait a bounded time instead.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(kAirplaySocketTimeoutSeconds);
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    while (true) {
      // Worked out anew after each EINTR, so that signals cannot stretch the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready >= 0 || errno != EINTR) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket writable; SO_ERROR tells the two apart.
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
  }
  if (rc != 0 || ::fcntl(fd, F_SETFL, flags) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// Asks for a socket option merely to see whether that works: a closed descriptor or one that is
// not a socket fails.
bool Socket::isValid(int fd) {
  if (fd < 0) return false;
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0;
}

}  // namespace airplay
