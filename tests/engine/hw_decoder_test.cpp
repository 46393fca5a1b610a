// The hardware video decoder on real media through the whole pipeline: its pictures are the
// software decoder's (full range instead of video range) in presentation order with the same
// times; inputs it cannot take report 1002; a lost session comes back after a re-seek.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/uparser.h"
#include "engine/pipeline/udecoder_video_ios.h"
#include "engine_test_clock.h"
#include "quvix_test_support.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace {
namespace hw_decoder_test {

constexpr int kW = 320, kH = 240, kFrames = 75;

std::string media(const std::string& ext) {
  return testsupport::ensure_media(
      "hwdec-320x240." + ext,
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=440:duration=3:sample_rate=44100 "
      "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
}

// A 3 s clip of other parameter sets (profile, pictures between references) than media().
std::string otherParameterSets() {
  return testsupport::ensure_media(
      "hwdec-320x240-main.mp4",
      "-f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=660:duration=3:sample_rate=44100 "
      "-c:v libx264 -profile:v main -bf 2 -g 30 -crf 30 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
}

// Long enough that a skip to the next key packet (one a second) leaves pictures to play.
std::string eightSeconds() {
  return testsupport::ensure_media(
      "hwdec-320x240-8s.mp4",
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=8 -f lavfi -i sine=frequency=440:duration=8:sample_rate=44100 "
      "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
}

int nextId() {
  static int id = 700;
  return ++id;
}

struct PlayRun {
  std::shared_ptr<quvixtest::EventLog> events = std::make_shared<quvixtest::EventLog>();
  Quvix q{nextId()};
  PlayRun(const std::string& path, bool hardware) : PlayRun(std::vector<std::string>{path}, hardware) {}
  PlayRun(const std::vector<std::string>& paths, bool hardware) {
    q.setListener(std::make_unique<quvixtest::RecordingListener>(events));
    q.setAllowLocalFiles(true);
    q.setHardwareDecode(hardware);
    // FFmpeg's own frame threads are not built for ThreadSanitizer; one decoding thread per codec
    // keeps every hand-over between threads one of ours.
    q.setDecoderThreads(1);
    std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(3000 * paths.size()) +
                       "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
    for (const auto& path : paths) text += "#EXTINF:3\n" + path + "\n";
    text += "#EXT-X-ENDLIST\n";
    EXPECT_EQ(q.setDataSource(text.c_str(), false), 0);
  }
  bool prepare() { return q.prepareAsync() == 0 && events->waitFor(MEDIA_INFO_PREPARED) && q.getState() == QUVIX_PREPARED; }
  ~PlayRun() {
    q.stop();
    q.release();
  }
};

struct Picture {
  double time;
  VideoFrameInfo info;
  std::vector<uint8_t> nv12;
  const void* buffer;  // where the decoder kept it
};

// Pulls pictures (and throws the sound away when asked) until `n` came, or nothing came for
// `quietMs`. Sound left alone keeps the parser from reaching the end of the data. `paceMs` after
// each picture: a consumer that takes pictures at a pace, as the render thread does, so that the
// decoder waits for its slots.
std::vector<Picture> pull(Quvix& q, size_t n, int quietMs = 20000, bool drainAudio = true, int paceMs = 0) {
  std::vector<Picture> out;
  auto last = std::chrono::steady_clock::now();
  while (out.size() < n && std::chrono::steady_clock::now() - last < std::chrono::milliseconds(quietMs)) {
    bool got = false;
    if (UDecoder* vd = q.videoDecoder()) {
      VideoFrameInfo info;
      if (ULink* f = vd->getFrame(&info, false)) {
        auto* p = static_cast<uint8_t*>(f->item);
        out.push_back({f->time, info, std::vector<uint8_t>(p, p + f->size), f->item});
        q.putVideoFrame(f);
        got = true;
        if (paceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));  // pacing, not syncing
      }
    }
    if (UDecoder* ad = drainAudio ? q.audioDecoder() : nullptr) {
      if (ULink* f = ad->getFrame(nullptr, false)) {
        q.putAudioFrame(f);
        got = true;
      }
    }
    if (got)
      last = std::chrono::steady_clock::now();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the queues, not syncing
  }
  return out;
}

// Largest difference between a full-range picture and a video-range one expanded to full range.
int maxRangeDifference(const Picture& full, const Picture& video) {
  int worst = 0;
  for (int plane = 0; plane < 2; ++plane) {
    const int rows = plane == 0 ? kH : kH / 2;
    const uint8_t* a = full.nv12.data() + (plane ? full.info.dataWidth * full.info.dataHeight : 0);
    const uint8_t* b = video.nv12.data() + (plane ? video.info.dataWidth * video.info.dataHeight : 0);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < kW; ++x) {
        int v = b[y * video.info.dataWidth + x];
        double want = plane == 0 ? (v - 16) * 255.0 / 219.0 : (v - 128) * 255.0 / 224.0 + 128;
        want = std::clamp(want, 0.0, 255.0);
        worst = std::max(worst, static_cast<int>(std::lround(std::abs(a[y * full.info.dataWidth + x] - want))));
      }
  }
  return worst;
}

struct ContainerCase {
  const char* ext;
};

class HardwareDecode : public ::testing::TestWithParam<ContainerCase> {};

// B-frames in MP4 and FLV: every picture, the last ones included, in presentation order with the
// software path's times, and the software path's pictures up to the range conversion.
TEST_P(HardwareDecode, SamePicturesAsTheSoftwarePathInPresentationOrder) {
  const std::string path = media(GetParam().ext);
  ASSERT_FALSE(path.empty());
  std::vector<Picture> sw, hw;
  {
    PlayRun run(path, false);
    ASSERT_TRUE(run.prepare());
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    sw = pull(run.q, kFrames);
  }
  {
    PlayRun run(path, true);
    ASSERT_TRUE(run.prepare());
    auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
    ASSERT_NE(dec, nullptr) << "hardware decoding chooses the hardware decoder";
    EXPECT_EQ(dec->name(), "video decoder ios");
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    hw = pull(run.q, kFrames);
    EXPECT_EQ(dec->sessionsBuilt(), 1);
    EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 0);
  }
  ASSERT_EQ(sw.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(hw.size(), static_cast<size_t>(kFrames)) << "the reorder queue is drained at the end";
  for (size_t i = 0; i < hw.size(); ++i) {
    const VideoFrameInfo& info = hw[i].info;
    EXPECT_EQ(info.imageWidth, kW);
    EXPECT_EQ(info.imageHeight, kH);
    EXPECT_GE(info.dataWidth, kW);
    EXPECT_EQ(info.dataHeight, kH);
    EXPECT_EQ(info.pixformate, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(info.colorRange, FrameColorRange::Full) << "full-range NV12 is marked as such";
    EXPECT_EQ(sw[i].info.colorRange, FrameColorRange::Video);
    ASSERT_EQ(hw[i].nv12.size(), static_cast<size_t>(info.dataWidth * info.dataHeight * 3 / 2));
    EXPECT_NEAR(hw[i].time, sw[i].time, 0.01) << "picture " << i;
    if (i > 0) {
      EXPECT_GT(hw[i].time, hw[i - 1].time) << "picture " << i;
    }
    EXPECT_LE(maxRangeDifference(hw[i], sw[i]), 2) << "picture " << i;
  }
}

// Items encoded with other parameter sets: the session follows them at the item boundary and
// every picture of both items comes out as the software path's.
TEST(HardwareDecodeItems, FollowsNewParameterSetsAtAnItemBoundary) {
  const std::string second = otherParameterSets();
  const std::vector<std::string> items = {media("mp4"), second};
  std::vector<Picture> sw, hw;
  {
    PlayRun run(items, false);
    ASSERT_TRUE(run.prepare());
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    sw = pull(run.q, 2 * kFrames);
  }
  int sessions = 0;
  {
    PlayRun run(items, true);
    ASSERT_TRUE(run.prepare());
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    hw = pull(run.q, 2 * kFrames);
    sessions = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder())->sessionsBuilt();
    EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 0);
  }
  ASSERT_EQ(sw.size(), static_cast<size_t>(2 * kFrames));
  ASSERT_EQ(hw.size(), sw.size());
  EXPECT_EQ(sessions, 2);
  for (size_t i = 0; i < hw.size(); ++i) {
    EXPECT_NEAR(hw[i].time, sw[i].time, 0.01) << "picture " << i;
    EXPECT_LE(maxRangeDifference(hw[i], sw[i]), 2) << "picture " << i;
  }
}

// A player that asks for four frame threads starts on two (the start costs one picture's set-up
// and decoding per thread), and takes all four when the pictures fall so far behind the sound that
// the pipeline skips to the next key packet. Every picture is the one a single thread decodes, and
// the pictures after the skip start at the key packet.
TEST(HardwareDecodeStart, TwoFrameThreadsFromTheStartAndAllOfThemFromASkip) {
  const std::string path = eightSeconds();
  constexpr size_t kAll = 8 * 25;
  std::vector<Picture> one, started, skipped;
  {
    PlayRun run(path, true);  // one thread asked for
    ASSERT_TRUE(run.prepare());
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    one = pull(run.q, kAll);
    auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->sessionThreads(), 1);
  }
  ASSERT_EQ(one.size(), kAll);
  {
    quvixtest::ScopedRunnableThreads quiet(1);
    PlayRun run(path, true);
    run.q.setDecoderThreads(4);
    ASSERT_TRUE(run.prepare());
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
    ASSERT_NE(dec, nullptr);
    started = pull(run.q, 10);
    EXPECT_EQ(dec->sessionThreads(), 2) << "the start takes two frame threads";
    dec->requestSkip(0);
    skipped = pull(run.q, kAll, 3000);
    EXPECT_EQ(dec->sessionsBuilt(), 2);
    EXPECT_EQ(dec->sessionThreads(), 4) << "all of them once the pipeline skipped ahead";
    EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 0);
  }
  // Every picture is the one-thread picture of its time, in order, with one gap: the pictures
  // queued before the skip was taken up come first, then the landing on a key picture (one a
  // second), and from there every picture to the end.
  ASSERT_EQ(started.size(), 10u);
  std::vector<Picture> all = std::move(started);
  all.insert(all.end(), skipped.begin(), skipped.end());
  std::map<double, const Picture*> byTime;
  for (const Picture& p : one) byTime[p.time] = &p;
  size_t landing = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    auto it = byTime.find(all[i].time);
    ASSERT_NE(it, byTime.end()) << "picture " << i << " at " << all[i].time;
    EXPECT_TRUE(all[i].nv12 == it->second->nv12) << "picture " << i;
    if (i == 0) continue;
    ASSERT_GT(all[i].time, all[i - 1].time) << "picture " << i;
    if (all[i].time - all[i - 1].time > 41) {
      EXPECT_EQ(landing, 0u) << "a second gap at picture " << i << " (" << all[i - 1].time << " to " << all[i].time
                             << " ms; the first one at picture " << landing << ", " << all[landing - 1].time << " to "
                             << all[landing].time << " ms)";
      landing = i;
    }
  }
  ASSERT_GT(landing, 0u) << "the skip passed pictures over";
  EXPECT_NEAR(std::fmod(all[landing].time, 1000.0), 0.0, 0.01) << all[landing].time;
  EXPECT_EQ(all.back().time, one.back().time) << "to the end";
}

