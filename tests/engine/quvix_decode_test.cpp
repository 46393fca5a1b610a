// Decoding through the whole pipeline: real media made with the ffmpeg tool, served by nginx and
// read through the playlist reader; the decoded pictures and samples are compared with what the
// ffmpeg tool itself decodes from the same files.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/pipeline/quvix.h"
#include "quvix_test_support.h"
#include "support/media.h"

using namespace quvixtest;

namespace {
namespace quvix_decode_test {

std::string avArgs(int w, int h, int seconds, const std::string& audio = "-c:a aac -b:a 64k -ac 2") {
  std::string d = std::to_string(seconds);
  return "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + d +
         " -f lavfi -i sine=frequency=440:duration=" + d +
         ":sample_rate=44100 -c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p " + audio;
}

struct PipelineRun {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::unique_ptr<Quvix> q;
  explicit PipelineRun(int id) : q(std::make_unique<Quvix>(id)) {
    q->setListener(std::make_unique<RecordingListener>(log));
  }
  ~PipelineRun() {
    q->stop();
    q->release();
  }
};

int nextId() {
  static int id = 100;
  return ++id;
}

struct ContainerCase {
  const char* name;
};

class DecodeContainers : public ::testing::TestWithParam<ContainerCase> {};

// H.264 High with B-frames and AAC stereo: every picture comes out once, in presentation order,
// equal to the ffmpeg tool's NV12; the sound is as long as the tool's.
TEST_P(DecodeContainers, PicturesAndSoundMatchTheFfmpegTool) {
  const std::string name = GetParam().name;
  std::string url = serveMedia(name, avArgs(320, 240, 4));
  ASSERT_FALSE(url.empty());
  const std::string path = mediaPath(name);
  const int64_t frames = probeVideoFrames(path);
  ASSERT_EQ(frames, 100);
  const std::vector<uint8_t> pcm = ffmpegPcm(path);
  const std::vector<uint8_t> nv12 = ffmpegNv12(path, 5);
  ASSERT_EQ(nv12.size(), 5u * 320 * 240 * 3 / 2);

  PipelineRun run(nextId());
  ASSERT_TRUE(prepareAndWait(*run.q, *run.log, playlistText({{url, 4}})));
  ASSERT_EQ(run.q->start(), QUVIX_PREPARED);
  PullOptions o;
  o.videoFrames = frames;
  o.audioBytes = static_cast<int64_t>(pcm.size());
  o.keepPictures = 5;
  Pulled got = pullFrames(*run.q, o);
  ASSERT_EQ(static_cast<int64_t>(got.video.size()), frames);
  EXPECT_EQ(got.audioBytes, static_cast<int64_t>(pcm.size()));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got.video[i].info.imageWidth, 320);
    EXPECT_EQ(got.video[i].info.imageHeight, 240);
    EXPECT_EQ(got.video[i].info.colorRange, FrameColorRange::Video);
    EXPECT_GT(psnrNv12(got.video[i], nv12.data() + i * 320 * 240 * 3 / 2, 320, 240), 40.0) << "frame " << i;
  }
  for (size_t i = 1; i < got.video.size(); ++i)
    ASSERT_GT(got.video[i].timeMs, got.video[i - 1].timeMs) << "frame " << i;
  EXPECT_NEAR(got.video.back().timeMs - got.video.front().timeMs, 99 * 40, 1);
  for (size_t i = 1; i < got.audioTimes.size(); ++i) ASSERT_GT(got.audioTimes[i], got.audioTimes[i - 1]);
  EXPECT_TRUE(run.log->waitFor(MEDIA_INFO_COMPLETED));
}

INSTANTIATE_TEST_SUITE_P(Containers, DecodeContainers,
                         ::testing::Values(ContainerCase{"h264-aac-320x240-4s.mp4"},
                                           ContainerCase{"h264-aac-320x240-4s.flv"}),
                         [](const auto& info) { return info.index == 0 ? std::string("Mp4") : std::string("Flv"); });

struct AudioCase {
  const char* name;
  const char* args;
  bool exactBytes;  // the decoded bytes equal the tool's, not only their count
};

