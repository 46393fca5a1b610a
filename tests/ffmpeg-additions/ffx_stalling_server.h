// An HTTP server for reads that have to wait: it serves a body honouring Range, but after the first
// `first` bytes of each answer it holds back the rest until the test releases it.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>

#include "support/fault_server.h"

namespace ffxtest {

class StallingServer {
 public:
  StallingServer(std::string body, size_t first)
      : body_(std::move(body)),
        first_(first),
        server_([this](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
          long long start = 0, end = -1;
          if (!r.range(start, end)) start = 0;
          if (end < 0 || end >= static_cast<long long>(body_.size())) end = static_cast<long long>(body_.size()) - 1;
          const std::string part = body_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
          c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(part.size()) +
                 "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                 std::to_string(body_.size()) + "\r\n\r\n");
          const size_t cut = start < static_cast<long long>(first_) ? first_ - static_cast<size_t>(start) : 0;
          c.send(part.substr(0, cut));
          while (!release_ && c.stall(10)) {
          }
          c.send(part.substr(std::min(cut, part.size())));
        }) {}
  bool start() { return server_.start(); }
  std::string url(const std::string& path = "/v.ts") const { return server_.url(path); }
  void release() { release_ = true; }
  void stop() { server_.stop(); }

 private:
  std::string body_;
  size_t first_;
  std::atomic<bool> release_{false};
  testsupport::FaultServer server_;
};

}  // namespace ffxtest
