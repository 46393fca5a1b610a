#include "airplay/block_http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

namespace airplay {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A "Connection" header (any case) listing "close" among its comma-separated options.
bool asksToClose(const HttpParses& parser) {
  for (const auto& [name, value] : parser.headers) {
    if (!sameLetters(name, "Connection")) continue;
    std::string_view rest(value);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view option = rest.substr(0, comma);
      while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) option.remove_prefix(1);
      while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) option.remove_suffix(1);
      if (sameLetters(option, "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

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
        // Bytes behind the answer belong to nothing we asked: start the next request afresh. A
        // receiver that said it closes is not sent another request on this connection, even when
        // its close has not arrived yet.
        if (!accepted || end != used || asksToClose(parser)) close();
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