// Sound in the formats the player meets: 16-bit stereo passes unchanged, 5.1 is mixed down to
// stereo, FLAC blocks of 65,535 samples fit (the output buffer is sized per frame).
TEST(QuvixAudio, EveryFormatBecomesInterleavedStereoOfTheRightLength) {
  const AudioCase cases[] = {
      {"pcm-s16-stereo.mov", "-f lavfi -i sine=frequency=300:duration=3:sample_rate=48000 -ac 2 -c:a pcm_s16le",
       true},
      {"aac-5.1.mp4", "-f lavfi -i sine=frequency=300:duration=3:sample_rate=48000 -ac 6 -c:a aac -b:a 192k",
       false},
      {"flac-65535.mkv",
       "-f lavfi -i sine=frequency=300:duration=4:sample_rate=44100 -ac 2 -c:a flac -frame_size 65535", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = serveMedia(c.name, c.args);
    ASSERT_FALSE(url.empty());
    std::vector<uint8_t> want = ffmpegPcm(mediaPath(c.name));
    ASSERT_FALSE(want.empty());
    PipelineRun run(nextId());
    ASSERT_TRUE(prepareAndWait(*run.q, *run.log, playlistText({{url, 3}})));
    ASSERT_EQ(run.q->start(), QUVIX_PREPARED);
    PullOptions o;
    o.audioBytes = static_cast<int64_t>(want.size());
    o.keepPcm = true;
    Pulled got = pullFrames(*run.q, o);
    ASSERT_EQ(got.pcm.size(), want.size());
    if (c.exactBytes) {
      EXPECT_TRUE(got.pcm == want);
    } else {
      // Mixed down by the same resampler with the same defaults: equal within rounding.
      int maxDiff = 0;
      for (size_t i = 0; i + 1 < want.size(); i += 2) {
        int a = int16_t(got.pcm[i] | got.pcm[i + 1] << 8);
        int b = int16_t(want[i] | want[i + 1] << 8);
        maxDiff = std::max(maxDiff, std::abs(a - b));
      }
      EXPECT_LE(maxDiff, 2);
    }
    EXPECT_TRUE(run.log->waitFor(MEDIA_INFO_COMPLETED));
  }
}

// A stream beyond the chosen audio and video (a second sound track) is read and dropped; the
// chosen ones play complete.
TEST(QuvixStreams, PacketsOfAThirdStreamAreDropped) {
  const std::string name = "h264-aac-two-tracks-4s.mp4";
  std::string url = serveMedia(
      name,
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4:sample_rate=44100 "
      "-f lavfi -i sine=frequency=880:duration=4:sample_rate=44100 -map 0:v -map 1:a -map 2:a -c:v libx264 "
      "-profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
  ASSERT_FALSE(url.empty());
  const std::vector<uint8_t> pcm = ffmpegPcm(mediaPath(name));
  PipelineRun run(nextId());
  ASSERT_TRUE(prepareAndWait(*run.q, *run.log, playlistText({{url, 4}})));
  ASSERT_EQ(run.q->start(), QUVIX_PREPARED);
  PullOptions o;
  o.videoFrames = 100;
  o.audioBytes = static_cast<int64_t>(pcm.size());
  o.untilCompleted = run.log.get();
  Pulled got = pullFrames(*run.q, o);
  EXPECT_EQ(got.video.size(), 100u);
  EXPECT_EQ(got.audioBytes, static_cast<int64_t>(pcm.size()));
  EXPECT_EQ(run.log->count(MEDIA_INFO_COMPLETED), 1);
}

// Segments of different sizes in one playlist: each picture is converted at its own size, and
// time runs on across the join.
TEST(QuvixVideo, PlaylistOfTwoSizesConvertsEachPictureAtItsOwnSize) {
  std::string big = serveMedia("h264-aac-1280x720-1s.mp4", avArgs(1280, 720, 1));
  std::string small = serveMedia("h264-aac-640x360-2s.mp4", avArgs(640, 360, 2));
  ASSERT_FALSE(big.empty());
  ASSERT_FALSE(small.empty());
  std::vector<uint8_t> smallRef = ffmpegNv12(mediaPath("h264-aac-640x360-2s.mp4"), 1);
  PipelineRun run(nextId());
  ASSERT_TRUE(prepareAndWait(*run.q, *run.log, playlistText({{big, 1}, {small, 2}})));
  ASSERT_EQ(run.q->start(), QUVIX_PREPARED);
  PullOptions o;
  o.videoFrames = 75;
  o.keepPictures = 26;
  Pulled got = pullFrames(*run.q, o);
  ASSERT_EQ(got.video.size(), 75u);
  for (size_t i = 0; i < got.video.size(); ++i) {
    const auto& info = got.video[i].info;
    bool first = i < 25;
    EXPECT_EQ(info.imageWidth, first ? 1280 : 640) << i;
    EXPECT_EQ(info.imageHeight, first ? 720 : 360) << i;
    EXPECT_GE(info.dataWidth, info.imageWidth);
    if (i > 0) {
      ASSERT_GT(got.video[i].timeMs, got.video[i - 1].timeMs) << i;
    }
  }
  EXPECT_GT(psnrNv12(got.video[25], smallRef.data(), 640, 360), 40.0);
  EXPECT_NEAR(got.video[25].timeMs, 1000, 45);
}

// A damaged sound track: three errors pass quietly, the fourth names the failing playlist item
// (its index and URL) once, and from then on each error reports a play error with code 295.
TEST(QuvixAudio, FourthDecodeErrorReportsTheFailingItem) {
  std::string clean = serveMedia("h264-aac-320x240-4s.mp4", avArgs(320, 240, 4));
  std::string noisy =
      serveMedia("h264-aac-noisy-2s.mp4", avArgs(320, 240, 2, "-c:a aac -b:a 64k -ac 2 -bsf:a noise=amount=10"));
  ASSERT_FALSE(noisy.empty());
  PipelineRun run(nextId());
  ASSERT_TRUE(prepareAndWait(*run.q, *run.log, playlistText({{clean, 4}, {noisy, 2}})));
  ASSERT_EQ(run.q->start(), QUVIX_PREPARED);
  PullOptions o;
  o.videoFrames = 150;
  o.audioBytes = -1;
  pullFrames(*run.q, o);
  ASSERT_TRUE(run.log->waitFor(MEDIA_INFO_PLAYERROR, 60000, 2));
  auto fatals = run.log->fatalEvents();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].type, QUVIX_ONFATAL_TRASHCACHE);
  EXPECT_EQ(fatals[0].value, 1);
  EXPECT_EQ(fatals[0].url, noisy);
  EXPECT_EQ(run.q->getErrorCode(), QUVIX_ERR_AUDIO_DECODE);
  run.q->stop();  // the counts hold still from here
  auto* audio = static_cast<UDecoderAudio*>(run.q->audioDecoder());
  EXPECT_EQ(run.log->count(MEDIA_INFO_PLAYERROR), audio->errorCount() - 3);
}

}  // namespace quvix_decode_test
}  // namespace
