// Audio/video synchronisation and the position rule, driven by a test clock: when a picture is
// due relative to the sound, and when late video asks to skip to the next key packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/udecoder.h"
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
  // The sound heard: the output has handed the device 300 ms more, not heard yet.
  q.setLastAudioTime(audio + 300);
  q.noteSoundHeard(q.soundSeeks(), double(audio), 0);
  struct Case {
    int ahead;          // video time - sound heard, ms
    double waitFrames;  // frame intervals since the last picture before it is due
  };
  // Due up to half a frame (20 ms) ahead of the sound heard.
  const Case cases[] = {{0, 0}, {20, 0}, {21, 8}, {300, 8}, {400, 8}, {401, 10}, {-400, 0}, {-1500, 0}};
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

// Waits (polling, up to 30 s) until `ready` holds.
template <typename F>
bool waitUntil(F ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling, not syncing
  }
  return true;
}

// Pictures more than two frames behind the sound are passed over while a later one is due, so the
// picture handed out is the first within two frames of the sound; one on time is handed out as is,
// and so is the first picture after a seek, where the seek landed.
TEST(QuvixSync, LatePicturesArePassedOverForOneThatIsDue) {
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  auto log = std::make_shared<EventLog>();
  Quvix q(4244);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 4}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  auto* video = dynamic_cast<UFrameDecoder*>(q.videoDecoder());
  ASSERT_NE(video, nullptr);
  // Nobody takes pictures yet: the decoder fills its 8 slots and waits; sound packets stay queued.
  ASSERT_TRUE(waitUntil([&] { return video->framesOut() >= 8 && q.parser()->audioQueue()->size() >= 8; }));
  double first = 0;
  ASSERT_TRUE(video->peekFrameTime(&first));
  const double frame = 40;  // 25 per second
  q.setLastAudioTime(static_cast<int64_t>(first + 5 * frame));
  q.noteSoundHeard(q.soundSeeks(), first + 5 * frame, 0);
  VideoFrameInfo info;
  ULink* f = q.getVideoFrame(&info, false);
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(f->time, first + 3 * frame, 1) << "the first picture no more than two frames behind";
  EXPECT_EQ(q.lateFramesDropped(), 3u);
  EXPECT_EQ(info.imageWidth, 320);
  q.putVideoFrame(f);
  f = q.getVideoFrame(&info, false);
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(f->time, first + 4 * frame, 1) << "on time: handed out as is";
  EXPECT_EQ(q.lateFramesDropped(), 3u);
  q.putVideoFrame(f);
  // A seek's landing picture is handed out even when the sound has run ahead of it.
  q.seekTo(2000);
  double landing = 0;
  ASSERT_TRUE(waitUntil([&] { return video->peekFrameTime(&landing) && landing >= 1990 && video->framesOut() >= 8; }));
  ULink* sound = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sound = q.getAudioFrame(nullptr, false)) != nullptr; }));
  q.putAudioFrame(sound);
  q.setLastAudioTime(static_cast<int64_t>(landing + 5 * frame));
  q.noteSoundHeard(q.soundSeeks(), landing + 5 * frame, 0);
  f = q.getVideoFrame(&info, false);
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(f->time, 2000, 1) << "the seek's landing, a key frame";
  EXPECT_EQ(q.lateFramesDropped(), 3u);
  q.putVideoFrame(f);
  q.stop();
  q.release();
}

// With no render thread asking for pictures, the sound starts with the first decoded picture: a
// picture slow to decode (4 frame threads, B-frames) does not start behind a sound that began
// without it. The engine clock stands still, so the longest wait never passes here.
TEST(QuvixSync, SoundStartsWithTheFirstPicture) {
  std::string url = serveMedia(
      "h264-aac-1280x640-2s.mp4",
      "-f lavfi -i testsrc2=size=1280x640:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 "
      "-c:v libx264 -preset veryfast -profile:v high -bf 3 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  auto log = std::make_shared<EventLog>();
  Quvix q(4245);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 2}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  auto* video = dynamic_cast<UFrameDecoder*>(q.videoDecoder());
  ASSERT_NE(video, nullptr);
  ULink* sound = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sound = q.getAudioFrame(nullptr, false)) != nullptr; }));
  double picture = 0;
  EXPECT_TRUE(video->peekFrameTime(&picture)) << "a picture is ready when the sound starts";
  q.putAudioFrame(sound);
  setEngineClock(nullptr);
  q.stop();
  q.release();
}

