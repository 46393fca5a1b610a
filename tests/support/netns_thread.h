// A thread that lives in a network namespace of its own, made when the thread starts and gone
// when it ends. Work handed to it (and commands it starts) sees only that namespace, so tests can
// add links, addresses and routes without touching the machine's network.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class NetnsThread {
 public:
  NetnsThread();
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // False when this machine gives no private network namespace; `error` then says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs `fn` on the thread and returns after it ran.
  void run(const std::function<void()>& fn);
  // Runs a shell command inside the namespace; its output (with errors) and exit status.
  std::string sh(const std::string& command, int* status = nullptr);

 private:
  void body();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
  bool quit_ = false;
  bool ok_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace testsupport