// The threads asked for at a skip refused, as a busy system may: the session that played before
// the skip plays on from the key packet, to the end, without an error. Before, the decoder had
// dropped that session first, and every later packet failed with 1002: the video was lost for good.
TEST(HardwareDecodeStart, ASkipWhoseThreadsAreRefusedPlaysOnWithTheSessionInUse) {
  const std::string path = eightSeconds();
  quvixtest::ScopedRunnableThreads quiet(1);
  PlayRun run(path, true);
  run.q.setDecoderThreads(4);
  ASSERT_TRUE(run.prepare());
  ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
  auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
  ASSERT_NE(dec, nullptr);
  const std::vector<Picture> started = pull(run.q, 10);
  ASSERT_EQ(started.size(), 10u);
  ASSERT_EQ(dec->sessionThreads(), 2);
  std::atomic<int> refused{0};
  quvixtest::ScopedThreadRefusal refuse([&](const std::string& name, int count) {
    if (name != platform::DecompressionSession::kThreadsName || count <= 2) return false;
    refused.fetch_add(1);
    return true;
  });
  dec->requestSkip(0);
  const std::vector<Picture> skipped = pull(run.q, 8 * 25, 3000);
  EXPECT_EQ(refused.load(), 1) << "the skip asked for all the threads once";
  EXPECT_EQ(dec->sessionsBuilt(), 1);
  EXPECT_EQ(dec->sessionThreads(), 2);
  EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 0);
  ASSERT_GE(skipped.size(), 25u) << "the pictures stopped at the skip";
  EXPECT_NEAR(skipped.back().time, 8000 - 40, 1) << "to the end";
  for (size_t i = 1; i < skipped.size(); ++i) EXPECT_GT(skipped[i].time, skipped[i - 1].time) << "picture " << i;
}

