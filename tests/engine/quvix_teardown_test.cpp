// A pipeline torn down while its render, audio and capture callers keep calling: stop and release
// (in either order, during seeks and captures) wait for the callers inside and free nothing under
// them. Run under the asan and tsan presets, where a freed queue or decoder read by a caller, or a
// caller left blocked on a deleted queue, shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/quvix.h"
#include "quvix_test_support.h"
#include "support/test_paths.h"

using namespace quvixtest;

namespace {
namespace quvix_teardown_test {

const char* kAvArgs =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4:sample_rate=44100 "
    "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2";

int nextId() {
  static std::atomic<int> id{900};
  return ++id;
}

// Runs `body` on its own thread until `stop` is set; `calls` counts its rounds.
struct Caller {
  std::atomic<int64_t> calls{0};
  std::future<void> done;
  template <class Fn>
  void start(std::atomic<bool>& stop, Fn body) {
    done = std::async(std::launch::async, [this, &stop, body] {
      while (!stop.load()) {
        body();
        ++calls;
        // Paced like a render or audio thread, so that the callers do not take every core of a
        // loaded machine from the pipeline's own threads (and from other tests).
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  // True when the caller ended within the bound (a caller stuck on a freed queue never does).
  bool ended() { return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
};

bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Order {
  const char* name;
  bool seekFirst;     // a seek flushes the decoders' queues while frames are taken
  bool stopFirst;     // stop, then release; otherwise release alone (it stops first)
  bool capturing;     // GIF and clip captures run and are collected meanwhile
};

class QuvixTeardown : public ::testing::TestWithParam<Order> {};

// Render thread (paced and forced pictures), audio thread (blocking take) and a capture caller
// race the teardown; every caller comes back, and after the teardown every call finds nothing.
TEST_P(QuvixTeardown, CallersRacingStopAndReleaseComeBack) {
  const Order o = GetParam();
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  std::string dir = testsupport::make_scratch_dir(std::string("teardown-") + o.name);
  auto log = std::make_shared<EventLog>();
  auto q = std::make_unique<Quvix>(nextId());
  q->setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(*q, *log, playlistText({{url, 4}, {url, 4}})));
  ASSERT_EQ(q->start(), QUVIX_PREPARED);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> pictures{0}, sounds{0};
  Caller render, forced, audio, capture;
  // A failed assertion returns early: the callers end then too (declared after them, so this
  // runs first), and the pipeline is released before they are waited for.
  struct StopCallers {
    std::atomic<bool>& stop;
    std::unique_ptr<Quvix>& q;
    ~StopCallers() {
      stop = true;
      if (q) q->release();
    }
  } stopCallers{stop, q};
  render.start(stop, [&] {
    VideoFrameInfo info;
    if (ULink* f = q->getVideoFrame(&info, false)) {
      ++pictures;
      q->putVideoFrame(f);
    }
  });
  forced.start(stop, [&] {
    VideoFrameInfo info;
    if (ULink* f = q->getVideoFrame(&info, true)) {
      ++pictures;
      q->putVideoFrame(f);
    }
  });
  audio.start(stop, [&] {
    // Blocks until a frame comes or the queue closes.
    if (ULink* f = q->getAudioFrame(nullptr, true)) {
      ++sounds;
      q->putAudioFrame(f);
    }
  });
  std::atomic<int> captures{0};
  // Where the capture caller stands, so that a capture that never comes back says which call holds it.
  enum Phase { kIdle, kStarting, kEnding, kSnapshot };
  static const char* const kPhaseNames[] = {"between calls", "in screenShotFrames", "in screenShotFramesEnd",
                                            "in postSnapshot"};
  std::atomic<int> phase{kIdle};
  std::atomic<int64_t> phaseSinceMs{0};
  const auto t0 = std::chrono::steady_clock::now();
  auto enter = [&](Phase p) {
    phaseSinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    phase = p;
  };
  auto captureState = [&] {
    const int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return std::to_string(captures.load()) + " captures collected; the capture caller is " +
           kPhaseNames[phase.load()] + " for " + std::to_string(nowMs - phaseSinceMs.load()) + " ms; " +
           std::to_string(pictures.load()) + " pictures, " + std::to_string(sounds.load()) + " sounds taken";
  };
  if (o.capturing) {
    capture.start(stop, [&] {
      const int kind = captures % 2 == 0 ? CAPTURE_GIF : CAPTURE_CLIP;
      std::string out = dir + (kind == CAPTURE_GIF ? "/c.gif" : "/c.mp4");
      enter(kStarting);
      if (q->screenShotFrames(out.c_str(), 160, 120, kind, nullptr, 0, 0, 0, 0) == 0) {
        std::this_thread::yield();
        enter(kEnding);
        int r = q->screenShotFramesEnd();
        EXPECT_TRUE(r == 0 || r == -1) << r;
      }
      enter(kSnapshot);
      uint8_t rgba[16 * 16 * 4] = {};
      q->postSnapshot(rgba, 16, 16);
      enter(kIdle);
      ++captures;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return pictures.load() >= 5 && sounds.load() >= 5; }))
      << pictures.load() << " pictures, " << sounds.load() << " sounds";
  if (o.seekFirst) {
    ASSERT_EQ(q->seekTo(2000), 0);
    const int64_t before = pictures.load();
    ASSERT_TRUE(waitUntil([&] { return pictures.load() > before + 3; }));
  }
  if (o.capturing) {
    ASSERT_TRUE(waitUntil([&] { return captures.load() >= 2; })) << captureState();
  }

  if (o.stopFirst) q->stop();
  q->release();
  // The callers go on for a while against the released pipeline.
  const int64_t at = render.calls.load() + audio.calls.load();
  ASSERT_TRUE(waitUntil([&] { return render.calls.load() + audio.calls.load() > at + 40; }));
  VideoFrameInfo info;
  EXPECT_EQ(q->getVideoFrame(&info, true), nullptr);
  EXPECT_EQ(q->getAudioFrame(nullptr, true), nullptr);
  EXPECT_EQ(q->screenShotFrames((dir + "/late.gif").c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), -1);
  EXPECT_EQ(q->screenShotFramesEnd(), -1);
  stop = true;
  EXPECT_TRUE(render.ended());
  EXPECT_TRUE(forced.ended());
  EXPECT_TRUE(audio.ended());
  if (o.capturing) {
    EXPECT_TRUE(capture.ended());
  }
  q.reset();
}

INSTANTIATE_TEST_SUITE_P(Orders, QuvixTeardown,
                         ::testing::Values(Order{"stopThenRelease", false, true, false},
                                           Order{"releaseAlone", false, false, false},
                                           Order{"afterSeek", true, true, false},
                                           Order{"whileCapturing", false, true, true},
                                           Order{"releaseWhileCapturing", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace quvix_teardown_test
}  // namespace
