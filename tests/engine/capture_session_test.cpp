// Captures made from real decoded media: stills, GIFs and clips are checked with ffprobe and by
// decoding them with the ffmpeg tool; pictures are compared with the source frames, sound with the
// source tone.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/capture_session.h"
#include "app/file_size_limit.h"
#include "platform/log.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace {
namespace capture_session_test {

constexpr int kW = 320, kH = 240;
constexpr int kStride = 384;  // padded rows, as the decoders deliver them

std::string sourceClip() {
  return testsupport::ensure_media(
      "capture-src-320x240.mp4",
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 "
      "-c:v libx264 -profile:v high -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k -ac 2");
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

std::string probe(const std::string& path, const std::string& entries, const std::string& select = "") {
  int status = 0;
  std::string out = testsupport::run_command("ffprobe -v error " + select + " -show_entries " + entries +
                                                 " -of csv=p=0 '" + path + "' 2>/dev/null",
                                             &status);
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// Tightly packed NV12 of the source's first `n` pictures (the ffmpeg tool's decoding).
std::vector<std::vector<uint8_t>> sourcePictures(int n) {
  std::vector<uint8_t> all = readPipe("ffmpeg -v error -nostdin -i '" + sourceClip() + "' -an -frames:v " +
                                      std::to_string(n) + " -pix_fmt nv12 -f rawvideo -");
  std::vector<std::vector<uint8_t>> out;
  const size_t size = kW * kH * 3 / 2;
  for (size_t off = 0; off + size <= all.size(); off += size) out.emplace_back(all.begin() + off, all.begin() + off + size);
  return out;
}

std::vector<int16_t> sourcePcm() {
  std::vector<uint8_t> raw =
      readPipe("ffmpeg -v error -nostdin -i '" + sourceClip() + "' -vn -f s16le -acodec pcm_s16le -ac 2 -ar 44100 -");
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// The picture as the pipeline hands it on: NV12 with padded rows.
std::vector<uint8_t> padded(const std::vector<uint8_t>& packed) {
  std::vector<uint8_t> out(static_cast<size_t>(kStride) * kH * 3 / 2, 0x55);
  for (int y = 0; y < kH; ++y) std::memcpy(&out[y * kStride], &packed[y * kW], kW);
  for (int y = 0; y < kH / 2; ++y) std::memcpy(&out[(kH + y) * kStride], &packed[kW * kH + y * kW], kW);
  return out;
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

CaptureSource source(bool audioFirst = false) {
  CaptureSource s;
  s.videoIndex = audioFirst ? 1 : 0;
  s.audioIndex = audioFirst ? 0 : 1;
  s.width = kW;
  s.height = kH;
  s.timeBaseNum = 1;
  s.timeBaseDen = 12800;
  s.sarNum = 1;
  s.sarDen = 1;
  s.frameRate = 25;
  s.videoBitRate = 400000;
  s.videoCodecId = AV_CODEC_ID_H264;
  s.sampleRate = 44100;
  s.audioCodecId = AV_CODEC_ID_AAC;
  s.audioBitRate = 96000;
  return s;
}

// A capture record over `data` (borrowed), as the capture queue's allocator makes them.
struct Record {
  UAVDataRecord rec;
  AVFrame* frame = av_frame_alloc();
  Record(const uint8_t* data, AVPixelFormat fmt, int w, int h) {
    av_image_fill_arrays(frame->data, frame->linesize, data, fmt, w, h, 1);
    frame->format = fmt;
    frame->width = w;
    frame->height = h;
    rec.kind = 1;
    rec.frame = frame;
  }
  ~Record() { av_frame_free(&frame); }
};

// Mean absolute difference of two RGB(A) pictures over a window.
double meanDiff(const uint8_t* a, int aChannels, int aWidth, int ax, int ay, const uint8_t* b, int bChannels, int bWidth,
                int bx, int by, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(a[((ay + y) * aWidth + ax + x) * aChannels + c]) - int(b[((by + y) * bWidth + bx + x) * bChannels + c]));
  return sum / (w * h * 3.0);
}

std::vector<uint8_t> decodeRgb(const std::string& path) {
  return readPipe("ffmpeg -v error -nostdin -i '" + path + "' -frames:v 1 -pix_fmt rgb24 -f rawvideo -");
}

std::string scratch(const std::string& tag) { return testsupport::make_scratch_dir("capture-" + tag); }

// A red square logo, in a file whose name needs every kind of filter-graph escaping.
std::string makeLogo(const std::string& dir) {
  std::string name = dir + "/lo'go, [x];y:z \\q.png";
  std::string made = testsupport::ensure_media("capture-logo-red-32.png", "-f lavfi -i color=c=red:size=32x32 -frames:v 1");
  std::filesystem::copy_file(made, name, std::filesystem::copy_options::overwrite_existing);
  return name;
}

struct StillCase {
  const char* name;
  int format;
  int width, height;
  bool logo;
};

class StillPictures : public ::testing::TestWithParam<StillCase> {};

// A read-back picture becomes a JPEG of the asked size whose colours are the source frame's; with
// a logo the logo's square is red where it was laid.
TEST_P(StillPictures, JpegOfTheRightSizeWithTheSourceColours) {
  const StillCase c = GetParam();
  auto pics = sourcePictures(1);
  ASSERT_EQ(pics.size(), 1u);
  std::vector<uint8_t> rgba = toRgba(pics[0]);
  std::string dir = scratch(c.name);
  std::string out = dir + "/shot.png";
  std::string logo = c.logo ? makeLogo(dir) : "";
  CaptureSession s([] { return source(); });
  ASSERT_EQ(s.setup(out.c_str(), c.width, c.height, c.format, c.logo ? logo.c_str() : nullptr, 32, 32, 10, 20), 0);
  std::string work = s.workDir();
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "private work directory";
  EXPECT_EQ(std::filesystem::path(work).parent_path(), std::filesystem::path(dir));
  Record r(rgba.data(), AV_PIX_FMT_RGBA, kW, kH);
  EXPECT_TRUE(s.onRecord(&r.rec));
  ASSERT_EQ(s.shotFramesEnd(nullptr, 10000), 0);
  EXPECT_FALSE(std::filesystem::exists(work)) << "work directory removed";
  EXPECT_EQ(probe(out, "stream=codec_name,width,height"), "mjpeg," + std::to_string(c.width) + "," + std::to_string(c.height));
  std::vector<uint8_t> got = decodeRgb(out);
  ASSERT_EQ(got.size(), static_cast<size_t>(c.width * c.height * 3));
  if (c.format == CAPTURE_STILL_CROP) {
    // The middle of the source at its own scale.
    int x0 = (kW - c.width) / 2, y0 = (kH - c.height) / 2;
    EXPECT_LT(meanDiff(got.data(), 3, c.width, 0, 0, rgba.data(), 4, kW, x0, y0, c.width, c.height), 6.0);
  } else {
    // Away from the logo the picture is the source; the logo's square is red.
    EXPECT_LT(meanDiff(got.data(), 3, c.width, 100, 100, rgba.data(), 4, kW, 100, 100, 150, 100), 6.0);
    const uint8_t* px = &got[((20 + 16) * c.width + 10 + 16) * 3];
    EXPECT_GT(px[0], 200);
    EXPECT_LT(px[1], 60);
    EXPECT_LT(px[2], 60);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StillPictures,
                         ::testing::Values(StillCase{"crop", CAPTURE_STILL_CROP, 160, 120, false},
                                           StillCase{"logo", CAPTURE_STILL_LOGO, kW, kH, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A still that fails never hands back an older picture, and a still whose picture never comes
// returns an error within its bound; a picture arriving after that is not written either.
TEST(CaptureFailures, FailedOrMissingStillsLeaveNoPicture) {
  auto pics = sourcePictures(1);
  ASSERT_EQ(pics.size(), 1u);
  std::vector<uint8_t> rgba = toRgba(pics[0]);
  std::string dir = scratch("fail");
  std::string out = dir + "/shot.jpg";
  {
    std::ofstream old(out);
    old << "an older picture";
  }
  CaptureSession s([] { return source(); });
  // Format 0 needs a logo file.
  ASSERT_EQ(s.setup(out.c_str(), kW, kH, CAPTURE_STILL_LOGO, (dir + "/missing.png").c_str(), 32, 32, 0, 0), 0);
  Record r(rgba.data(), AV_PIX_FMT_RGBA, kW, kH);
  EXPECT_TRUE(s.onRecord(&r.rec));
  EXPECT_EQ(s.shotFramesEnd(nullptr, 10000), -1);
  EXPECT_FALSE(std::filesystem::exists(out));

  // Nothing draws: bounded wait, -1.
  ASSERT_EQ(s.setup(out.c_str(), 160, 120, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.shotFramesEnd(nullptr, 300), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(s.onRecord(&r.rec)) << "a late picture is ignored";
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 0)
      << "no work files left";

  // A capture whose collector is woken (the pipeline stops) also ends with -1.
  ASSERT_EQ(s.setup(out.c_str(), 160, 120, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
  std::thread waker([&] { s.wakeUp(); });
  EXPECT_EQ(s.shotFramesEnd(nullptr, 60000), -1);
  waker.join();

  // The next capture works again.
  ASSERT_EQ(s.setup(out.c_str(), 160, 120, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
  EXPECT_TRUE(s.onRecord(&r.rec));
  EXPECT_EQ(s.shotFramesEnd(nullptr, 10000), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
}

struct GifCase {
  const char* name;
  bool logo;
  int frames;
  int wantFrames;
};

class Gifs : public ::testing::TestWithParam<GifCase> {};

// Every second frame shown goes into the GIF; with a logo the picture is 6 pixels larger.
TEST_P(Gifs, EverySecondFrameAtTheRightSize) {
  const GifCase c = GetParam();
  auto pics = sourcePictures(c.frames);
  ASSERT_EQ(static_cast<int>(pics.size()), c.frames);
  std::string dir = scratch(std::string("gif-") + c.name);
  std::string out = dir + "/anim.gif";
  std::string logo = c.logo ? makeLogo(dir) : "";
  CaptureSession s([] { return source(); });
  ASSERT_EQ(s.setup(out.c_str(), 160, 120, CAPTURE_GIF, c.logo ? logo.c_str() : nullptr, 16, 16, 4, 4), 0);
  ASSERT_EQ(s.prepareFrames(), 0);
  std::vector<std::vector<uint8_t>> held;
  for (auto& p : pics) {
    held.push_back(padded(p));
    Record r(held.back().data(), AV_PIX_FMT_NV12, kStride, kH);
    EXPECT_FALSE(s.onRecord(&r.rec));
  }
  UAVDataRecord end;
  end.kind = -1;
  ASSERT_EQ(s.shotFramesEnd([&] { return s.onRecord(&end) ? 0 : -1; }, 30000), 0);
  const int w = c.logo ? 166 : 160, h = c.logo ? 126 : 120;
  EXPECT_EQ(probe(out, "stream=codec_name,width,height"), "gif," + std::to_string(w) + "," + std::to_string(h));
  EXPECT_EQ(probe(out, "stream=nb_read_frames", "-count_frames"), std::to_string(c.wantFrames));
}

INSTANTIATE_TEST_SUITE_P(Logo, Gifs,
                         ::testing::Values(GifCase{"plain", false, 10, 5}, GifCase{"logo", true, 9, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Normalised cross-correlation's best value over lags 0..maxLag (left channels).
double bestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
  double best = 0;
  const size_t n = std::min(a.size(), b.size()) / 2;
  for (int lag = 0; lag <= maxLag; lag += 1) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 4096; i + static_cast<size_t>(lag) < n && i < 4096 + 32768; ++i) {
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
  int width, height;
};

class Clips : public ::testing::TestWithParam<ClipCase> {};

// Raw NV12 pictures (padded rows) and 16-bit PCM recorded during the capture become a clip whose
// pictures are the source frames and whose sound is the source tone, whatever the stream order.
TEST_P(Clips, PicturesAndSoundOfTheRecording) {
  const ClipCase c = GetParam();
  const int frames = 25;
  auto pics = sourcePictures(frames);
  ASSERT_EQ(static_cast<int>(pics.size()), frames);
  std::vector<int16_t> pcm = sourcePcm();
  ASSERT_GT(pcm.size(), 44100u);
  std::string dir = scratch(std::string("clip-") + c.name);
  std::string out = dir + "/clip.mp4";
  // A planted link at the old fixed temporary name must not be followed.
  std::string victim = dir + "/victim";
  {
    std::ofstream v(victim);
    v << "keep";
  }
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/.yuvdata~~.yuv").c_str()), 0);

  CaptureSession s([&] { return source(c.audioFirst); });
  ASSERT_EQ(s.setup(out.c_str(), c.width, c.height, CAPTURE_CLIP, nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(s.width(), (c.width + 1) & ~1);
  EXPECT_EQ(s.height(), (c.height + 1) & ~1);
  ASSERT_EQ(s.prepareFrames(), 0);
  std::vector<uint8_t> p;
  for (int i = 0; i < frames; ++i) {
    p = padded(pics[i]);
    ULink v;
    v.item = p.data();
    v.size = static_cast<int>(p.size());
    v.width = kW;
    v.height = kH;
    v.stride = kStride;
    v.rows = kH;
    v.format = AV_PIX_FMT_YUV420P;
    s.writeVideoData(&v);
  }
  const size_t second = 44100 * 2;  // one second of stereo samples
  for (size_t off = 0; off < second; off += 2048) {
    ULink a;
    a.item = pcm.data() + off;
    a.size = 4096;
    s.writeAudioData(&a);
  }
  UAVDataRecord end;
  end.kind = -1;
  ASSERT_EQ(s.shotFramesEnd([&] { return s.onRecord(&end) ? 0 : -1; }, 120000), 0);

  std::string v;
  std::getline(std::ifstream(victim), v);
  EXPECT_EQ(v, "keep");
  EXPECT_EQ(probe(out, "stream=codec_type,codec_name", "-select_streams 0"), c.audioFirst ? "aac,audio" : "h264,video");
  EXPECT_EQ(probe(out, "stream=width,height", "-select_streams v"),
            std::to_string(s.width()) + "," + std::to_string(s.height()));
  EXPECT_EQ(probe(out, "stream=nb_read_frames", "-select_streams v -count_frames"), std::to_string(frames));
  if (c.width == kW && c.height == kH) {
    std::vector<uint8_t> got = readPipe("ffmpeg -v error -nostdin -i '" + out + "' -an -pix_fmt nv12 -f rawvideo -");
    const size_t size = kW * kH * 3 / 2;
    ASSERT_EQ(got.size(), size * frames);
    for (int i : {0, 12, 24}) {
      double sse = 0;
      for (size_t k = 0; k < static_cast<size_t>(kW * kH); ++k) {
        double d = double(got[i * size + k]) - pics[i][k];
        sse += d * d;
      }
      double psnr = 10 * std::log10(255.0 * 255.0 * kW * kH / std::max(sse, 1.0));
      EXPECT_GT(psnr, 30.0) << "picture " << i;
    }
  }
  std::vector<uint8_t> raw = readPipe("ffmpeg -v error -nostdin -i '" + out + "' -vn -f s16le -ac 2 -ar 44100 -");
  std::vector<int16_t> sound(raw.size() / 2);
  std::memcpy(sound.data(), raw.data(), sound.size() * 2);
  ASSERT_GT(sound.size(), second / 2);
  EXPECT_GT(bestCorrelation(sound, pcm, 2048), 0.9) << "the clip's sound is the source tone";
}

INSTANTIATE_TEST_SUITE_P(StreamOrder, Clips,
                         ::testing::Values(ClipCase{"videoFirst", false, kW, kH}, ClipCase{"audioFirst", true, kW, kH},
                                           ClipCase{"oddSize", false, 101, 75}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clip recordings that must not become a clip: every failure is -1 (whatever FFmpeg reported) and
// leaves neither an output file nor work files behind.
TEST(CaptureClipFailures, FailuresGiveMinusOneAndLeaveNothing) {
  auto pics = sourcePictures(4);
  ASSERT_EQ(pics.size(), 4u);
  std::vector<int16_t> pcm = sourcePcm();
  ASSERT_GT(pcm.size(), 8192u);
  struct Case {
    const char* name;
    const char* file;
    int pictures;          // raw pictures recorded
    rlim_t fileSizeLimit;  // 0: none; else writes past this size fail (a full disk)
    int videoCodecId;
  };
  const size_t pictureBytes = static_cast<size_t>(kStride) * kH * 3 / 2;
  const Case cases[] = {
      {"no pictures, only sound", "clip.mp4", 0, 0, AV_CODEC_ID_H264},
      {"disk full while recording", "clip.mp4", 4, static_cast<rlim_t>(pictureBytes + pictureBytes / 2), AV_CODEC_ID_H264},
      {"container unknown (EINVAL)", "clip.unknownext", 4, 0, AV_CODEC_ID_H264},
      {"no encoder (INVALIDDATA)", "clip.mp4", 4, 0, AV_CODEC_ID_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = scratch("clipfail");
    std::string out = dir + "/" + c.file;
    CaptureSource src = source();
    src.videoCodecId = c.videoCodecId;
    CaptureSession s([&] { return src; });
    ASSERT_EQ(s.setup(out.c_str(), kW, kH, CAPTURE_CLIP, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(s.prepareFrames(), 0);
    {
      std::unique_ptr<testsupport::FileSizeLimit> limit;
      if (c.fileSizeLimit) limit = std::make_unique<testsupport::FileSizeLimit>(c.fileSizeLimit);
      std::vector<uint8_t> p;
      for (int i = 0; i < c.pictures; ++i) {
        p = padded(pics[static_cast<size_t>(i)]);
        ULink v;
        v.item = p.data();
        v.size = static_cast<int>(p.size());
        v.width = kW;
        v.height = kH;
        v.stride = kStride;
        v.rows = kH;
        s.writeVideoData(&v);
      }
      for (size_t off = 0; off + 2048 <= 8192; off += 2048) {
        ULink a;
        a.item = pcm.data() + off;
        a.size = 4096;
        s.writeAudioData(&a);
      }
      UAVDataRecord end;
      end.kind = -1;
      EXPECT_EQ(s.shotFramesEnd([&] { return s.onRecord(&end) ? 0 : -1; }, 120000), -1);
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 0)
        << "no work files left";
  }
}

// A GIF given up while it is being made (its collector stops waiting, or the pipeline is released
// and the session goes): the muxer already holds a picture, which must be freed with the rest.
// Nothing is left behind; under LeakSanitizer the check runs here, so a leak names this test.
TEST(CaptureClipFailures, AnAbandonedGifLeavesNothingAndLeaksNothing) {
  auto pics = sourcePictures(6);
  ASSERT_EQ(pics.size(), 6u);
  struct Case {
    const char* name;
    bool destroy;  // the session goes (a release); else the collector gives up at once
  };
  const Case cases[] = {{"collector gives up", false}, {"released while capturing", true}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::string dir = scratch("gifabandon");
      std::string out = dir + "/anim.gif";
      {
        CaptureSession s([] { return source(); });
        ASSERT_EQ(s.setup(out.c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
        ASSERT_EQ(s.prepareFrames(), 0);
        std::vector<uint8_t> held;
        for (auto& p : pics) {
          held = padded(p);
          Record r(held.data(), AV_PIX_FMT_NV12, kStride, kH);
          EXPECT_FALSE(s.onRecord(&r.rec));
        }
        // No end marker goes out: the capture is still running when it is given up.
        if (!c.destroy) {
          EXPECT_EQ(s.shotFramesEnd([] { return 0; }, 0), -1);
        }
      }
      EXPECT_FALSE(std::filesystem::exists(out));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 0)
          << "no work files left";
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the abandoned captures leaked";
#endif
}

// Records reach the capture thread late: those queued for a capture that is over (its collector
// gave up on it) are passed over by the next capture, whose own pictures and end make its GIF.
TEST(CaptureFailures, RecordsOfAnEarlierCaptureAreNotTheNextOnes) {
  auto pics = sourcePictures(6);
  ASSERT_EQ(pics.size(), 6u);
  std::vector<std::vector<uint8_t>> held;
  for (auto& p : pics) held.push_back(padded(p));
  std::string dir = scratch("gifearlier");
  CaptureSession s([] { return source(); });
  ASSERT_EQ(s.setup((dir + "/first.gif").c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(s.prepareFrames(), 0);
  const uint64_t first = s.captureNumber();
  EXPECT_EQ(s.shotFramesEnd([] { return 0; }, 0), -1);  // its end is queued; the collector gives up at once
  const std::string out = dir + "/second.gif";
  ASSERT_EQ(s.setup(out.c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(s.prepareFrames(), 0);
  const uint64_t second = s.captureNumber();
  EXPECT_NE(second, first);
  // The first capture's last picture and its end arrive now.
  Record late(held[0].data(), AV_PIX_FMT_NV12, kStride, kH);
  late.rec.capture = first;
  EXPECT_FALSE(s.onRecord(&late.rec));
  UAVDataRecord lateEnd;
  lateEnd.kind = -1;
  lateEnd.capture = first;
  EXPECT_FALSE(s.onRecord(&lateEnd)) << "the end of the capture given up on ended the next one";
  for (size_t i = 1; i < held.size(); ++i) {
    Record r(held[i].data(), AV_PIX_FMT_NV12, kStride, kH);
    r.rec.capture = second;
    EXPECT_FALSE(s.onRecord(&r.rec));
  }
  UAVDataRecord end;
  end.kind = -1;
  end.capture = second;
  ASSERT_EQ(s.shotFramesEnd([&] { return s.onRecord(&end) ? 0 : -1; }, 30000), 0);
  EXPECT_EQ(probe(out, "stream=codec_name,width,height"), "gif,160,120");
  EXPECT_EQ(probe(out, "stream=nb_read_frames", "-count_frames"), "3") << "its five pictures, every second one";
  EXPECT_FALSE(std::filesystem::exists(dir + "/first.gif"));
}

// A GIF whose output cannot be opened fails at once with -1, not with FFmpeg's code.
TEST(CaptureClipFailures, PreparingAnUnknownContainerGivesMinusOne) {
  std::string dir = scratch("gifext");
  CaptureSession s([] { return source(); });
  ASSERT_EQ(s.setup((dir + "/anim.unknownext").c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(s.prepareFrames(), -1);
  // The capture lock was given back: the next capture can be set up.
  ASSERT_EQ(s.setup((dir + "/anim.gif").c_str(), 160, 120, CAPTURE_GIF, nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(s.prepareFrames(), 0);
  EXPECT_EQ(s.shotFramesEnd([] { return -1; }, 1000), -1);
}

// A source without a usable time base (0/0) still gives a clip: 1/25 stands in for it.
TEST(CaptureClipFailures, ClipWithoutASourceTimeBase) {
  auto pics = sourcePictures(10);
  ASSERT_EQ(pics.size(), 10u);
  std::string dir = scratch("notb");
  std::string out = dir + "/clip.mp4";
  CaptureSource src = source();
  src.timeBaseNum = 0;
  src.timeBaseDen = 0;
  src.audioIndex = -1;
  CaptureSession s([&] { return src; });
  ASSERT_EQ(s.setup(out.c_str(), kW, kH, CAPTURE_CLIP, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(s.prepareFrames(), 0);
  std::vector<uint8_t> p;
  for (const auto& pic : pics) {
    p = padded(pic);
    ULink v;
    v.item = p.data();
    v.size = static_cast<int>(p.size());
    v.width = kW;
    v.height = kH;
    v.stride = kStride;
    v.rows = kH;
    s.writeVideoData(&v);
  }
  UAVDataRecord end;
  end.kind = -1;
  ASSERT_EQ(s.shotFramesEnd([&] { return s.onRecord(&end) ? 0 : -1; }, 120000), 0);
  EXPECT_EQ(probe(out, "stream=nb_read_frames", "-select_streams v -count_frames"), "10");
}

// Still records the capture cannot use fail with their own lines (kind other than a picture, a
// picture without data).
TEST(CaptureFailures, UnusableStillRecordsAreLoggedAndFail) {
  std::vector<std::string> lines;
  std::mutex m;
  platform::set_log_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(line);
  });
  std::string dir = scratch("badrec");
  CaptureSession s([] { return source(); });
  UAVDataRecord packet;
  packet.kind = 0;
  ASSERT_EQ(s.setup((dir + "/a.jpg").c_str(), 160, 120, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
  EXPECT_TRUE(s.onRecord(&packet));
  EXPECT_EQ(s.shotFramesEnd(nullptr, 1000), -1);
  AVFrame* empty = av_frame_alloc();
  UAVDataRecord nodata;
  nodata.kind = 1;
  nodata.frame = empty;
  ASSERT_EQ(s.setup((dir + "/b.jpg").c_str(), 160, 120, CAPTURE_STILL_CROP, nullptr, 0, 0, 0, 0), 0);
  EXPECT_TRUE(s.onRecord(&nodata));
  EXPECT_EQ(s.shotFramesEnd(nullptr, 1000), -1);
  av_frame_free(&empty);
  platform::set_log_sink(nullptr);
  auto has = [&](const std::string& want) {
    std::lock_guard<std::mutex> l(m);
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  EXPECT_TRUE(has("quvix_err:UScreenShoter::shotOneAVDataAsPNG Error not support data type 0 "));
  EXPECT_TRUE(has("quvix_err:UScreenShoter::shotOneAVDataAsPNG avdata->data is null!"));
}

TEST(CaptureFilterText, ValuesAreEscapedForTheOptionAndTheGraph) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/a/logo.png", "/a/logo.png"},
      {"a:b", "a\\\\:b"},
      {"a'b", "a\\\\\\'b"},
      {"a,b;c[d]", "a\\,b\\;c\\[d\\]"},
      {"a b", "a\\\\\\ b"},
      {"a\\b", "a\\\\\\\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeFilterValue(c.in), c.want) << c.in;
}

}  // namespace capture_session_test
}  // namespace
