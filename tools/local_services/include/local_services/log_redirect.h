// A program's own log file in place of its console: standard output and error (every log line of
// the app, the engine and the SDK, and what Mesa, FFmpeg, fontconfig and the other libraries print)
// go to the file, and the console keeps a descriptor of its own for the lines meant for the user.
// With `tee` a thread copies the log to the console as well. The demo and the window program share it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace localservices {

class LogRedirect {
 public:
  // A copying thread still running at exit (a path that did not call end) is not waited for.
  ~LogRedirect() {
    if (tee_.joinable()) tee_.detach();
  }

  bool begin(const std::string& path, bool tee, std::string* error) {
    std::fflush(stdout);
    std::fflush(stderr);
    log_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_ < 0) {
      *error = "cannot write the log " + path + ": " + std::strerror(errno);
      return false;
    }
    console_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* c = console_ >= 0 ? ::fdopen(console_, "w") : nullptr;
    if (!c) {
      *error = std::string("cannot keep the console: ") + std::strerror(errno);
      return false;
    }
    std::setvbuf(c, nullptr, _IOLBF, 0);
    consoleFile_ = c;
    int target = log_;
    if (tee) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        *error = std::string("cannot copy the log to the console: ") + std::strerror(errno);
        return false;
      }
      pipeRead_ = p[0];
      target = p[1];
      tee_ = std::thread([this] { copyLoop(); });
    }
    ::dup2(target, STDOUT_FILENO);
    ::dup2(target, STDERR_FILENO);
    if (tee) ::close(target);
    // The log is read while the app runs: each line is written when it is complete.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
  }

  // Points standard output and error at the file again and lets the copying thread finish.
  void end() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (log_ >= 0) {
      ::dup2(log_, STDOUT_FILENO);
      ::dup2(log_, STDERR_FILENO);
    }
    if (tee_.joinable()) {
      // A child that inherited the pipe may still hold it: not waited for long.
      for (int i = 0; i < 200 && !teeDone_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (teeDone_.load()) {
        tee_.join();
      } else {
        tee_.detach();
      }
    }
  }

  // The console (standard output as the program found it) while the log is redirected.
  FILE* console() const { return consoleFile_ ? consoleFile_ : stdout; }
  bool redirected() const { return consoleFile_ != nullptr; }
  bool copiesToConsole() const { return tee_.joinable(); }

 private:
  void copyLoop() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(pipeRead_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      writeAll(log_, buf, static_cast<size_t>(n));
      writeAll(console_, buf, static_cast<size_t>(n));
    }
    teeDone_ = true;
  }
  static void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  int log_ = -1, console_ = -1, pipeRead_ = -1;
  FILE* consoleFile_ = nullptr;
  std::thread tee_;
  std::atomic<bool> teeDone_{false};
};

}  // namespace localservices