// Until the first picture is given back (drawn), the decoder decodes no more pictures than the
// sound waits for after it: each one beyond takes a picture buffer of its own and decoding time
// on the first picture's path. Once it is back, the decoder fills its slots.
TEST(HardwareDecodeStart, NoMorePicturesThanTheSoundWaitsForBeforeTheFirstIsBack) {
  PlayRun run(media("mp4"), true);
  ASSERT_TRUE(run.prepare());
  ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
  auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
  ASSERT_NE(dec, nullptr);
  auto waitFor = [](auto ready, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling, not syncing
    return ready();
  };
  // Packets for many more pictures are queued (the parser keeps a second's worth in front of the
  // decoder): nothing but the hold keeps the decoder from going on.
  ASSERT_TRUE(waitFor([&] {
    return run.q.parser()->videoQueue()->size() >= kStartPacketsQueued && dec->framesReady() > kStartPicturesAhead;
  }));
  // Not one more within two seconds (a decoder that went on would have filled its 8 slots by far).
  EXPECT_FALSE(waitFor([&] { return dec->framesReady() > kStartPicturesAhead + 1; }, 2));
  EXPECT_EQ(dec->framesOut(), kStartPicturesAhead + 1);
  EXPECT_EQ(dec->framesReady(), kStartPicturesAhead + 1);
  ASSERT_EQ(pull(run.q, 1, 20000, false).size(), 1u);
  EXPECT_TRUE(waitFor([&] { return dec->framesReady() >= 8; })) << "the decoder goes on once the first is back";
}

