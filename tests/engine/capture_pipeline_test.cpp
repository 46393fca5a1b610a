// Captures through a playing pipeline: the frames it hands out become GIFs and clips, a read-back
// picture a still; a still asked for while nothing draws ends with an error within its bound.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture_session.h"
#include "engine/capture/uscreenshoter.h"
#include "engine/pipeline/quvix.h"
#include "quvix_test_support.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace {
namespace capture_pipeline_test {

constexpr int kW = 320, kH = 240;

std::string media(bool audioFirst) {
  const std::string gen =
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=440:duration=3:sample_rate=44100 ";
  const std::string enc = "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2";
  return audioFirst ? testsupport::ensure_media("capturepipe-audiofirst.mp4", gen + "-map 1:a -map 0:v " + enc)
                    : testsupport::ensure_media("capturepipe-videofirst.mp4", gen + "-map 0:v -map 1:a " + enc);
}

std::vector<uint8_t> readPipe(const std::string& command) {
  std::vector<uint8_t> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

std::string probe(const std::string& path, const std::string& args) {
  std::string out = testsupport::run_command("ffprobe -v error " + args + " -of csv=p=0 '" + path + "' 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

int nextId() {
  static int id = 800;
  return ++id;
}

struct Pipeline {
  std::shared_ptr<quvixtest::EventLog> events = std::make_shared<quvixtest::EventLog>();
  Quvix q{nextId()};
  explicit Pipeline(const std::string& path, bool hardware = false) {
    q.setListener(std::make_unique<quvixtest::RecordingListener>(events));
    q.setHardwareDecode(hardware);
    q.setAllowLocalFiles(true);
    // FFmpeg's own frame threads are not built for ThreadSanitizer; one decoding thread per codec
    // keeps every hand-over between threads one of ours.
    q.setDecoderThreads(1);
    std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:3000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n"
                       "#EXTINF:3\n" + path + "\n#EXT-X-ENDLIST\n";
    EXPECT_EQ(q.setDataSource(text.c_str(), false), 0);
    EXPECT_EQ(q.prepareAsync(), 0);
    EXPECT_TRUE(events->waitFor(MEDIA_INFO_PREPARED));
  }
  ~Pipeline() {
    q.stop();
    q.release();
  }
};

// Plays like the render and audio threads do (pictures paced by the pipeline) until `frames`
// pictures were handed out; returns copies of them (tightly packed NV12). The sound is taken no
// further than one frame (40 ms) ahead of the pictures, so that a slow machine (or a sanitizer)
// never makes the pictures late enough for the pipeline to drop any: it drops those more than two
// frames behind the sound.
std::vector<std::vector<uint8_t>> play(Quvix& q, int frames) {
  std::vector<std::vector<uint8_t>> pics;
  double lastVideo = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (static_cast<int>(pics.size()) < frames && std::chrono::steady_clock::now() < deadline) {
    bool got = false;
    UDecoder* ad = q.audioDecoder();
    ULink* head = ad ? ad->peekFrame() : nullptr;
    if (head && head->time <= lastVideo + 40) {
      if (ULink* a = q.getAudioFrame(nullptr, false)) {
        q.putAudioFrame(a);
        got = true;
      }
    }
    VideoFrameInfo info;
    if (ULink* v = q.getVideoFrame(&info, false)) {
      std::vector<uint8_t> packed(kW * kH * 3 / 2);
      auto* p = static_cast<const uint8_t*>(v->item);
      for (int y = 0; y < kH; ++y) std::memcpy(&packed[y * kW], p + y * info.dataWidth, kW);
      for (int y = 0; y < kH / 2; ++y)
        std::memcpy(&packed[kW * kH + y * kW], p + (info.dataHeight + y) * info.dataWidth, kW);
      pics.push_back(std::move(packed));
      lastVideo = v->time;
      q.putVideoFrame(v);
      got = true;
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the queues
  }
  return pics;
}

std::vector<uint8_t> toRgba(const std::vector<uint8_t>& nv12) {
  std::vector<uint8_t> rgba(kW * kH * 4);
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_NV12, kW, kH, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[4] = {nv12.data(), nv12.data() + kW * kH, nullptr, nullptr};
  int srcStride[4] = {kW, kW, 0, 0};
  uint8_t* dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {kW * 4, 0, 0, 0};
  sws_scale(sws, src, srcStride, 0, kH, dst, dstStride);
  sws_freeContext(sws);
  return rgba;
}

// Asked for before the first frame, or while nothing draws, a still ends with -1 within its
// bound, and no file is left.
TEST(PipelineCapture, StillWithoutAPictureFailsWithinItsBound) {
  std::string dir = testsupport::make_scratch_dir("capture-pipe-nodraw");
  Pipeline before(media(false));
  const std::string out = dir + "/still.jpg";
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started, nothing draws" : "before the first frame");
    if (started) {
      ASSERT_EQ(before.q.start(), QUVIX_PREPARED);
    }
    ASSERT_EQ(before.q.screenShotOneFrame(out.c_str(), 160, 120, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(before.q.screenShotFramesEnd(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(CaptureSession::kOneFrameWaitMs + 20000));
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A read-back picture of what plays becomes the still.
TEST(PipelineCapture, StillFromTheReadBackPicture) {
  std::string dir = testsupport::make_scratch_dir("capture-pipe-still");
  Pipeline p(media(false));
  ASSERT_EQ(p.q.start(), QUVIX_PREPARED);
  auto pics = play(p.q, 3);
  ASSERT_EQ(pics.size(), 3u);
  std::vector<uint8_t> rgba = toRgba(pics[2]);
  const std::string out = dir + "/still.png";
  ASSERT_EQ(p.q.screenShotOneFrame(out.c_str(), kW, kH, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(p.q.postSnapshot(rgba.data(), kW, kH), 0);
  ASSERT_EQ(p.q.screenShotFramesEnd(), 0);
  EXPECT_EQ(probe(out, "-show_entries stream=codec_name,width,height"), "mjpeg,320,240");
  std::vector<uint8_t> got = readPipe("ffmpeg -v error -nostdin -i '" + out + "' -pix_fmt rgb24 -f rawvideo -");
  ASSERT_EQ(got.size(), static_cast<size_t>(kW * kH * 3));
  double sum = 0;
  for (int i = 0; i < kW * kH; ++i)
    for (int c = 0; c < 3; ++c) sum += std::abs(int(got[i * 3 + c]) - int(rgba[i * 4 + c]));
  EXPECT_LT(sum / (kW * kH * 3), 6.0);
}

// A GIF of the frames handed out while it runs: every second one.
TEST(PipelineCapture, GifOfTheFramesShown) {
  std::string dir = testsupport::make_scratch_dir("capture-pipe-gif");
  Pipeline p(media(false));
  ASSERT_EQ(p.q.start(), QUVIX_PREPARED);
  const std::string out = dir + "/anim.gif";
  ASSERT_EQ(p.q.screenShotFrames(out.c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(play(p.q, 12).size(), 12u);
  ASSERT_EQ(p.q.screenShotFramesEnd(), 0);
  EXPECT_EQ(probe(out, "-show_entries stream=codec_name,width,height"), "gif,160,120");
  EXPECT_EQ(probe(out, "-count_frames -show_entries stream=nb_read_frames"), "6");
}

// The capture thread lags behind its callers (a loaded machine): the collector of a GIF is woken
// by its end, sets up the next capture, feeds it pictures and ends it, all before the capture
// thread is back from the capture it finished. The next capture's pictures and end are its own: it
// ends with every one of them and nothing of the first, and its collector does not wait out its
// bound.
TEST(PipelineCapture, NextCaptureWhileTheCaptureThreadLagsBehind) {
  std::string dir = testsupport::make_scratch_dir("capture-pipe-lag");
  // Holds the capture thread right after the first capture it finished, until opened.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, open = false;
    void letGo() {
      std::lock_guard<std::mutex> l(m);
      open = true;
      cv.notify_all();
    }
  } gate;
  Pipeline p(media(false));
  struct Opener {
    Gate& g;
    ~Opener() { g.letGo(); }  // a failed assertion never leaves the capture thread held
  } opener{gate};
  UScreenShoter* shoter = p.q.screenShoter();
  ASSERT_NE(shoter, nullptr);
  shoter->setRecordHandledHook([&gate, once = true](bool finished) mutable {
    if (!finished || !once) return;
    once = false;
    std::unique_lock<std::mutex> l(gate.m);
    gate.held = true;
    gate.cv.notify_all();
    gate.cv.wait_for(l, std::chrono::seconds(120), [&] { return gate.open; });
  });
  ASSERT_EQ(p.q.start(), QUVIX_PREPARED);
  const std::string first = dir + "/first.gif", second = dir + "/second.gif";
  ASSERT_EQ(p.q.screenShotFrames(first.c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(play(p.q, 4).size(), 4u);
  ASSERT_EQ(p.q.screenShotFramesEnd(), 0);
  {
    std::unique_lock<std::mutex> l(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(60), [&] { return gate.held; }));
  }
  // A picture the render thread handed out as the first capture ended comes in behind its end, for
  // the first capture: the second must pass it over, though it finds it queued before its own.
  {
    auto* late = static_cast<uint8_t*>(av_malloc(kW * kH * 3 / 2));
    ASSERT_NE(late, nullptr);
    std::memset(late, 0x80, kW * kH * 3 / 2);
    UAVData d{1, late, late, 1, AV_PIX_FMT_NV12, kW, kH};
    ASSERT_EQ(shoter->putAVData(&d), 0);
  }
  ASSERT_EQ(p.q.screenShotFrames(second.c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(play(p.q, 6).size(), 6u);
  const int fed = shoter->recordsQueued();
  EXPECT_EQ(fed, 1 + 6) << "every picture handed out is queued for the held capture thread";
  auto ended = std::async(std::launch::async, [&] { return p.q.screenShotFramesEnd(); });
  // Its end goes into the queue behind its pictures; then the capture thread comes back.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shoter->recordsQueued() < fed + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(shoter->recordsQueued(), fed + 1);
  gate.letGo();
  const bool collected = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(collected) << "the second capture's collector still waits for its end";
  if (!collected) p.q.stop();  // wakes it
  EXPECT_EQ(ended.get(), 0);
  EXPECT_EQ(probe(first, "-show_entries stream=codec_name,width,height"), "gif,160,120");
  EXPECT_EQ(probe(second, "-show_entries stream=codec_name,width,height"), "gif,160,120");
  EXPECT_EQ(probe(second, "-count_frames -show_entries stream=nb_read_frames"), "3")
      << "the second capture took the first one's picture";
}

double bestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
  double best = 0;
  const size_t n = std::min(a.size(), b.size()) / 2;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 2048; i + static_cast<size_t>(lag) < n && i < 2048 + 16384; ++i) {
      double x = a[(i + lag) * 2], y = b[i * 2];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

struct ClipCase {
  const char* name;
  bool audioFirst;
  bool hardware;
};

class PipelineClip : public ::testing::TestWithParam<ClipCase> {};

// A clip of what plays: its pictures are the source frames handed out (in video range whatever
// range the decoder delivered), its sound the source tone, for inputs whose first stream is the
// video or the sound.
TEST_P(PipelineClip, PicturesAndSoundOfWhatPlayed) {
  const ClipCase c = GetParam();
  const std::string src = media(c.audioFirst);
  std::string dir = testsupport::make_scratch_dir(std::string("capture-pipe-clip-") + c.name);
  Pipeline p(src, c.hardware);
  ASSERT_EQ(p.q.start(), QUVIX_PREPARED);
  const std::string out = dir + "/clip.mp4";
  ASSERT_EQ(p.q.screenShotFrames(out.c_str(), kW, kH, CAPTURE_CLIP, nullptr, 0, 0, 0, 0), 0);
  auto pics = play(p.q, 25);
  ASSERT_EQ(pics.size(), 25u);
  ASSERT_EQ(p.q.screenShotFramesEnd(), 0);
  EXPECT_EQ(probe(out, "-select_streams v -count_frames -show_entries stream=nb_read_frames"), "25");
  EXPECT_EQ(probe(out, "-select_streams 0 -show_entries stream=codec_type"), c.audioFirst ? "audio" : "video");
  std::vector<uint8_t> got = readPipe("ffmpeg -v error -nostdin -i '" + out + "' -an -pix_fmt nv12 -f rawvideo -");
  std::vector<uint8_t> want =
      readPipe("ffmpeg -v error -nostdin -i '" + src + "' -an -frames:v 25 -pix_fmt nv12 -f rawvideo -");
  const size_t size = kW * kH * 3 / 2;
  ASSERT_EQ(got.size(), size * 25);
  ASSERT_EQ(want.size(), size * 25);
  for (int i : {0, 12, 24}) {
    double sse = 0;
    for (size_t k = 0; k < static_cast<size_t>(kW * kH); ++k) {
      double d = double(got[i * size + k]) - want[i * size + k];
      sse += d * d;
    }
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * kW * kH / std::max(sse, 1.0)), 30.0) << "picture " << i;
  }
  std::vector<uint8_t> a = readPipe("ffmpeg -v error -nostdin -i '" + out + "' -vn -f s16le -ac 2 -ar 44100 -");
  std::vector<uint8_t> b = readPipe("ffmpeg -v error -nostdin -i '" + src + "' -vn -f s16le -ac 2 -ar 44100 -");
  std::vector<int16_t> clipSound(a.size() / 2), source(b.size() / 2);
  std::memcpy(clipSound.data(), a.data(), clipSound.size() * 2);
  std::memcpy(source.data(), b.data(), source.size() * 2);
  ASSERT_GT(clipSound.size(), 20000u);
  EXPECT_GT(bestCorrelation(clipSound, source, 2048), 0.9) << "the clip's sound is the source tone";
}

INSTANTIATE_TEST_SUITE_P(StreamOrder, PipelineClip,
                         ::testing::Values(ClipCase{"videoFirst", false, false}, ClipCase{"audioFirst", true, false},
                                           ClipCase{"hardwareDecoded", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace capture_pipeline_test
}  // namespace