// With a render thread drawing, the first picture is due as soon as it is decoded, and the sound
// starts only once it has been drawn and given back and a few more pictures are decoded: a first
// picture slow to draw (a 4K texture set up and uploaded on a loaded machine) is not shown behind a
// sound that began while it was drawn, nor are the next ones, slow to decode at the start. So too
// while the render thread sets up its surface before it first asks (seconds on a loaded machine),
// and while a pipeline is held paused after its start as its buffer fills (as the controller does):
// the longest wait counts from the resume. The engine clock moves only when the test moves it.
TEST(QuvixSync, SoundWaitsUntilTheFirstPictureIsShown) {
  // Longer than the parser's packet slots hold, so the data does not end while the sound waits.
  std::string url = serveMedia(
      "h264-aac-160x80-120s.mp4",
      "-f lavfi -i testsrc2=size=160x80:rate=25:duration=120 -f lavfi -i sine=frequency=440:duration=120:sample_rate=44100 "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 2");
  enum Start { kAsksAtOnce, kHeldForBuffer, kSetsUpSlowly, kNeverDraws };
  const std::pair<Start, const char*> starts[] = {{kAsksAtOnce, "the render thread asks at once"},
                                                  {kHeldForBuffer, "held paused for the buffer after the start"},
                                                  {kSetsUpSlowly, "the render thread sets up for seconds"},
                                                  {kNeverDraws, "the render thread never draws"}};
  int id = 4246;
  for (const auto& [start, name] : starts) {
    SCOPED_TRACE(name);
    ManualEngineClock clock;
    ScopedEngineClock scoped(&clock);
    auto log = std::make_shared<EventLog>();
    Quvix q(id++);
    q.setListener(std::make_unique<RecordingListener>(log));
    ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 120}})));
    ASSERT_EQ(q.start(), QUVIX_PREPARED);
    if (start == kHeldForBuffer) {
      ASSERT_EQ(q.pause(), 1);
      clock.advanceUs(kFirstPictureWaitUs + 1000000);
      ASSERT_EQ(q.start(), QUVIX_PAUSED);
    }
    VideoFrameInfo info;
    ULink* picture = nullptr;
    double time = 0;
    if (start == kSetsUpSlowly || start == kNeverDraws) {
      // The render thread arrives and sets up; nothing asks for a picture meanwhile.
      q.expectRenderThread();
      ASSERT_TRUE(waitUntil([&] { return q.videoDecoder()->framesReady() > kStartPicturesAhead; }));
      ASSERT_TRUE(waitUntil([&] { return q.audioDecoder()->peekFrameTime(&time); }));
      clock.advanceUs(kFirstPictureWaitUs - 1000000);
      ULink* early = q.getAudioFrame(nullptr, false);
      EXPECT_EQ(early, nullptr) << "the sound started while the render thread set up";
      if (early) q.putAudioFrame(early);
      if (start == kNeverDraws) {
        clock.advanceUs(1000000);
        ULink* sound = q.getAudioFrame(nullptr, false);
        EXPECT_NE(sound, nullptr) << "the sound waited past its longest wait";
        if (sound) q.putAudioFrame(sound);
        setEngineClock(nullptr);
        q.stop();
        q.release();
        continue;
      }
    }
    // The render thread asks (here before anything is decoded, unless it set up first).
    picture = q.getVideoFrame(&info, false);
    ASSERT_TRUE(waitUntil([&] { return q.audioDecoder()->peekFrameTime(&time); }));
    if (picture == nullptr) {
      ASSERT_TRUE(waitUntil([&] { return q.videoDecoder()->peekFrameTime(&time); }));
      picture = q.getVideoFrame(&info, false);
    }
    ASSERT_FALSE(q.parser()->atEnd());
    ASSERT_NE(picture, nullptr) << "the first picture waited for a sound that waits for it";
    EXPECT_NEAR(picture->time, 0, 1);
    ASSERT_TRUE(waitUntil([&] { return q.videoDecoder()->framesReady() >= kStartPicturesAhead; }));
    ULink* early = q.getAudioFrame(nullptr, false);
    EXPECT_EQ(early, nullptr) << "the sound started while the first picture was drawn";
    if (early) q.putAudioFrame(early);
    q.putVideoFrame(picture);
    ULink* sound = q.getAudioFrame(nullptr, false);
    ASSERT_NE(sound, nullptr) << "the sound did not start with the first picture shown";
    EXPECT_NEAR(sound->time, 0, 30);
    q.putAudioFrame(sound);
    setEngineClock(nullptr);
    q.stop();
    q.release();
  }
}

