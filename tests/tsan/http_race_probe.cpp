// A race of two of our request handlers, made on purpose: a cpp-httplib server on loopback runs the
// handler of two requests at once on two of its workers, and both write one counter with nothing
// ordering them. ThreadSanitizer must report it under every suppressions file of tests/tsan/: what
// silences the library's own calls must leave our handlers, which it calls, visible.
// The relaxed counter only holds each handler until both are in; it orders nothing for the tool.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  httplib::Server server;
  int shared = 0;
  std::atomic<int> arrived{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    shared += 1;
    arrived.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "http_race_probe: no port\n");
    return 2;
  }
  std::thread serving([&] { server.listen_after_bind(); });  // the port already takes connections
  int answered = 0;
  std::atomic<int> ok{0};
  {
    std::thread a([&] {
      httplib::Client client("127.0.0.1", port);
      if (client.Get("/")) ok.fetch_add(1);
    });
    std::thread b([&] {
      httplib::Client client("127.0.0.1", port);
      if (client.Get("/")) ok.fetch_add(1);
    });
    a.join();
    b.join();
    answered = ok.load();
  }
  server.stop();
  serving.join();
  std::printf("http_race_probe: %d answers\n", answered);
  return answered == 2 ? 0 : 2;
}
