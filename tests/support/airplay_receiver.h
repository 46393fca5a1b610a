// The AirPlay receiver of the tests (airplay_receiver.py), started as a child process on a given
// address and driven by one JSON command per line over a socket pair. See the script for the
// commands and the answers it can be told to give.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

class AirplayReceiver {
 public:
  struct Request {
    int conn = 0;
    std::string raw;
    std::string method;
    std::string path;
    int auth = -1;  // -1 no Digest answer, 0 refused, 1 verified
    std::string uri;
    bool overlapped = false;  // its first bytes came while an earlier answer was outstanding
    bool afterClose = false;  // sent after an answer that said the connection closes
  };

  explicit AirplayReceiver(std::string host = "127.0.0.1");
  ~AirplayReceiver();
  AirplayReceiver(const AirplayReceiver&) = delete;
  AirplayReceiver& operator=(const AirplayReceiver&) = delete;

  bool start();
  void stop();
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // One command and its answer; {"ok": false} when the receiver does not answer in time.
  nlohmann::json command(const nlohmann::json& cmd);
  bool ok(const nlohmann::json& cmd) { return command(cmd).value("ok", false); }

  bool config(nlohmann::json keys);
  bool route(const std::string& path, nlohmann::json answer);
  std::vector<Request> journal();
  bool waitRequests(int count);
  bool waitHeld(int count);
  bool release();
  // Raw bytes on the latest open reverse connection.
  bool sendReverse(const std::string& bytes);
  bool sendEvent(const std::string& state, int pad = 0, int count = 1);
  // Waits until the reverse connections reach these counts (-1: any) and the latest open one has
  // received at least `received` bytes; returns what it received.
  bool waitReverse(int open, int total, std::size_t received, std::string* data = nullptr);

 private:
  bool readLine(std::string& line, int timeoutMs);

  std::string host_;
  int port_ = 0;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string pendingInput_;
};

}  // namespace testsupport