// The sound clock: what the device reported heard, moved on by the engine clock between reports
// but never past the reported buffer's end; a report of sound taken before a seek is not heard.
TEST(QuvixSync, TheSoundClockIsWhatTheDeviceHasPlayed) {
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  Quvix q(4345);
  EXPECT_EQ(q.soundClockMs(), -1) << "nothing taken, nothing heard";
  q.setLastAudioTime(5300);
  EXPECT_EQ(q.soundClockMs(), 5300) << "nothing heard: the sound taken";
  q.noteSoundHeard(q.soundSeeks(), 5000, 23);
  struct Step {
    int64_t advanceUs;
    double want;
  };
  const Step steps[] = {{0, 5000}, {10000, 5010}, {13000, 5023}, {500000, 5023}};
  for (const auto& st : steps) {
    clock.advanceUs(st.advanceUs);
    EXPECT_DOUBLE_EQ(q.soundClockMs(), st.want);
  }
  q.noteSoundHeard(q.soundSeeks() + 1, 9000, 23);
  EXPECT_DOUBLE_EQ(q.soundClockMs(), 5023) << "sound of another position";
  setEngineClock(nullptr);
}

// A play on the engine clock: the device reports each 23 ms buffer of sound as it is heard while
// the output has handed it 300 ms more (a sound server's buffer), and a render thread asks for a
// picture every 5 ms. The picture on screen stays within a frame of the sound heard, over the play
// and in its median: pictures timed against the sound handed over would lead it by the buffer.
// Behind the sound by more than two frames is judged only while the next picture was decoded and
// due: that one should be on screen. With none (the pictures between not decoded, as when late
// video has the decoder pass over those nothing refers to) the picture shown is the newest there
// is, whatever the sound, and how soon the decoder has the next is the machine's speed.
TEST(QuvixSync, ThePictureFollowsTheSoundHeardNotTheSoundHandedOver) {
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  auto log = std::make_shared<EventLog>();
  Quvix q(4346);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 4}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  auto* video = dynamic_cast<UFrameDecoder*>(q.videoDecoder());
  ASSERT_NE(video, nullptr);
  ASSERT_TRUE(waitUntil([&] { return video->framesOut() >= 8 && q.parser()->audioQueue()->size() >= 8; }));
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  const double frameMs = 40, bufferMs = 1024 * 1000.0 / 44100, handedAheadMs = 300;
  double heardUntil = 0, shown = -1, nowMs = 0;
  std::vector<double> lag;  // sound heard minus the picture on screen, each 5 ms
  std::vector<double> lagWithNextDue;  // the same, while the next picture was decoded and due
  std::string steps;  // the last steps, for a picture behind: now, shown, next
  q.setLastAudioTime(static_cast<int64_t>(handedAheadMs));
  q.noteSoundHeard(q.soundSeeks(), 0, bufferMs);
  while (nowMs < 3000) {
    clock.advanceUs(5000);
    nowMs += 5;
    while (heardUntil + bufferMs <= nowMs) {
      heardUntil += bufferMs;
      q.noteSoundHeard(q.soundSeeks(), heardUntil, bufferMs);
      q.setLastAudioTime(static_cast<int64_t>(heardUntil + handedAheadMs));
    }
    // The decoder runs in real time: the next picture is waited for, so none is missed for want of it.
    double next = 0;
    ASSERT_TRUE(waitUntil([&] { return video->peekFrameTime(&next); }));
    if (ULink* f = q.getVideoFrame(nullptr, false)) {
      shown = f->time;
      q.putVideoFrame(f);
    }
    if (shown >= 0 && nowMs >= 200) {
      lag.push_back(nowMs - shown);
      const bool nextDue = video->peekFrameTime(&next) && next - nowMs <= frameMs / 2;
      if (nextDue) lagWithNextDue.push_back(nowMs - shown);
      if (nowMs - shown > 2 * frameMs) {
        char one[96];
        std::snprintf(one, sizeof one, " [%.0f ms: showing %.0f, next %.0f%s]", nowMs, shown, next,
                      nextDue ? " due" : "");
        steps += one;
      }
    }
  }
  ASSERT_GT(lag.size(), 300u);
  std::vector<double> sorted = lag;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("picture behind the sound heard: median %.1f ms, from %.1f to %.1f ms (a frame is %.0f ms)\n", median,
              sorted.front(), sorted.back(), frameMs);
  EXPECT_LE(std::abs(median), frameMs) << "the picture strays from the sound heard";
  EXPECT_GE(sorted.front(), -frameMs) << "a picture ahead of the sound heard by more than a frame";
  const double worstWithNextDue =
      lagWithNextDue.empty() ? 0 : *std::max_element(lagWithNextDue.begin(), lagWithNextDue.end());
  EXPECT_LE(worstWithNextDue, 2 * frameMs)
      << "a picture behind the sound heard by more than two frames while the next was due:" << steps
      << " (late pictures passed over: " << q.lateFramesDropped() << ")";
  setEngineClock(nullptr);
  q.stop();
  q.release();
}

