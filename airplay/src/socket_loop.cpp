#include "airplay/socket_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "airplay/airplay_constants.h"
#include "airplay/socket.h"

namespace airplay {

namespace {
thread_local bool tOnLoopThread = false;
}

SocketLoop& SocketLoop::getInstance() {
  // Destroyed at exit, after joining its thread.
  static SocketLoop loop;
  return loop;
}

SocketLoop::SocketLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketLoop::~SocketLoop() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::unique_lock<std::mutex> SocketLoop::lockUnlessLoop() const {
  if (tOnLoopThread) return std::unique_lock<std::mutex>(mutex_, std::defer_lock);
  return std::unique_lock<std::mutex>(mutex_);
}

void SocketLoop::wake() {
  // A change made on another thread counts from the loop's next turn; wake it so that a queued
  // write or a new connection does not wait for the end of the current one.
  if (tOnLoopThread || wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool SocketLoop::start() {
  std::lock_guard<std::mutex> control(control_);
  if (thread_.joinable()) return true;
  running_.store(true);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    running_.store(false);
    return false;
  }
  return true;
}

void SocketLoop::stop() {
  std::lock_guard<std::mutex> control(control_);
  running_.store(false);
  if (!thread_.joinable()) return;
  if (tOnLoopThread) {
    // A handler cannot join its own thread; the loop ends after this turn.
    thread_.detach();
    return;
  }
  wake();
  thread_.join();
}

void SocketLoop::reset() {
  auto lock = lockUnlessLoop();
  sockets_.clear();
}

bool SocketLoop::add(int fd, Socket* socket, int mask) {
  if (fd < 0 || socket == nullptr || (mask & (kMaskRead | kMaskWrite)) == 0) return false;
  {
    auto lock = lockUnlessLoop();
    if (!sockets_.emplace(fd, Entry{socket, mask & (kMaskRead | kMaskWrite), ++nextSerial_}).second) return false;
  }
  wake();
  return true;
}

bool SocketLoop::modify(int fd, Socket* socket, int mask) {
  if (fd < 0 || socket == nullptr || (mask & (kMaskRead | kMaskWrite)) == 0) return false;
  {
    auto lock = lockUnlessLoop();
    auto it = sockets_.find(fd);
    // The descriptor number may already belong to another socket: only its owner changes it.
    if (it == sockets_.end() || it->second.socket != socket) return false;
    it->second.mask = mask & (kMaskRead | kMaskWrite);
  }
  wake();
  return true;
}

bool SocketLoop::remove(int fd) {
  if (fd < 0) return false;
  {
    auto lock = lockUnlessLoop();
    sockets_.erase(fd);
  }
  wake();
  return true;
}

bool SocketLoop::contains(int fd) const {
  auto lock = lockUnlessLoop();
  return sockets_.count(fd) != 0;
}

std::size_t SocketLoop::size() const {
  auto lock = lockUnlessLoop();
  return sockets_.size();
}

void SocketLoop::run() {
  tOnLoopThread = true;
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> serials;  // the registration each polled descriptor stood for
  const timespec turn{kSocketLoopTurnSeconds, kSocketLoopTurnMicroseconds * 1000};
  while (running_.load()) {
    fds.clear();
    serials.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    serials.push_back(0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [fd, entry] : sockets_) {
        short events = 0;
        if (entry.mask & kMaskRead) events |= POLLIN;
        if (entry.mask & kMaskWrite) events |= POLLOUT;
        fds.push_back(pollfd{fd, events, 0});
        serials.push_back(entry.serial);
      }
    }
    // poll rather than select: descriptors above 1,023 are watched like any other.
    const int ready = ::ppoll(fds.data(), fds.size(), &turn, nullptr);
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      auto it = sockets_.find(fds[i].fd);
      // Removed while the loop waited, or the number now belongs to a connection opened since: what
      // the wait saw (POLLNVAL for the closed one, anything for the new one) is not about it. The
      // new entry is watched from the next turn.
      if (it == sockets_.end() || it->second.serial != serials[i]) continue;
      Socket* socket = it->second.socket;
      if (!socket->isConnected() || (revents & POLLNVAL)) {
        sockets_.erase(it);
        continue;
      }
      int mask = 0;
      // A hang-up or an error is handed to the reader: its read sees the end and closes.
      if (revents & (POLLIN | POLLHUP | POLLERR)) mask |= kMaskRead;
      if (revents & POLLOUT) mask |= kMaskWrite;
      // Only what the socket still asks for: an earlier handler of this turn may have changed it.
      mask &= it->second.mask | ((revents & (POLLHUP | POLLERR)) ? kMaskRead : 0);
      if (mask != 0) socket->onEvent(fds[i].fd, mask);
    }
  }
}

}  // namespace airplay
