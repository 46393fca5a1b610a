// The stream library's HTTP client reading an answer: status line, header lines (sizes, ranges,
// redirects, authentication challenges) and a chunked or plain body. The parser is only reachable
// through a connection, so the real client talks to a loopback server in this process that answers
// every request with the fuzz input and then ends its side of the connection.
//
// Every connection goes to that server: "http_proxy" names it, so a redirect to any host still
// lands here. A redirect ends the open (the redirect listener aborts it) so that a run never
// waits between two requests; the answer to follow it would be the same input again. An input of
// odd length asks for bytes from offset 10 (a partial answer must then start there), an even one
// from 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "platform/log.h"
#include "streamcache/http_client.h"

namespace {

constexpr int kWaitMs = 10000;  // a peer that neither sends nor closes for this long is a bug here

std::mutex g_answer_mutex;
std::string g_answer;
int g_port = 0;

bool wait_readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, kWaitMs) == 1;
}

// One connection: the request up to its blank line, the answer, our end closed, then whatever the
// client still sends until it closes (so the answer is never cut by a reset).
void serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (!wait_readable(fd)) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(g_answer_mutex);
    answer = g_answer;
  }
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the client stopped reading and closed
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  while (wait_readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
}

void server_loop(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    serve(fd);
  }
}

struct abort_on_redirect_t : streamcache::url_redirect_listener_t {
  std::atomic<int>* abort_flag;
  explicit abort_on_redirect_t(std::atomic<int>* flag) : abort_flag(flag) {}
  void on_redirect(const std::string&, const std::string&) override { abort_flag->store(1); }
  void on_failure(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fuzz_http_answer: loopback listener");
    std::abort();
  }
  g_port = ntohs(addr.sin_port);
  std::thread(server_loop, listener).detach();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(g_port);
  setenv("http_proxy", proxy.c_str(), 1);
  unsetenv("no_proxy");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard<std::mutex> lock(g_answer_mutex);
    g_answer.assign(reinterpret_cast<const char*>(data), size);
  }
  std::atomic<int> abort_flag{0};
  abort_on_redirect_t redirects(&abort_flag);
  streamcache::http_client_t client("http://media.example/fileid/abc/seg.ts", {}, &abort_flag);
  client.set_redirect_listener(&redirects);
  const int64_t start = (size & 1) ? 10 : 0;
  if (client.open(start, 0) != 0) return 0;
  // The body starts where it was asked for, or the open fails.
  FUZZ_CHECK(client.offset() == start);
  char body[1000];
  int64_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    int n = client.read(body, sizeof body);
    if (n <= 0) break;
    FUZZ_CHECK(n <= static_cast<int>(sizeof body));
    total += n;
  }
  FUZZ_CHECK(total <= static_cast<int64_t>(size));
  client.close();
  return 0;
}