// Plays from 3 s as the audio thread would, up to the picture there: the seek, the landing picture
// decoded, the sound's first frame taken and heard up to the landing. The landing picture's time,
// or -1 when one of them did not come.
double soundUpToThreeSeconds(Quvix& q) {
  auto* video = dynamic_cast<UFrameDecoder*>(q.videoDecoder());
  if (!video) return -1;
  q.seekTo(3000);
  double landing = 0;
  if (!waitUntil([&] { return !q.isSeeking() && video->peekFrameTime(&landing) && landing >= 2990; })) return -1;
  ULink* sound = nullptr;
  if (!waitUntil([&] { return (sound = q.getAudioFrame(nullptr, false)) != nullptr; })) return -1;
  q.putAudioFrame(sound);
  q.setLastAudioTime(static_cast<int64_t>(landing));
  q.noteSoundHeard(q.soundSeeks(), landing, 0);  // the device has played up to the landing
  return landing;
}

// After a seek backwards the position is the seek's target, and stays there when the sound takes
// its first frame before the first new picture is handed out: the picture shown before the seek no
// longer counts. Nothing draws here, so the test decides which of the two comes first.
TEST(QuvixSync, SeekBackwardsKeepsItsPositionWhenTheSoundComesFirst) {
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  auto log = std::make_shared<EventLog>();
  Quvix q(4247);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 4}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  auto* video = dynamic_cast<UFrameDecoder*>(q.videoDecoder());
  ASSERT_NE(video, nullptr);
  // Play from 3 s: the sound's first frame, then the picture there, as the render thread would.
  double landing = soundUpToThreeSeconds(q);
  ASSERT_GE(landing, 2990);
  ULink* sound = nullptr;
  VideoFrameInfo info;
  ULink* picture = q.getVideoFrame(&info, false);
  ASSERT_NE(picture, nullptr);
  q.putVideoFrame(picture);
  ASSERT_GE(q.lastVideoTime(), 2990);
  ASSERT_GE(q.mPosition.load(), 2990);

  // Back to 1 s. The sound's first frame there is handed out before any picture.
  q.seekTo(1000);
  ASSERT_TRUE(waitUntil([&] { return !q.isSeeking() && q.mSeekTarget.load() < 0; }));
  EXPECT_NEAR(q.mPosition.load(), 1000, 100) << "the seek's target";
  double soundTime = 0;
  ASSERT_TRUE(waitUntil([&] { return q.audioDecoder()->peekFrameTime(&soundTime); }));
  ASSERT_LT(soundTime, 1500);
  sound = q.getAudioFrame(nullptr, false);
  ASSERT_NE(sound, nullptr);
  q.putAudioFrame(sound);
  EXPECT_NEAR(q.mPosition.load(), 1000, 100) << "the position went back to the picture shown before the seek";
  // The first new picture moves it on from there, once the device has played up to it.
  ASSERT_TRUE(waitUntil([&] { return video->peekFrameTime(&landing); }));
  q.noteSoundHeard(q.soundSeeks(), landing, 0);
  picture = q.getVideoFrame(&info, false);
  ASSERT_NE(picture, nullptr);
  EXPECT_NEAR(picture->time, 1000, 1);
  q.putVideoFrame(picture);
  EXPECT_NEAR(q.mPosition.load(), 1000, 100);
  setEngineClock(nullptr);
  q.stop();
  q.release();
}