// Until the first picture is shown the parser reads no further than a second's worth of packets in
// front of each decoder (the buffer threshold was met before the start, and reading ahead only
// competes with the first picture), on the engine's clock for at most kFirstPictureWaitUs: once the
// picture is given back, or that long after the start without it, it reads on to the end. That
// holds from the parser's first packet: the start is slowed after the parser's thread is made (as
// a loaded machine slows it), and the parser reads no more meanwhile. Before, it read unheld until
// the other stage threads were made too, and under load had queued 70 and 96 video packets.
TEST(HardwareDecodeStart, ReadsNoFurtherAheadUntilTheFirstPictureIsShown) {
  const std::string path = eightSeconds();
  auto waitFor = [](auto ready, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling, not syncing
    return ready();
  };
  // Served at twice the clip's pace, so that the parser is still reading when the pipeline starts.
  testsupport::NginxServer slow;
  const long rate = static_cast<long>(std::filesystem::file_size(path)) / 4;
  slow.add_server_config("location /slow/ { limit_rate " + std::to_string(rate) + "; }");
  slow.add_file("slow/v.mp4", path);
  ASSERT_TRUE(slow.start());
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "first picture shown" : "first picture never shown");
    ManualEngineClock clock;
    ScopedEngineClock installed(&clock);
    PlayRun run(slow.url("/slow/v.mp4"), true);
    ASSERT_TRUE(run.prepare());
    {
      // The stage threads are made parser first; the next one's making waits until the parser has
      // queued more than the hold lets it, or a second (two of the clip's, served at twice its pace).
      UParser* parser = run.q.parser();
      quvixtest::ScopedThreadRefusal slowStart([&](const std::string& name, int) {
        if (name == "audio decoder")
          waitFor([&] { return parser->videoQueue()->size() > kStartPacketsQueued + 25; }, 1);
        return false;
      });
      ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    }
    UParser* parser = run.q.parser();
    auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
    ASSERT_NE(dec, nullptr);
    // The start's pictures decoded, the queues topped up to their second and the parser waiting.
    ASSERT_TRUE(waitFor([&] {
      return dec->framesReady() > kStartPicturesAhead && parser->videoQueue()->size() >= kStartPacketsQueued &&
             parser->audioQueue()->size() >= kStartPacketsQueued && parser->holdsForTheFirstPicture();
    }));
    const int64_t held = parser->bytesRead();
    EXPECT_FALSE(waitFor([&] { return parser->atEnd() || parser->bytesRead() > held; }, 2))
        << "read on while the first picture was due: " << held << " -> " << parser->bytesRead() << " bytes, queues "
        << parser->videoQueue()->size() << " / " << parser->audioQueue()->size();
    EXPECT_LE(parser->videoQueue()->size(), kStartPacketsQueued + 25) << "a second of 25 frames and what the start took";
    if (shown)
      ASSERT_EQ(pull(run.q, 1, 20000, false).size(), 1u);
    else
      clock.advanceUs(kFirstPictureWaitUs);
    EXPECT_TRUE(waitFor([&] { return parser->bytesRead() > 2 * held; })) << "reads on";
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, HardwareDecode, ::testing::Values(ContainerCase{"mp4"}, ContainerCase{"flv"}),
                         [](const auto& info) { return std::string(info.param.ext); });

