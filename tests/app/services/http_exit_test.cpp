// A process that ends with a request in flight: the curl I/O thread must stop before the statics
// its transfers' callbacks read are destroyed. The probe program (tests/app/probe/http_exit_probe.cpp)
// quits with a request running; the server here holds the answer until the probe's last static is
// being destroyed, so that an I/O thread still running at exit certainly handles it then. Under the
// sanitizers the read of a destroyed static is reported and fails the probe; in any build the probe
// says whether the I/O thread was still running then.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "support/fault_server.h"

namespace {

TEST(HttpEngineExit, AQuitWithARequestInFlightStopsTheIoThreadBeforeItsStaticsGo) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n");
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::minutes(2), [&] { return released; });
    }
    c.send("{}");
  });
  ASSERT_TRUE(server.start());
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  };

  const std::string command = std::string(ZZ_HTTP_EXIT_PROBE) + " " + server.url("/answer") + " 2>&1";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string out;
  char line[4096];
  while (std::fgets(line, sizeof line, probe)) {
    out += line;
    if (std::string(line) == "exiting\n") release();
  }
  const int status = pclose(probe);
  release();
  server.stop();

  // Under the sanitizers a read of a destroyed static is reported and ends the probe at once.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("returning\nexiting\nio thread stopped\n"), std::string::npos);
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos);
}

}  // namespace
