/*
 * Serves one body over HTTP and makes its network fail on cue, and separately counts connection
 * attempts to a port from a raw socket. The test's calls and the handlers given to FaultServer
 * meet in atomics, while a mutex guards the list of arrivals. A drop runs in order: drop_at() sets
 * the offset, answer() cuts there and sets dropped_, wait_dropped() sees that, go_away() chooses
 * how clients fail, and come_back() ends it. The counter works on its own thread, which stops
 * through a pipe.
 */
#include "support/network_drop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace testsupport {
namespace {

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- the server ------------------------------------------------------------------------------

DroppingRangeServer::DroppingRangeServer(std::string body, long long part, std::string host)
    : body_(std::move(body)), part_(part), host_(std::move(host)) {}

DroppingRangeServer::~DroppingRangeServer() { stop(); }

void DroppingRangeServer::drop_at(long long offset) { drop_at_ = offset; }

// Used by start() and again by come_back(). port_ is 0 the first time and holds the recorded port
// afterwards, so a rebuilt server has the same URL.
std::unique_ptr<FaultServer> DroppingRangeServer::make_server() {
  auto server = std::make_unique<FaultServer>(
      [this](FaultConnection& c, const HttpRequest& r) { answer(c, r); }, host_, port_);
  server->set_accept_handler([this](FaultConnection& c) {
    if (away_.load() != static_cast<int>(Away::kReset)) return true;
    // Recorded here because a connection reset at accept brings no request to answer(), which
    // records the arrivals in the other states.
    note_arrival();
    c.reset_after();
    return false;
  });
  return server;
}

bool DroppingRangeServer::start() {
  server_ = make_server();
  if (!server_->start()) return false;
  port_ = server_->port();
  return true;
}

void DroppingRangeServer::stop() {
  if (server_) server_->stop();
}

bool DroppingRangeServer::wait_dropped(int timeout_ms) {
  const long long until = steady_ms() + timeout_ms;
  while (!dropped_.load()) {
    if (steady_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void DroppingRangeServer::go_away(Away how) {
  away_ = static_cast<int>(how);
  if (how == Away::kRefused && server_) server_->stop();
}

bool DroppingRangeServer::come_back() {
  // The exchange reads the old state and clears it in one step. It comes before the restart, so
  // the new server's first connection already finds normal service.
  const int how = away_.exchange(-1);
  drop_at_ = -1;
  // Only kRefused stopped the server; in the other states it kept listening, and clearing away_ is
  // enough.
  if (how != static_cast<int>(Away::kRefused)) return true;
  server_ = make_server();
  return server_->start();
}

std::string DroppingRangeServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<long long> DroppingRangeServer::arrival_times_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

void DroppingRangeServer::note_arrival() {
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.push_back(steady_ms());
}

void DroppingRangeServer::answer(FaultConnection& c, const HttpRequest& r) {
  note_arrival();
  if (away_.load() == static_cast<int>(Away::kBusy)) {
    c.send(FaultServer::response(503, "Service Unavailable", "busy"));
    return;
  }
  if (away_.load() == static_cast<int>(Away::kClosed)) {
    c.close_after();
    return;
  }
  // Once an answer was cut, further requests are reset too. come_back() ends this by setting
  // drop_at_ to -1, although dropped_ stays true.
  if (dropped_.load() && drop_at_.load() >= 0) {
    c.reset_after();
    return;
  }
  const long long size = static_cast<long long>(body_.size());
  long long start = 0, end = -1;
  const bool ranged = r.range(start, end);
  // An end still at -1, or one past the body, becomes the last byte. The part limit then applies
  // to ranged requests only: with part 100 and size 1000, start 200 ends at 299 and start 950 at
  // 999.
  if (end < 0 || end >= size) end = size - 1;
  if (ranged && part_ > 0) end = std::min(end, start + part_ - 1);
  // An empty body ends here for every request, since a size of 0 puts any start past it.
  if (start >= size || end < start) {
    c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
           "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  ++answered_;
  std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                                  std::to_string(end) + "/" + std::to_string(size) + "\r\n"
                            : std::string("HTTP/1.1 200 OK\r\n");
  head += "Content-Length: " + std::to_string(end - start + 1) +
          "\r\nAccept-Ranges: bytes\r\nETag: \"dropping-v1\"\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n\r\n";
  if (!c.send(head)) return;
  const long long cut = drop_at_.load();
  // The head has already promised the full length, so the client sees a short body. With start
  // 262144, end 524287 and a cut at 300000, 37856 bytes go out before the reset; a cut equal to
  // start sends the head alone.
  if (cut >= 0 && cut >= start && cut <= end) {
    c.send(body_.data() + start, static_cast<size_t>(cut - start));
    dropped_ = true;
    c.reset_after();
    return;
  }
  c.send(body_.data() + start, static_cast<size_t>(end - start + 1));
}

// ---- the counter -----------------------------------------------------------------------------

ConnectionAttemptCounter::ConnectionAttemptCounter(const std::string& host, int port) : port_(port) {
  in_addr a{};
  // A host that is not a dotted IPv4 address leaves fd_ at -1, so ok() is false and no thread
  // starts.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return;
  address_ = a.s_addr;
  // A raw TCP socket receives copies of incoming segments with their IP header whether or not a
  // port listens, which is how refused attempts show up.
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Started last, since loop() reads the address, port and descriptors set above.
  thread_ = std::thread([this] { loop(); });
}

ConnectionAttemptCounter::~ConnectionAttemptCounter() {
  // The byte wakes poll() at once. The join must precede the closes, or loop() could poll a
  // descriptor number that has been closed or reused.
  if (wake_[1] >= 0) {
    const char c = 1;
    const ssize_t n = ::write(wake_[1], &c, 1);
    (void)n;
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<long long> ConnectionAttemptCounter::times_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_;
}

void ConnectionAttemptCounter::loop() {
  unsigned char packet[2048];
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) continue;
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    // MSG_DONTWAIT keeps the thread from blocking if the packet is gone after poll(); the -1 then
    // fails the length check below.
    const ssize_t n = ::recv(fd_, packet, sizeof packet, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
    iphdr ip;
    std::memcpy(&ip, packet, sizeof ip);
    // ihl counts 32-bit words, so 5 means 20 bytes; IP options move the TCP header further along.
    const size_t header = static_cast<size_t>(ip.ihl) * 4;
    if (static_cast<size_t>(n) < header + sizeof(tcphdr) || ip.daddr != address_) continue;
    tcphdr tcp;
    std::memcpy(&tcp, packet + header, sizeof tcp);
    // SYN with ACK is the listener's reply, not an attempt. A retransmitted SYN counts again.
    if (ntohs(tcp.dest) != port_ || !tcp.syn || tcp.ack) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(steady_ms());
  }
}

// Tries a window at each entry, open at its end: 0, 400, 999 and 1000 give 3, because 1000 is
// outside the window that begins at 0. The result is 0 when no entries remain from `from` on.
int busiest_second(const std::vector<long long>& times, size_t from) {
  int most = 0;
  for (size_t i = from; i < times.size(); ++i) {
    int n = 0;
    for (size_t j = i; j < times.size() && times[j] - times[i] < 1000; ++j) ++n;
    most = std::max(most, n);
  }
  return most;
}

// Compares each time with its neighbour, not with the start of the burst, so a long run of close
// attempts stays one burst. With a gap of 100, the times 0, 10, 20 and 500 give 0 and 500.
std::vector<long long> attempt_bursts(const std::vector<long long>& times, long long gap_ms) {
  std::vector<long long> out;
  for (size_t i = 0; i < times.size(); ++i) {
    if (i == 0 || times[i] - times[i - 1] >= gap_ms) out.push_back(times[i]);
  }
  return out;
}

}  // namespace testsupport