// Inputs the platform decoder cannot take: MPEG-TS (no avcC) and an avcC naming two SPS. Each
// reports 1002 once, and no picture comes out.
TEST(HardwareDecodeFailures, NoAvcCOrTwoSpsReportPlayError) {
  struct Case {
    const char* name;
    const char* ext;
    bool twoSps;
  };
  const Case cases[] = {{"mpegts", "ts", false}, {"two SPS", "mp4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayRun run(media(c.ext), true);
    ASSERT_TRUE(run.prepare());
    AVCodecContext* codec = run.q.videoCodec();
    ASSERT_NE(codec, nullptr);
    if (c.twoSps) {
      ASSERT_GT(codec->extradata_size, 6);
      ASSERT_EQ(codec->extradata[5], 0xE1);
      codec->extradata[5] = 0xE2;  // read by the decoder thread only once it starts
    }
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    EXPECT_TRUE(run.events->waitFor(MEDIA_INFO_PLAYERROR));
    auto got = pull(run.q, 1, 1000);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 1);
  }
}

// A session the system took away delivers nothing more; the re-seek after the application comes
// back rebuilds it and pictures flow again from the seek target.
TEST(HardwareDecodeFailures, LostSessionIsRebuiltAfterTheReseek) {
  PlayRun run(media("mp4"), true);
  ASSERT_TRUE(run.prepare());
  ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
  auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
  ASSERT_NE(dec, nullptr);
  // The sound stays queued meanwhile, so the parser is still there for the seek.
  ASSERT_EQ(pull(run.q, 5, 20000, false).size(), 5u);
  dec->simulateSessionLoss();
  // What was decoded before the loss still comes out; then nothing.
  auto before = pull(run.q, kFrames, 1500, false);
  EXPECT_LT(before.size() + 5, static_cast<size_t>(kFrames));
  EXPECT_EQ(dec->sessionsBuilt(), 1);

  ASSERT_EQ(run.q.reseekTo(1000), 0);
  ASSERT_EQ(run.q.seekTo(1000), 0);
  ASSERT_TRUE(run.events->waitFor(MEDIA_INFO_SEEK_COMPLETE));
  auto after = pull(run.q, 10);
  ASSERT_EQ(after.size(), 10u) << "pictures flow again";
  EXPECT_EQ(dec->sessionsBuilt(), 2);
  EXPECT_NEAR(after.front().time, 1000, 41);
  for (size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i].time, after[i - 1].time);
}

