#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend/loopback_backend.h"
#include "platform/thread.h"
#include "program_run.h"
#include "support/raw_http.h"
#include "support/test_paths.h"

namespace {

const std::string kBackend = ZZ_LOOPBACK_BACKEND_PROGRAM;

loopback::Options options() {
  loopback::Options o;
  o.configPath = std::string(ZZ_SOURCE_DIR) + "/app/services/config/services.json";
  o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
  return o;
}

std::unique_ptr<loopback::LoopbackBackend> started(const loopback::Options& o, std::string* error) {
  auto backend = std::make_unique<loopback::LoopbackBackend>(o);
  if (!backend->start(error)) return nullptr;
  return backend;
}

// A listening socket of the test's own on a free loopback port, without SO_REUSEPORT.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

}  // namespace

// Two backends on the same ports both started (the HTTP library's sockets take SO_REUSEPORT) and
// the kernel handed the connections to each in turn: a catalogue of 15 videos and the hand-named one
// alternated, and favourites and play logs split the same way. A port someone listens on is an
// error naming it, whichever face asks for it; the first backend goes on answering alone.
TEST(LoopbackBackendPorts, APortTakenIsAnErrorNamingIt) {
  auto first_options = options();
  first_options.catalogueSize = 15;
  std::string error;
  auto first = started(first_options, &error);
  ASSERT_TRUE(first) << error;
  Listener plain;
  ASSERT_GT(plain.port, 0);
  struct Case {
    const char* face;
    int loopback::Options::*port;
    int taken;
  };
  const Case cases[] = {
      {"backend", &loopback::Options::backendPort, first->backendPort()},
      {"play", &loopback::Options::playPort, first->playPort()},
      {"media", &loopback::Options::mediaPort, first->mediaPort()},
      {"picture", &loopback::Options::picturePort, first->picturePort()},
      {"backend", &loopback::Options::backendPort, plain.port},  // a program other than a backend
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.face) + " port " + std::to_string(c.taken));
    auto o = options();
    o.*c.port = c.taken;
    std::string why;
    auto second = started(o, &why);
    EXPECT_FALSE(second) << "a second backend started on a port that is taken";
    EXPECT_NE(why.find(std::string("the ") + c.face + " port 127.0.0.1:" + std::to_string(c.taken)),
              std::string::npos)
        << why;
  }
  // Every answer comes from the first: its catalogue of 15, on every connection.
  for (int i = 0; i < 6; ++i) {
    const auto reply = testsupport::raw_http(first->backendPort(), "/category/getCategories");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"videoTotal\":\"5\""), std::string::npos) << reply.body.substr(0, 400);
  }
  // Free ports (0) are still free ones: a second backend on them starts beside the first.
  std::string why;
  auto beside = started(options(), &why);
  ASSERT_TRUE(beside) << why;
  EXPECT_NE(beside->backendPort(), first->backendPort());
}

// The program says so and ends with status 1, before it serves anything.
TEST(LoopbackBackendPorts, TheProgramNamesThePortTakenAndEnds) {
  Listener plain;
  ASSERT_GT(plain.port, 0);
  const std::string dir = testsupport::make_scratch_dir("backend-port-taken");
  const auto ran = toolstest::run_in(
      dir, "env ZIZEZER_HOME=" + dir + " " + kBackend + " --backend-port 0 --play-port 0 --media-port 0 " +
               "--picture-port " + std::to_string(plain.port) + " --media-dir " + testsupport::test_data_dir() +
               "/media/loopback");
  EXPECT_EQ(ran.status, 1) << ran.output;
  EXPECT_NE(ran.output.find("the picture port 127.0.0.1:" + std::to_string(plain.port)), std::string::npos)
      << ran.output;
  EXPECT_EQ(ran.output.find("video "), std::string::npos) << ran.output;
}

TEST(LoopbackBackendPorts, HelpPrintsTheUsage) {
  const std::string dir = testsupport::make_scratch_dir("backend-help");
  toolstest::expect_answers(dir, kBackend, {
      {"--help", 0, {"usage: zz-loopback-backend", "--picture-port"}},
      {"--bakcend-port 1", 2, {"unknown argument --bakcend-port", "usage: zz-loopback-backend"}},
  });
}

// Two backends on free ports, each writing its client configuration: each file names its own
// backend's ports wherever a client reads an address. The "services" tables still named
// 127.0.0.1:8080 and :8081 while the backend listened elsewhere.
TEST(LoopbackBackendPorts, TheClientConfigurationNamesThePortsInUse) {
  const std::string dir = testsupport::make_scratch_dir("backend-client-config");
  std::string error;
  auto one = started(options(), &error);
  ASSERT_TRUE(one) << error;
  auto two = started(options(), &error);
  ASSERT_TRUE(two) << error;
  for (const auto* backend : {one.get(), two.get()}) {
    const std::string app = "127.0.0.1:" + std::to_string(backend->backendPort());
    SCOPED_TRACE(app);
    const std::string path = dir + "/client-" + std::to_string(backend->backendPort()) + ".json";
    ASSERT_TRUE(backend->writeClientConfig(path, &error)) << error;
    const std::string text = toolstest::read_whole(path);
    const auto c = nlohmann::json::parse(text);
    EXPECT_EQ(c["backend"]["port"], backend->backendPort());
    EXPECT_EQ(c["media"]["port"], backend->mediaPort());
    EXPECT_EQ(c["play_service"]["host"], backend->playHost());
    for (const char* table : {"debug", "release"}) {
      SCOPED_TRACE(table);
      const auto& t = c["services"][table];
      EXPECT_EQ(t["server"], "http://" + app);
      for (const char* path_part : {"statis", "msg", "user", "common"})
        EXPECT_EQ(t[path_part], "http://" + app + "/" + path_part);
      EXPECT_EQ(t["play"], "http://" + backend->playHost());
    }
    // The ports of the shipped configuration, which free ports never are.
    for (const char* unused : {"127.0.0.1:8080\"", "127.0.0.1:8080/", "127.0.0.1:8081\"", "127.0.0.1:8082\""}) {
      EXPECT_EQ(text.find(unused), std::string::npos) << "names " << unused << " though not in use:\n" << text;
    }
  }
}

// Each face makes its workers before it accepts its first connection, and on a busy machine that
// takes seconds (a thread at a time): start returns only once every face accepts, so that a
// client's time-out does not run while the backend cannot answer. Here the app face's workers are
// held back until the test lets them go.
TEST(LoopbackBackendPorts, StartReturnsOnlyOnceEveryFaceAccepts) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  platform::set_thread_refusal([&](const std::string& name, int) {
    if (name != "backend-app") return false;
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return false;  // made, only later
  });
  loopback::LoopbackBackend backend(options());
  std::atomic<bool> returned{false};
  bool ok = false;
  std::string error;
  std::thread starter([&] {
    ok = backend.start(&error);
    returned = true;
  });
  bool held = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    held = changed.wait_for(lock, std::chrono::minutes(5), [&] { return holding; });
  }
  // A start that does not wait returns at once: it is given a while to show it. (A start that
  // waits never returns here, however long the while.)
  for (int i = 0; held && i < 300 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool returnedWhileHeld = returned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  starter.join();
  platform::set_thread_refusal(nullptr);
  ASSERT_TRUE(held) << "the app face never began making its workers";
  EXPECT_FALSE(returnedWhileHeld) << "start returned while the app face could not accept";
  ASSERT_TRUE(ok) << error;
  const auto reply = testsupport::raw_http(backend.backendPort(), "/category/getCategories");
  EXPECT_EQ(reply.status, 200);
  backend.stop();
}
