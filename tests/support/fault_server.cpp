/*
 * A small HTTP server whose handler decides, byte by byte, how each request is answered. start()
 * binds the socket and launches accept_loop(), which gives each connection its own thread in
 * serve(); that thread reads a request, logs it and calls the handler until the connection is to
 * close. The waits go through wait_fd(), which also watches a wake pipe, so stop() can break them
 * all at once. mutex_ guards the log, the request count, the open descriptors and the thread list.
 * With port 0, url() is of use only after start() has stored the real port.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- request -------------------------------------------------------------------------------

std::string HttpRequest::header(const std::string& name) const {
  // Names match without regard to case and the first match wins. A missing header and an empty one
  // both give "", so has_header() is there to tell them apart.
  std::string want = lower(name);
  for (const auto& h : headers)
    if (lower(h.first) == want) return h.second;
  return "";
}

bool HttpRequest::has_header(const std::string& name) const {
  std::string want = lower(name);
  for (const auto& h : headers)
    if (lower(h.first) == want) return true;
  return false;
}

// Reads one range: "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 and -1 for an
// open end. The suffix form "bytes=-500" is refused because its dash comes first. start may
// already be overwritten when the result is false.
bool HttpRequest::range(long long& start, long long& end) const {
  std::string r = header("Range");
  if (r.rfind("bytes=", 0) != 0) return false;
  r = r.substr(6);
  size_t dash = r.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  char* stop = nullptr;
  start = std::strtoll(r.c_str(), &stop, 10);
  // The number must run right up to the dash, so "bytes=1x-5" fails.
  if (stop != r.c_str() + dash) return false;
  std::string tail = r.substr(dash + 1);
  end = tail.empty() ? -1 : std::strtoll(tail.c_str(), nullptr, 10);
  return true;
}

// ---- connection ----------------------------------------------------------------------------

bool FaultConnection::send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }

bool FaultConnection::send(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (stopping()) return false;
    int ready = server_->wait_fd(fd_, POLLOUT, 1000);
    if (ready < 0) return false;
    if (ready == 0) continue;
    // MSG_DONTWAIT keeps a full socket buffer from blocking here, where the wake pipe isn't
    // watched; EAGAIN goes back to wait_fd instead. A partial send moves p on and the loop sends
    // the rest.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FaultConnection::send_slowly(const std::string& bytes, size_t piece, int pause_ms) {
  // Pauses fall only between pieces: 10 bytes in pieces of 4 go out as 4, 4 and 2 with two pauses.
  // piece must be above 0, or off would never advance.
  for (size_t off = 0; off < bytes.size(); off += piece) {
    if (off > 0 && !stall(pause_ms)) return false;
    if (!send(bytes.data() + off, std::min(piece, bytes.size() - off))) return false;
  }
  return true;
}

// With no descriptor only the wake pipe is watched, so 0 means the full time has passed and -1
// that the server is stopping.
bool FaultConnection::stall(int ms) { return server_->wait_fd(-1, 0, ms) == 0; }

void FaultConnection::stall_until_closed() {
  char buf[512];
  while (!stopping()) {
    int ready = server_->wait_fd(fd_, POLLIN, 1000);
    if (ready < 0) return;
    if (ready == 0) continue;
    // What arrives is read and dropped, not kept in pending_. Without the read, poll would keep
    // reporting the same bytes and the peer's close would stay hidden behind them.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

void FaultConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool FaultConnection::stopping() const { return server_->stopping_.load(); }

// ---- server --------------------------------------------------------------------------------

FaultServer::FaultServer(Handler handler, std::string host, int port)
    : handler_(std::move(handler)), host_(std::move(host)), port_(port) {}

FaultServer::~FaultServer() { stop(); }

std::string FaultServer::url(const std::string& path) const { return "http://" + host_port() + path; }

std::string FaultServer::host_port() const { return host_ + ":" + std::to_string(port_); }

bool FaultServer::start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    ADD_FAILURE() << "fault server: bad host " << host_;
    return false;
  }
  // Made before the accept thread starts, since wait_fd polls it from the first call.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "fault server: cannot listen on " << host_port() << ": " << std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Reads back the port the kernel picked when port_ was 0.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void FaultServer::stop() {
  // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
  // The flag is never cleared, so a stopped server can't be started again.
  if (stopping_.exchange(true)) return;
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    // Nobody reads this byte, so the pipe stays readable and wakes each waiter, including one that
    // starts to poll later.
    ssize_t n = ::write(wake_pipe_[1], &c, 1);
    (void)n;
  }
  {
    // Connections blocked in a handler's own recv/send wake up too.
    std::lock_guard<std::mutex> lock(mutex_);
    // Shut down, not closed: the serving thread still owns the descriptor and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread goes first, so that no thread can be added to the list once it is taken
  // below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it, because serve() needs mutex_ to finish and
    // would otherwise deadlock with the join.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Closed only after the joins, as the threads poll these descriptors until they end.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Gives 1 when fd has an event, 0 on time-out and -1 when the server stops or poll fails. A
// hang-up or error on fd also counts as 1; the caller learns of it from its next recv or send.
int FaultServer::wait_fd(int fd, short events, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (stopping_) return -1;
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {fd, events, 0}};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left < 0) left = 0;
    int n = ::poll(fds, fd >= 0 ? 2 : 1, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Stopping wins over a ready descriptor, so a busy peer can't hold up stop().
    if (stopping_ || (fds[0].revents & POLLIN)) return -1;
    if (n > 0 && fd >= 0 && fds[1].revents) return 1;
    // left was taken before the poll, so a wait that ends slightly early goes round again; a
    // timeout of 0 still polls once.
    if (left == 0) return 0;
  }
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    int ready = wait_fd(listen_fd_, POLLIN, 1000);
    if (ready < 0) break;
    if (ready == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    auto conn = std::shared_ptr<FaultConnection>(new FaultConnection(this, fd));
    std::lock_guard<std::mutex> lock(mutex_);
    // stop() sets the flag before it takes mutex_ to walk open_fds_. A late connection is
    // therefore either in the list by then and gets shut down, or sees the flag here and is
    // closed.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    // The captured pointer keeps the connection object alive for as long as its thread runs.
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FaultServer::serve(std::shared_ptr<FaultConnection> conn) {
  bool go_on = true;
  // An accept handler that returns false ends the connection before any request is read.
  if (accept_handler_) go_on = accept_handler_(*conn);
  while (go_on && !stopping_ && !conn->close_) {
    HttpRequest req;
    if (!read_request(*conn, req)) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(req);
      // Counts requests across all connections, and is set before the handler runs so that it can
      // answer by number.
      conn->request_number_ = ++requests_;
    }
    // Waiters wake when a request has arrived, not when it has been answered.
    cv_.notify_all();
    handler_(*conn, req);
    std::string connection = lower(req.header("Connection"));
    // HTTP/1.1 stays open unless the client says close; HTTP/1.0 closes unless it says keep-alive.
    if (connection == "close" || (req.version == "HTTP/1.0" && connection != "keep-alive"))
      conn->close_ = true;
  }
  if (conn->reset_) {
    // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
    linger lg{1, 0};
    setsockopt(conn->fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Removed and closed under one lock, so stop() can't shut down a number that has since been
  // given to another file.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), conn->fd_), open_fds_.end());
  ::close(conn->fd_);
}

bool FaultServer::read_request(FaultConnection& conn, HttpRequest& req) {
  // Bytes past the current request stay in pending_, so pipelined requests are served one after
  // another.
  std::string& buf = conn.pending_;
  char chunk[4096];
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 64 * 1024) return false;
    int ready = wait_fd(conn.fd_, POLLIN, 1000);
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = ::recv(conn.fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  req.raw = buf.substr(0, header_end + 4);
  buf.erase(0, header_end + 4);
  size_t line_end = req.raw.find("\r\n");
  std::string line = req.raw.substr(0, line_end);
  // The first and last spaces split the line, so "GET /a b HTTP/1.1" keeps the target "/a b".
  size_t s1 = line.find(' ');
  size_t s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  size_t pos = line_end + 2;
  // The last header's line break is the start of the blank-line mark at header_end, so find
  // succeeds for each header; with no headers, pos already lies past header_end.
  while (pos < header_end) {
    size_t e = req.raw.find("\r\n", pos);
    std::string h = req.raw.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
  }
  std::string cl = req.header("Content-Length");
  if (!cl.empty()) {
    size_t want = static_cast<size_t>(std::strtoull(cl.c_str(), nullptr, 10));
    // Refuses bodies over 16 MiB before buffering them. Without a Content-Length the body stays
    // empty.
    if (want > 16 * 1024 * 1024) return false;
    while (buf.size() < want) {
      int ready = wait_fd(conn.fd_, POLLIN, 1000);
      if (ready < 0) return false;
      if (ready == 0) continue;
      ssize_t n = ::recv(conn.fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, want);
    buf.erase(0, want);
  }
  return true;
}

bool FaultServer::wait_requests(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // n is a total since the server started, so the call returns at once if that many have already
  // come.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_ >= n; });
}

std::vector<HttpRequest> FaultServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::string FaultServer::response(int status, const std::string& reason, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) r += h.first + ": " + h.second + "\r\n";
  // Added after the caller's headers in any case, so a Content-Length among them would appear
  // twice.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string FaultServer::chunked_response(
    const std::vector<std::string>& chunks,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& h : headers) r += h.first + ": " + h.second + "\r\n";
  r += "\r\n";
  char size[32];
  for (const auto& c : chunks) {
    // A chunk of size zero marks the end of the body, so an empty one would cut off those after
    // it.
    if (c.empty()) continue;
    // Sizes are in hex: a chunk of 26 bytes is announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    r += size + c + "\r\n";
  }
  r += "0\r\n\r\n";
  return r;
}

}  // namespace testsupport