// Picture buffers go with the pictures, not with the slots: a reader that gives each picture back
// at once never holds more than the 8 output slots, and the decoder one reorder slot and the one it
// writes, so no more buffers than that are made over a whole clip (the 16 slots used to end up with
// a buffer each; 16 x 11 MB at 4K).
TEST(HardwareDecodeBuffers, NoMoreThanThePicturesHeldAtOnce) {
  PlayRun run(media("mp4"), true);
  ASSERT_TRUE(run.prepare());
  ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
  auto got = pull(run.q, kFrames);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  std::set<const void*> buffers;
  for (const auto& p : got) buffers.insert(p.buffer);
  EXPECT_LE(buffers.size(), 10u);
}

// Pictures more than two frames behind the sound are dropped before they are converted, three in
// a row at most, so a picture that cannot catch up still moves; the first one is always kept.
// Behind the sound, the pictures nothing refers to are not decoded at all: fewer come out of the
// session than the clip has.
TEST(HardwareDecodeLate, PicturesBehindTheSoundAreDroppedBeforeConversion) {
  PlayRun run(media("mp4"), true);
  ASSERT_TRUE(run.prepare());
  run.q.setLastAudioTime(100000);  // every picture of the 3 s clip is behind this
  ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
  auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
  ASSERT_NE(dec, nullptr);
  // Everything the decoder gives, until nothing more comes: the clip was decoded to its end.
  auto got = pull(run.q, kFrames, 3000);
  ASSERT_GE(got.size(), 2u);
  const size_t dropped = static_cast<size_t>(dec->lateDropped());
  // Kept: the first, then every fourth of those decoded after it; the rest are counted as dropped.
  EXPECT_EQ(got.size(), 1 + (got.size() + dropped - 1) / 4) << dropped << " dropped";
  EXPECT_LT(got.size() + dropped, static_cast<size_t>(kFrames)) << "non-reference pictures were decoded";
  EXPECT_GE(dec->behindSpells(), 1);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].time, got[i - 1].time);
}

// The one-thread pictures of the 8 s clip, by time.
std::map<double, Picture> oneThreadPictures() {
  PlayRun run(eightSeconds(), true);
  std::map<double, Picture> byTime;
  if (!run.prepare() || run.q.start() != QUVIX_PREPARED) return byTime;
  for (Picture& p : pull(run.q, 8 * 25)) byTime.emplace(p.time, std::move(p));
  return byTime;
}

