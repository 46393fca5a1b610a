#include "airplay/block_http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace airplay {

void BlockHttpClient::reinit(const std::string& host, std::uint32_t port) {
  close();
  host_ = host;
  port_ = port;
}

bool BlockHttpClient::connect() {
  close();
  const int fd = createSocket();
  if (fd < 0 || !connectTo(fd, host_, port_)) return false;
  const timeval timeout{kAirplaySocketTimeoutSeconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    ::close(fd);
    return false;
  }
  fd_.store(fd);
  connected_.store(true);
  return true;
}

void BlockHttpClient::close() {
  connected_.store(false);
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool BlockHttpClient::isFresh() const {
  const int fd = fd_.load();
  if (!isValid(fd)) return false;
  pollfd p{fd, POLLIN, 0};
  // Readable while idle means the receiver closed, failed or sent bytes nobody asked for.
  return ::poll(&p, 1, 0) == 0;
}

bool BlockHttpClient::send(std::string_view text) {
  if (!isFresh() && !connect()) return false;
  const int fd = fd_.load();
  std::size_t sent = 0;
  for (int call = 0; call < 3 && sent < text.size(); ++call) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (sent == text.size()) return true;
  close();
  return false;
}

int BlockHttpClient::receive(HttpParses& parser) {
  const int fd = fd_.load();
  if (fd < 0) return -2;
  std::size_t used = 0;
  for (int call = 0; call < 3; ++call) {
    const ssize_t n = ::recv(fd, buffer_.data() + used, buffer_.size() - used, 0);
    if (n == 0) {
      close();
      return -2;
    }
    if (n < 0) continue;
    used += static_cast<std::size_t>(n);
    std::size_t start = 0;
    std::size_t end = 0;
    const std::string_view held(buffer_.data(), used);
    switch (HttpParses::isComplete(held, buffer_.size(), start, end)) {
      case HttpParses::Framing::kComplete: {
        const bool accepted = parser.parse(held, start, end);
        // Bytes behind the answer belong to nothing we asked: start the next request afresh.
        if (!accepted || end != used) close();
        return accepted ? 0 : -1;
      }
      case HttpParses::Framing::kBroken:
        close();
        return -1;
      case HttpParses::Framing::kIncomplete:
        break;
    }
  }
  // The rest of a late answer would be read as the answer to the next request.
  close();
  return used > 0 ? -1 : -2;
}

}  // namespace airplay
