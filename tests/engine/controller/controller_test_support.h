// Shared pieces of the playlist controller's tests: a listener that records every code with its
// time (standing for the SDK), the controller wired to a headless view, and the media: a short ad
// and a video of three segments in two qualities of one source with the same key-frame rhythm.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/controller/pelto_player.h"
#include "engine/output/urender_headless_view.h"

namespace ctltest {

// A peer that takes connections (the kernel's backlog) and never answers.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v.mp4"; }
};

struct Code {
  int msg;
  int p1;
  int p2;
  int64_t atMs;  // monotonic
};

class Recorder : public QuvixListener {
 public:
  void notify(int msg, int p1, int p2) override;
  void onFatal(int, int, const char*) override {}

  bool waitFor(int msg, int timeoutMs = 60000, int count = 1);
  // Waits until `pred` holds for the codes so far.
  bool waitUntil(const std::function<bool(const std::vector<Code>&)>& pred, int timeoutMs);
  int count(int msg);
  std::vector<Code> codes();
  // The codes of `wanted`, in arrival order.
  std::vector<int> sequence(const std::vector<int>& wanted);
  // Called on the message thread for each code (before it is recorded).
  std::function<void(int, int, int)> onCode;

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<Code> mCodes;
};

// A controller with its listener and a headless view it draws on.
struct PlayerRig {
  Recorder recorder;
  std::unique_ptr<URenderHeadlessView> view;
  std::unique_ptr<PeltoPlayer> player;

  PlayerRig();
  ~PlayerRig();
  // Hands the text over and prepares; false when either call refused.
  bool open(const std::string& text);
  void destroy() { player.reset(); }
};

// Media (made once in the build tree, served by the shared nginx).
std::string adUrl(int n = 0);  // 1 s 2:1 clip with a tone; n picks one of several copies
// Segment i (0..2) of the video in quality "hi" (256x128) or "lo" (128x64); 6 s each.
std::string segmentUrl(int i, const char* quality);
inline constexpr int kSegmentSeconds = 6;
// An address on the media server that answers 404.
std::string mediaMissingUrl();

// Internal playlist texts.
std::string videoEntries(const char* quality);  // the three segments
std::string playlist(const std::string& entries, int totalSeconds);
std::string adEntry(const std::string& url, int seconds, const char* tag);

// Engine threads of this process by name (the stream cache's download threads are not counted).
int engineThreads(std::string* names = nullptr);

template <class F>
bool waitUntil(F f, int timeoutMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Limits back to the defaults after each test.
class ControllerTest : public ::testing::Test {
 protected:
  void TearDown() override { PeltoPlayer::resetLimits(); }
};

}  // namespace ctltest
