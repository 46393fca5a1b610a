// Audio/video synchronisation and the position rule, driven by a test clock: when a picture is
// due relative to the sound, and when late video asks to skip to the next key packet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine/pipeline/quvix.h"
#include "engine_test_clock.h"
#include "platform/log.h"
#include "quvix_test_support.h"

using namespace quvixtest;

namespace {
namespace quvix_sync_test {

const char* kAvArgs =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4:sample_rate=44100 "
    "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2";

struct LogCapture {
  std::mutex mutex;
  std::string text;
  LogCapture() {
    platform::set_log_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      text.append(line);
      text.push_back('\n');
    });
  }
  ~LogCapture() { platform::set_log_sink(nullptr); }
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST(QuvixSync, PicturesAreDueByTheSoundClock) {
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  auto log = std::make_shared<EventLog>();
  Quvix q(4242);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 4}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  // The sound decoder holds at most four frames, so packets stay queued behind it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (q.parser()->audioQueue()->size() < 8 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(q.parser()->audioQueue()->size(), 8);

  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  LogCapture logs;
  const double frame = 1000000.0 / 25;  // us
  const int64_t audio = 10000;
  q.setLastAudioTime(audio);
  struct Case {
    int ahead;          // video time - audio time, ms
    double waitFrames;  // frame intervals since the last picture before it is due
  };
  const Case cases[] = {{0, 0}, {100, 0}, {101, 8}, {400, 8}, {401, 10}, {-400, 0}, {-1500, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    q.setLastRenderTime(clock.nowUs());
    const double video = double(audio + c.ahead);
    if (c.waitFrames == 0) {
      EXPECT_EQ(q.synchronizeVideo(video), 0);
      continue;
    }
    const int64_t wait = static_cast<int64_t>(c.waitFrames * frame);
    clock.advanceUs(wait - 1);
    EXPECT_EQ(q.synchronizeVideo(video), 1);
    clock.advanceUs(1);
    EXPECT_EQ(q.synchronizeVideo(video), 0);
  }
  EXPECT_EQ(logs.count("video too slow"), 0u);
  EXPECT_EQ(q.synchronizeVideo(double(audio - 1501)), 0);
  EXPECT_EQ(logs.count("video too slow"), 1u);
  setEngineClock(nullptr);
  q.stop();
  q.release();
}

TEST(QuvixSync, PositionMovesForwardOrFallsBackMoreThanASecond) {
  Quvix q(4343);
  struct Step {
    int64_t t;
    int64_t want;
  };
  const Step steps[] = {{20000, 20000}, {19500, 20000}, {20200, 20200}, {18000, 18000}, {0, 18000}, {-5, 18000}};
  for (const auto& s : steps) {
    q.applyPositionRule(s.t);
    EXPECT_EQ(q.mPosition.load(), s.want) << s.t;
  }
}

}  // namespace quvix_sync_test
}  // namespace