// A seek drops what was heard of the place it leaves. The output's report of a buffer it took
// there can land at any moment of the seek; landing just after the old place was dropped, it must
// not be kept: every picture of the new place would look seconds late, and the pipeline would pass
// over pictures and skip to a later key packet. The hook lets the report land exactly there.
TEST(QuvixSync, ASoundReportOfThePlaceASeekLeavesIsNotKept) {
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  auto log = std::make_shared<EventLog>();
  std::atomic<int> landed{0};  // outlive the pipeline, whose audio decoder thread runs the hook
  std::atomic<uint64_t> taken{0};
  Quvix q(4249);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 4}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  taken = q.soundSeeks();  // the sound of the old place was taken before the seek
  q.noteSoundHeard(taken, 3900, 23);
  ASSERT_DOUBLE_EQ(q.soundClockMs(), 3900);
  q.setSoundForgottenHook([&] {
    q.noteSoundHeard(taken, 3923, 23);
    landed.fetch_add(1);
  });
  q.seekTo(500);
  ASSERT_TRUE(log->waitFor(MEDIA_INFO_SEEK_COMPLETE));
  ASSERT_EQ(landed.load(), 1);
  EXPECT_LT(q.soundClockMs(), 500) << "the sound clock kept the place the seek left";
  setEngineClock(nullptr);
  q.stop();
  q.release();
}

// A picture the render thread took before a seek flushed the decoder is of the place the seek
// left: once the seek has reset the last picture's time, that picture must not bring its time back
// (the position would go back there). The hook holds the render thread between taking the picture
// and recording its time while the seek runs.
TEST(QuvixSync, APictureTakenBeforeASeekDoesNotBringItsTimeBack) {
  std::string url = serveMedia("h264-aac-320x240-4s.mp4", kAvArgs);
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  auto log = std::make_shared<EventLog>();
  Quvix q(4250);
  q.setListener(std::make_unique<RecordingListener>(log));
  ASSERT_TRUE(prepareAndWait(q, *log, playlistText({{url, 4}})));
  ASSERT_EQ(q.start(), QUVIX_PREPARED);
  ASSERT_GE(soundUpToThreeSeconds(q), 2990);
  ASSERT_TRUE(log->waitFor(MEDIA_INFO_SEEK_COMPLETE));
  bool seeked = false;
  q.setPictureTakenHook([&](const ULink*) {
    if (std::exchange(seeked, true)) return;
    q.seekTo(1000);
    EXPECT_TRUE(log->waitFor(MEDIA_INFO_SEEK_COMPLETE, 60000, 2));
  });
  VideoFrameInfo info;
  ULink* picture = q.getVideoFrame(&info, false);
  ASSERT_NE(picture, nullptr);
  EXPECT_GE(picture->time, 2990);
  q.putVideoFrame(picture);
  ASSERT_TRUE(seeked);
  EXPECT_EQ(q.lastVideoTime(), -1) << "the picture from before the seek brought its time back";
  q.setPictureTakenHook(nullptr);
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
