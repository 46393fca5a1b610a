// One process-wide thread that waits on every event connection and hands readiness to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace airplay {

class Socket;

class SocketLoop {
 public:
  static SocketLoop& getInstance();

  bool start();
  // Ends the loop thread and joins it; it is woken at once, not at the end of its turn.
  void stop();
  // Forgets every socket; descriptors stay open (their owners close them).
  void reset();
  bool add(int fd, Socket* socket, int mask);
  bool modify(int fd, Socket* socket, int mask);
  bool remove(int fd);

  bool isRunning() const { return running_.load(); }
  bool contains(int fd) const;
  std::size_t size() const;

 private:
  SocketLoop();
  ~SocketLoop();
  void run();
  void wake();
  // Handlers run on the loop thread with the mutex held and call add, modify and remove again.
  std::unique_lock<std::mutex> lockUnlessLoop() const;

  // `serial` tells registrations apart: a descriptor number closed and handed to a new connection
  // while the loop waits is a new entry, and what the wait saw of the old one is not applied to it.
  struct Entry {
    Socket* socket = nullptr;
    int mask = 0;
    std::uint64_t serial = 0;
  };

  mutable std::mutex mutex_;
  std::map<int, Entry> sockets_;
  std::uint64_t nextSerial_ = 0;
  std::mutex control_;  // start and stop
  std::atomic<bool> running_{false};
  std::thread thread_;
  int wakeFd_ = -1;
};

}  // namespace airplay