// Pictures come out of the session behind the sound: from then on the pictures nothing refers to
// are passed over before they are decoded, and those decoded are still the pictures of their time
// (what they refer to was decoded); once pictures come out well ahead of the sound again, every
// picture is decoded, to the end. With frame threads to spare, the session takes all of them at
// the next key packet, without a skip. Before, every picture was decoded whatever the lag, and the
// threads came only with a skip to the next key packet, which loses up to a key interval of
// pictures.
TEST(HardwareDecodeLate, BehindTheSoundNonReferencePicturesArePassedOverUntilCaughtUp) {
  const std::map<double, Picture> one = oneThreadPictures();
  ASSERT_EQ(one.size(), 8u * 25u);
  quvixtest::ScopedRunnableThreads quiet(1);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads asked for");
    PlayRun run(eightSeconds(), true);
    run.q.setDecoderThreads(threads);
    ASSERT_TRUE(run.prepare());
    run.q.setLastAudioTime(100000);  // every picture behind the sound
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
    ASSERT_NE(dec, nullptr);
    std::vector<Picture> got = pull(run.q, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(dec->passingOverNonReference());
    // The sound back at the clip's start: the pictures come out far ahead of it. The decoder
    // decodes no further ahead than its output slots meanwhile, so most of the clip is left.
    run.q.setLastAudioTime(0);
    // Until the clip's last picture comes out, however long a loaded machine keeps the decoder
    // waiting: it has then taken in every packet, and whether it passes pictures over is settled.
    // One that never stops passing over may pass the last picture over too: nothing more comes
    // within the pull's bound, and the checks below fail.
    while (got.back().time < one.rbegin()->first) {
      std::vector<Picture> next = pull(run.q, 1);
      if (next.empty()) break;
      got.push_back(std::move(next.front()));
    }
    EXPECT_FALSE(dec->passingOverNonReference());
    EXPECT_EQ(dec->behindSpells(), 1);
    EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 0);
    ASSERT_GT(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i) {
      auto it = one.find(got[i].time);
      ASSERT_NE(it, one.end()) << "picture " << i << " at " << got[i].time;
      EXPECT_TRUE(got[i].nv12 == it->second.nv12) << "picture " << i << " at " << got[i].time;
      if (i > 0) {
        ASSERT_GT(got[i].time, got[i - 1].time) << "picture " << i;
      }
    }
    // Passed over, not dropped late: pictures missing beyond those the late rule dropped.
    EXPECT_LT(got.size() + static_cast<size_t>(dec->lateDropped()), one.size());
    // Every picture from some point on, the last two seconds at least.
    size_t tail = got.size() - 1;
    while (tail > 0 && got[tail].time - got[tail - 1].time < 41) --tail;
    EXPECT_EQ(got.back().time, one.rbegin()->first) << "to the end";
    EXPECT_LE(got[tail].time, 6000) << "every picture from " << got[tail].time << " ms on";
    if (threads == 1) {
      EXPECT_EQ(dec->sessionsBuilt(), 1) << "one thread asked for: no other session";
    } else {
      EXPECT_EQ(dec->sessionsBuilt(), 2);
      EXPECT_EQ(dec->sessionThreads(), 4) << "all the threads from a key packet on, without a skip";
    }
  }
}

// The pictures catch up with the sound just as a new session is built (new parameter sets at an item
// boundary, where the last pictures of the item come out of the old session): the new session
// passes nothing over, and the decoder says so. The sound stands where the first item's pictures
// are behind it up to its last one, which comes out only as the session is built anew and is ahead.
TEST(HardwareDecodeLate, ASessionBuiltAsThePicturesCatchUpPassesNothingOver) {
  const std::string second = otherParameterSets();
  PlayRun run(std::vector<std::string>{media("mp4"), second}, true);
  ASSERT_TRUE(run.prepare());
  // The first item's last picture (2960 ms) is the first at least four frames ahead of this.
  run.q.setLastAudioTime(2800);
  ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
  auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
  ASSERT_NE(dec, nullptr);
  // Up to ten pictures of the second item, which the new session decodes.
  std::vector<Picture> got = pull(run.q, 1);
  ASSERT_EQ(got.size(), 1u);
  size_t secondItem = 0;
  while (secondItem < 10) {
    std::vector<Picture> next = pull(run.q, 1);
    if (next.empty()) break;
    if (next.front().time >= 3000) ++secondItem;
    got.push_back(std::move(next.front()));
  }
  ASSERT_EQ(secondItem, 10u);
  EXPECT_EQ(dec->sessionsBuilt(), 2);
  EXPECT_EQ(dec->behindSpells(), 1);
  for (size_t i = got.size() - 9; i < got.size(); ++i)
    EXPECT_NEAR(got[i].time - got[i - 1].time, 40, 1) << "picture at " << got[i].time << " ms: one passed over";
  EXPECT_FALSE(dec->passingOverNonReference()) << "the decoder says it passes pictures over";
}

