// Loopback helpers shared by the TCP client and DNS cache tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "streamcache/interfaces.h"

namespace tcptest {

// A listener on 127.0.0.1 that never accepts and whose accept queue is full, so that every further
// connect stays unanswered (the SYN is dropped).
class FullBacklogListener {
 public:
  FullBacklogListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 0) != 0)
      return;
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue until a connect stays pending.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklogListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// An abort listener that counts how often it was asked and says "abort" once told to.
class SignallingAbort : public streamcache::abort_listener_t {
 public:
  bool is_aborted() override {
    std::lock_guard<std::mutex> lock(m_);
    ++asked_;
    cv_.notify_all();
    return abort_;
  }
  // Waits until asked at least `n` times (the caller is then inside its wait loop).
  bool wait_asked(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return asked_ >= n; });
  }
  int asked() {
    std::lock_guard<std::mutex> lock(m_);
    return asked_;
  }
  void set_abort() {
    std::lock_guard<std::mutex> lock(m_);
    abort_ = true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int asked_ = 0;
  bool abort_ = false;
};

class CountingFlow : public streamcache::flow_listener_t {
 public:
  std::atomic<int64_t> received{0}, sent{0};
  void on_received(int64_t n) override { received += n; }
  void on_sent(int64_t n) override { sent += n; }
  void on_redirect_delay(int64_t) override {}
};

inline int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace tcptest
