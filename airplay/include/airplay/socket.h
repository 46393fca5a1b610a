// What the two AirPlay connections share: the receiver's address, the descriptor and the socket
// loop's readiness call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace airplay {

class Socket {
 public:
  Socket(std::string host, std::uint32_t port) : host_(std::move(host)), port_(port) {}
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual bool connect() = 0;
  virtual void close() = 0;
  // The socket loop's readiness call: mask 1 readable, 2 writable, 3 both.
  virtual bool onEvent(int fd, int mask) = 0;

  bool isConnected() const { return connected_.load(); }
  int descriptor() const { return fd_.load(); }
  const std::string& host() const { return host_; }
  std::uint32_t port() const { return port_; }

  // A close-on-exec IPv4 stream socket with SO_REUSEADDR, or -1.
  static int createSocket();
  static bool setNonBlocking(int fd);
  // Connects within the socket time-out; a failure closes `fd`. Names are resolved with
  // getaddrinfo (IPv4).
  static bool connectTo(int fd, const std::string& host, std::uint32_t port);
  // Any descriptor from 0 up that is an open socket.
  static bool isValid(int fd);

 protected:
  std::string host_;
  std::uint32_t port_ = 0;
  std::atomic<int> fd_{-1};
  std::atomic<bool> connected_{false};
};

}  // namespace airplay