// On a machine with many more threads runnable than cores, every thread gets a small share and two
// frame threads do not keep up: the session takes all of them from the start (and should the system
// refuse them, the start's two), with the same pictures.
TEST(HardwareDecodeStart, ACrowdedMachineTakesAllTheFrameThreadsFromTheStart) {
  const std::map<double, Picture> one = oneThreadPictures();
  ASSERT_EQ(one.size(), 8u * 25u);
  quvixtest::ScopedRunnableThreads crowded(1000);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "threads refused" : "threads given");
    quvixtest::ScopedThreadRefusal refuse([&](const std::string& name, int count) {
      return refused && name == platform::DecompressionSession::kThreadsName && count > 2;
    });
    PlayRun run(eightSeconds(), true);
    run.q.setDecoderThreads(4);
    ASSERT_TRUE(run.prepare());
    ASSERT_EQ(run.q.start(), QUVIX_PREPARED);
    const std::vector<Picture> got = pull(run.q, 8 * 25);
    auto* dec = dynamic_cast<UDecoderVideoIOS*>(run.q.videoDecoder());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->sessionThreads(), refused ? 2 : 4);
    EXPECT_EQ(dec->sessionsBuilt(), 1);
    EXPECT_EQ(run.events->count(MEDIA_INFO_PLAYERROR), 0);
    ASSERT_EQ(got.size(), one.size());
    for (const Picture& p : got) {
      auto it = one.find(p.time);
      ASSERT_NE(it, one.end()) << p.time;
      EXPECT_TRUE(p.nv12 == it->second.nv12) << p.time;
    }
  }
}

TEST(HardwareDecodeAvcC, ParameterSetsAreReadWithinTheRecord) {
  std::vector<uint8_t> sps(300, 0x42), pps(4, 0x11);
  sps[0] = 0x67;
  pps[0] = 0x68;
  auto record = [&](uint8_t b4, uint8_t b5, uint8_t nPps) {
    std::vector<uint8_t> v = {1, 0x64, 0, 0x1f, b4, b5, static_cast<uint8_t>(sps.size() >> 8),
                              static_cast<uint8_t>(sps.size())};
    v.reserve(v.size() + sps.size() + 3 + pps.size());  // GCC 12 -O3 warns on growth by insert
    v.insert(v.end(), sps.begin(), sps.end());
    v.push_back(nPps);
    v.push_back(static_cast<uint8_t>(pps.size() >> 8));
    v.push_back(static_cast<uint8_t>(pps.size()));
    v.insert(v.end(), pps.begin(), pps.end());
    return v;
  };
  const std::vector<uint8_t> good = record(0xFF, 0xE1, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
  };
  std::vector<uint8_t> cutInSps(good.begin(), good.begin() + 100);
  std::vector<uint8_t> cutInPps(good.end() - 2, good.end());
  cutInPps.assign(good.begin(), good.end() - 2);
  std::vector<uint8_t> noPpsHeader(good.begin(), good.begin() + 8 + 300 + 1);
  const Case cases[] = {
      {"one 300-byte SPS and one PPS", good, true},
      {"two SPS", record(0xFF, 0xE2, 1), false},
      {"two-byte NAL lengths", record(0xFD, 0xE1, 1), false},
      {"two PPS", record(0xFF, 0xE1, 2), false},
      {"SPS length beyond the record", cutInSps, false},
      {"PPS length beyond the record", cutInPps, false},
      {"PPS header cut", noPpsHeader, false},
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 6), false},
      // Ends inside the SPS length field: its second byte lies past the record.
      {"cut in the SPS length", std::vector<uint8_t>{0x01, 0x02, 0x00, 0xF4, 0xFF, 0x01, 0xE1}, false},
  };
  for (const auto& c : cases) {
    UDecoderVideoIOS::ParameterSets ps;
    EXPECT_EQ(UDecoderVideoIOS::parseAvcC(c.data.data(), static_cast<int>(c.data.size()), &ps), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(ps.sps, sps);
      EXPECT_EQ(ps.pps, pps);
    }
  }
  EXPECT_FALSE(UDecoderVideoIOS::parseAvcC(nullptr, 0, nullptr));
}

}  // namespace hw_decoder_test
}  // namespace
