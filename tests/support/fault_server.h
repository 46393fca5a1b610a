// A small threaded HTTP server of our own, on a loopback address, for what nginx will not do: ignore
// Range, stall, send broken headers or chunked bodies, challenge with Digest, close early. Each
// connection runs on its own thread; for every request the test's handler gets the parsed request
// and raw access to the socket, and answers (or misbehaves) as it likes.
//
//   testsupport::FaultServer server([](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
//     c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
//   });
//   ASSERT_TRUE(server.start());
//   ... server.url("/x") ...
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: "/path?query"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // Content-Length bytes, when given
  std::string raw;      // request line and headers as received, with the blank line

  // Value of the first header of that name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // "bytes=a-b" of the Range header: start (and end, -1 when open); false without a usable Range.
  bool range(long long& start, long long& end) const;
};

class FaultServer;

// One accepted connection, handed to the handler.
class FaultConnection {
 public:
  int fd() const { return fd_; }
  // Sends all bytes (false when the peer is gone or the server stops). Never raises SIGPIPE.
  bool send(const std::string& bytes);
  bool send(const void* data, size_t size);
  // Sends `bytes` in pieces of `piece` bytes with `pause_ms` between them (stops early on stop).
  bool send_slowly(const std::string& bytes, size_t piece, int pause_ms);
  // Waits `ms` unless the server stops first; false when it stopped. Use it for stalls.
  bool stall(int ms);
  // Stalls until the server stops or the peer closes.
  void stall_until_closed();
  // Ends the connection after the handler returns (otherwise it stays open for the next request
  // when the request allows keep-alive).
  void close_after() { close_ = true; }
  // Sends a TCP reset instead of an orderly close (SO_LINGER 0) after the handler returns.
  void reset_after() { reset_ = true; close_ = true; }
  void shutdown_write();
  // The server's per-request counter (1 for the first request the server saw).
  int request_number() const { return request_number_; }
  bool stopping() const;

 private:
  friend class FaultServer;
  FaultConnection(FaultServer* server, int fd) : server_(server), fd_(fd) {}
  FaultServer* server_;
  int fd_;
  bool close_ = false;
  bool reset_ = false;
  int request_number_ = 0;
  std::string pending_;  // bytes read past the current request
};

class FaultServer {
 public:
  using Handler = std::function<void(FaultConnection&, const HttpRequest&)>;
  // Called right after accept, before any request is read; true to go on reading requests, false
  // when it dealt with the connection itself.
  using AcceptHandler = std::function<bool(FaultConnection&)>;

  explicit FaultServer(Handler handler, std::string host = "127.0.0.1", int port = 0);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  void set_accept_handler(AcceptHandler h) { accept_handler_ = std::move(h); }

  // Binds and starts the accept thread; false (with a test failure) when binding failed.
  bool start();
  // Wakes every stalled handler, closes every connection and joins every thread. Safe to call twice.
  void stop();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::string host_port() const;

  int requests_seen() const { return requests_.load(); }
  int connections_seen() const { return connections_.load(); }
  // Waits up to `timeout_ms` until at least `n` requests arrived.
  bool wait_requests(int n, int timeout_ms);
  // Copies of the requests received so far, in arrival order.
  std::vector<HttpRequest> requests() const;

  // Helpers for handlers: a full response with Content-Length, and a chunked one.
  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers = {});
  static std::string chunked_response(const std::vector<std::string>& chunks,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  friend class FaultConnection;
  void accept_loop();
  void serve(std::shared_ptr<FaultConnection> conn);
  // Reads one request; false when the peer closed, the server stopped or the request was bad.
  bool read_request(FaultConnection& conn, HttpRequest& req);
  // Polls fd for `events` together with the stop pipe; 1 ready, 0 time-out, -1 stopped/error.
  int wait_fd(int fd, short events, int timeout_ms) const;

  Handler handler_;
  AcceptHandler accept_handler_;
  std::string host_;
  int port_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::list<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<HttpRequest> log_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
};

}  // namespace testsupport
