#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/h264_session.h"
#include "support/media.h"

namespace {

using platform::DecompressionSession;
using platform::PixelBuffer;

constexpr int kW = 176, kH = 96, kFrames = 24;

// H.264 High with B-frames in MP4 (length-prefixed samples, avcC extradata).
std::string clip() {
  return testsupport::ensure_media(
      "h264session-176x96.mp4",
      "-f lavfi -i testsrc2=size=176x96:rate=24:duration=1 -c:v libx264 -profile:v high -bf 3 "
      "-g 12 -pix_fmt yuv420p");
}

struct Sample {
  std::vector<uint8_t> data;
  int64_t pts, duration;
};

struct Demuxed {
  std::vector<uint8_t> sps, pps;
  std::vector<Sample> samples;
};

Demuxed demux(const std::string& path) {
  Demuxed out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  AVCodecParameters* par = fmt->streams[0]->codecpar;
  const uint8_t* x = par->extradata;
  int sps_len = (x[6] << 8) | x[7];
  out.sps.assign(x + 8, x + 8 + sps_len);
  const uint8_t* p = x + 8 + sps_len;
  int pps_len = (p[1] << 8) | p[2];
  out.pps.assign(p + 3, p + 3 + pps_len);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    out.samples.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts,
                           pkt->duration});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

struct Picture {
  int64_t pts, duration;
  void* context;
  std::vector<uint8_t> nv12;  // rows without padding
};

std::vector<uint8_t> unpadded(PixelBuffer& img) {
  std::vector<uint8_t> v;
  img.lockBaseAddress();
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < img.heightOfPlane(plane); ++y) {
      const uint8_t* row = img.baseAddressOfPlane(plane) + y * img.bytesPerRowOfPlane(plane);
      v.insert(v.end(), row, row + img.width());
    }
  img.unlockBaseAddress();
  return v;
}

TEST(H264Session, DecodesLikeSoftwareInPresentationOrderWithTimesUnchanged) {
  Demuxed d = demux(clip());
  ASSERT_FALSE(d.samples.empty());
  int status = 1;
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  ASSERT_EQ(status, 0);

  std::vector<Picture> pics;
  int in_decode_call = 0;
  auto session = DecompressionSession::create(
      desc, platform::PixelRange::Video,
      [&](void* ctx, int st, std::shared_ptr<PixelBuffer> img, int64_t pts, int64_t dur) {
        EXPECT_EQ(in_decode_call, 1) << "callback outside decode or flush";
        ASSERT_EQ(st, 0);
        EXPECT_GT(img->bytesPerRowOfPlane(0), img->width() - 1);
        pics.push_back({pts, dur, ctx, unpadded(*img)});
      },
      &status);
  ASSERT_NE(session, nullptr);
  for (size_t i = 0; i < d.samples.size(); ++i) {
    platform::SampleTiming t;
    t.presentationTime = d.samples[i].pts;
    t.duration = d.samples[i].duration + 1000;  // any value: it must come back unchanged
    in_decode_call = 1;
    ASSERT_EQ(session->decodeFrame(d.samples[i].data.data(), d.samples[i].data.size(), t,
                                   reinterpret_cast<void*>(i + 1)),
              0);
    in_decode_call = 0;
  }
  size_t before_flush = pics.size();
  EXPECT_LT(before_flush, d.samples.size()) << "B-frames hold pictures back";
  in_decode_call = 1;
  ASSERT_EQ(session->finishDelayedFrames(), 0);
  in_decode_call = 0;
  ASSERT_EQ(pics.size(), static_cast<size_t>(kFrames));

  // Each picture carries its own sample's context, pts and duration; output is in pts order.
  for (size_t i = 0; i < pics.size(); ++i) {
    size_t sample = reinterpret_cast<size_t>(pics[i].context) - 1;
    ASSERT_LT(sample, d.samples.size());
    EXPECT_EQ(pics[i].pts, d.samples[sample].pts);
    EXPECT_EQ(pics[i].duration, d.samples[sample].duration + 1000);
    if (i > 0) {
      EXPECT_GT(pics[i].pts, pics[i - 1].pts);
    }
  }

  // Same bytes as the ffmpeg tool's own NV12 conversion (video range kept).
  std::string raw = testsupport::ensure_file(
      "h264session-176x96.nv12",
      "ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + clip() +
          "' -pix_fmt nv12 -f rawvideo {out}");
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frame_size = kW * kH * 3 / 2;
  ASSERT_EQ(ref.size(), frame_size * kFrames);
  for (size_t i = 0; i < pics.size(); ++i)
    EXPECT_EQ(std::memcmp(pics[i].nv12.data(), ref.data() + i * frame_size, frame_size), 0)
        << "picture " << i;
}

TEST(H264Session, FullRangeOutputIsTheVideoRangeOutputExpanded) {
  Demuxed d = demux(clip());
  int status;
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  std::vector<uint8_t> first[2];
  for (auto range : {platform::PixelRange::Video, platform::PixelRange::Full}) {
    int idx = range == platform::PixelRange::Full;
    auto s = DecompressionSession::create(
        desc, range,
        [&](void*, int, std::shared_ptr<PixelBuffer> img, int64_t, int64_t) {
          EXPECT_EQ(img->range(), range);
          if (first[idx].empty()) first[idx] = unpadded(*img);
        },
        &status);
    for (auto& smp : d.samples)
      s->decodeFrame(smp.data.data(), smp.data.size(), {smp.duration, smp.pts, 0, false}, nullptr);
    s->finishDelayedFrames();
  }
  // Every byte, luma and the interleaved chroma (whose rows end in a part shorter than a vector
  // step), is the video-range byte expanded and rounded to the nearest level.
  ASSERT_EQ(first[0].size(), first[1].size());
  ASSERT_EQ(first[0].size(), static_cast<size_t>(kW * kH * 3 / 2));
  int wrong = 0;
  for (size_t i = 0; i < first[0].size(); ++i) {
    const int v = first[0][i];
    const bool luma = i < static_cast<size_t>(kW * kH);
    const double want = luma ? (v - 16) * 255.0 / 219.0 : (v - 128) * 255.0 / 224.0 + 128;
    const int expected = static_cast<int>(std::clamp(want + 0.5, 0.0, 255.0));
    if (first[1][i] != expected && ++wrong <= 5)
      ADD_FAILURE() << (luma ? "luma " : "chroma ") << v << " at " << i << " gave " << int(first[1][i]) << ", not "
                    << expected;
  }
  EXPECT_EQ(wrong, 0);
}

// Decoding allocates no picture per frame: pictures let go of come back to the session's pool, so
// a clip whose pictures are dropped at their callback needs one buffer; pictures kept keep theirs
// unchanged. A caller's buffer gets the picture written in place, the same bytes.
TEST(H264Session, PixelBuffersArePooledOrProvidedAndHoldTheSamePictures) {
  Demuxed d = demux(clip());
  int status = 0;
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  ASSERT_EQ(status, 0);
  auto decodeAll = [&](DecompressionSession& s) {
    for (auto& smp : d.samples)
      ASSERT_EQ(s.decodeFrame(smp.data.data(), smp.data.size(), {smp.duration, smp.pts, 0, false}, nullptr), 0);
    ASSERT_EQ(s.finishDelayedFrames(), 0);
  };
  std::vector<std::vector<uint8_t>> dropped;
  auto s1 = DecompressionSession::create(
      desc, platform::PixelRange::Video,
      [&](void*, int, std::shared_ptr<PixelBuffer> img, int64_t, int64_t) { dropped.push_back(unpadded(*img)); },
      &status);
  decodeAll(*s1);
  ASSERT_EQ(dropped.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(s1->pixelBuffersMade(), 1);

  std::vector<std::shared_ptr<PixelBuffer>> kept;
  auto s2 = DecompressionSession::create(
      desc, platform::PixelRange::Video,
      [&](void*, int, std::shared_ptr<PixelBuffer> img, int64_t, int64_t) { kept.push_back(img); }, &status);
  decodeAll(*s2);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(s2->pixelBuffersMade(), kFrames);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(unpadded(*kept[i]) == dropped[i]) << "kept picture " << i;
  kept.clear();
  s2.reset();  // buffers given back after their session ended are freed, not lost

  std::vector<std::vector<uint8_t>> memory;
  memory.reserve(kFrames);
  const int stride = 256;
  int written_in_place = 0;
  std::vector<std::vector<uint8_t>> provided;
  auto s3 = DecompressionSession::create(
      desc, platform::PixelRange::Video,
      [&](void*, int, std::shared_ptr<PixelBuffer> img, int64_t, int64_t) {
        written_in_place += img->baseAddressOfPlane(0) == memory.back().data();
        EXPECT_EQ(img->bytesPerRowOfPlane(0), stride);
        provided.push_back(unpadded(*img));
      },
      &status);
  s3->setImageProvider([&](int w, int h, platform::PixelRange range) {
    memory.emplace_back(static_cast<size_t>(stride) * static_cast<size_t>(h + (h + 1) / 2), 0xAB);
    return std::make_shared<PixelBuffer>(w, h, range, memory.back().data(), stride);
  });
  decodeAll(*s3);
  EXPECT_EQ(written_in_place, kFrames);
  EXPECT_EQ(s3->pixelBuffersMade(), 0);
  EXPECT_TRUE(provided == dropped);
}

// libavcodec logs what it says when a session opens (a custom picture buffer callback not marked
// thread-safe under frame threads is refused with a warning and served through the sending
// thread); captured for the test below.
std::mutex g_avlog_mutex;
std::string g_avlog;
void captureAvLog(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  std::vector<char> line(1024);
  const int n = std::vsnprintf(line.data(), line.size(), format, args);
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(g_avlog_mutex);
  g_avlog.append(line.data(), std::min(static_cast<size_t>(n), line.size() - 1));
}

constexpr int kFrameThreads = 3;

// The session's picture buffers are handed out from the decoder's frame threads directly: it
// opens with frame threads without a word from libavcodec, and its pictures are those of a
// session with one thread, also when the samples come slower than the frame threads decode them
// (a stream read at its own pace) and the session changes the range itself. Then each frame thread
// has made its picture, buffers included, before the next sample comes, and libavcodec hands the
// picture over through its own atomics alone, which the thread checker does not see: the session's
// own reads of a picture whose buffers a frame thread made are ordered by the session alone.
TEST(H264Session, FrameThreadsTakeBuffersThemselvesAndDecodeLikeOneThread) {
  Demuxed d = demux(clip());
  ASSERT_FALSE(d.samples.empty());
  int status = 1;
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  ASSERT_EQ(status, 0);
  struct Run {
    const char* what;
    int threads;
    platform::PixelRange range;  // full: the session reads each picture itself (through its range table)
    std::chrono::milliseconds pace;  // between samples
    size_t sameAs;                   // the run whose pictures these are
  };
  const Run runs[] = {
      {"one thread", 1, platform::PixelRange::Video, {}, 0},
      {"frame threads", kFrameThreads, platform::PixelRange::Video, {}, 0},
      {"one thread, full range", 1, platform::PixelRange::Full, {}, 2},
      {"frame threads, full range, samples at a pace", kFrameThreads, platform::PixelRange::Full,
       std::chrono::milliseconds(20), 2},
  };
  std::map<int64_t, std::vector<uint8_t>> pictures[std::size(runs)];
  av_log_set_callback(captureAvLog);
  for (size_t run = 0; run < std::size(runs); ++run) {
    SCOPED_TRACE(runs[run].what);
    auto& out = pictures[run];
    auto s = DecompressionSession::create(
        desc, runs[run].range,
        [&](void*, int st, std::shared_ptr<PixelBuffer> img, int64_t pts, int64_t) {
          if (st == 0 && img) out[pts] = unpadded(*img);
        },
        &status, runs[run].threads);
    ASSERT_NE(s, nullptr);
    for (auto& smp : d.samples) {
      // The pace of the stream, not a wait for anything: the frame threads are done meanwhile.
      std::this_thread::sleep_for(runs[run].pace);
      ASSERT_EQ(s->decodeFrame(smp.data.data(), smp.data.size(), {1, smp.pts, 0, false}, nullptr), 0);
    }
    ASSERT_EQ(s->finishDelayedFrames(), 0);
  }
  av_log_set_callback(av_log_default_callback);
  {
    std::lock_guard<std::mutex> lock(g_avlog_mutex);
    EXPECT_EQ(g_avlog.find("thread safe"), std::string::npos) << g_avlog;
  }
  ASSERT_EQ(pictures[0].size(), static_cast<size_t>(kFrames));
  EXPECT_FALSE(pictures[0] == pictures[2]) << "the full range pictures are those of the video range";
  for (size_t run = 1; run < std::size(runs); ++run) {
    EXPECT_TRUE(pictures[runs[run].sameAs] == pictures[run]) << runs[run].what << " gave other pictures";
  }
}

// A session with frame threads that follows a one-thread session at a key sample takes over its
// picture buffers (those the first one touched come back for its pictures) and goes on after the
// first one ended: the pictures of both together are those of one session throughout.
TEST(H264Session, AFollowingSessionTakesOverTheBuffersOfTheOneBefore) {
  Demuxed d = demux(clip());
  ASSERT_EQ(d.samples.size(), static_cast<size_t>(kFrames));
  int status = 1;
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  ASSERT_EQ(status, 0);
  auto decodeAll = [&](DecompressionSession& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      ASSERT_EQ(s.decodeFrame(d.samples[i].data.data(), d.samples[i].data.size(), {1, d.samples[i].pts, 0, false},
                              nullptr),
                0);
  };
  std::map<int64_t, std::vector<uint8_t>> whole, handedOver;
  std::set<const uint8_t*> firstBuffers, secondBuffers;
  auto one = DecompressionSession::create(
      desc, platform::PixelRange::Video,
      [&](void*, int st, std::shared_ptr<PixelBuffer> img, int64_t pts, int64_t) {
        if (st == 0 && img) whole[pts] = unpadded(*img);
      },
      &status, 1);
  ASSERT_NE(one, nullptr);
  decodeAll(*one, 0, d.samples.size());
  ASSERT_EQ(one->finishDelayedFrames(), 0);

  constexpr size_t kKey = 12;  // the clip's second key sample
  // Each session's pictures go into one map; the buffers they came in, into the session's set.
  auto handOver = [&](std::set<const uint8_t*>& buffers) {
    return [&handedOver, &buffers](void*, int st, std::shared_ptr<PixelBuffer> img, int64_t pts, int64_t) {
      if (st != 0 || !img) return;
      handedOver[pts] = unpadded(*img);
      buffers.insert(img->baseAddressOfPlane(0));
    };
  };
  auto first = DecompressionSession::create(desc, platform::PixelRange::Video, handOver(firstBuffers), &status, 1);
  ASSERT_NE(first, nullptr);
  decodeAll(*first, 0, kKey);
  ASSERT_EQ(first->finishDelayedFrames(), 0);
  auto second = DecompressionSession::create(desc, platform::PixelRange::Video, handOver(secondBuffers), &status,
                                            kFrameThreads, first->buffers());
  ASSERT_NE(second, nullptr);
  decodeAll(*second, kKey, kKey + 8);
  ASSERT_FALSE(secondBuffers.empty());
  for (const uint8_t* b : secondBuffers) EXPECT_TRUE(firstBuffers.count(b)) << "a buffer the first session never had";
  first.reset();  // the one before may end first
  decodeAll(*second, kKey + 8, d.samples.size());
  ASSERT_EQ(second->finishDelayedFrames(), 0);
  ASSERT_EQ(whole.size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(handedOver == whole) << "the hand-over lost or changed pictures";
}

TEST(H264Session, BadInputAndLostOrInvalidatedSessions) {
  int status = 0;
  const uint8_t not_sps[] = {0x68, 1, 2, 3};
  const uint8_t pps[] = {0x68, 0xee};
  EXPECT_EQ(platform::createH264FormatDescription(not_sps, 4, pps, 2, 4, &status), nullptr);
  EXPECT_EQ(status, platform::kH264ParameterError);

  Demuxed d = demux(clip());
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  EXPECT_EQ(platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                  d.pps.size(), 3, &status),
            nullptr);
  int calls = 0;
  auto cb = [&](void*, int, std::shared_ptr<PixelBuffer>, int64_t, int64_t) { ++calls; };
  auto s = DecompressionSession::create(desc, platform::PixelRange::Full, cb, &status);
  // Garbage with a length prefix that overruns the sample: an error, no crash.
  const uint8_t junk[] = {0, 0, 1, 0, 0x65, 1, 2};
  EXPECT_NE(s->decodeFrame(junk, sizeof junk, {}, nullptr), 0);
  s->simulateLoss();
  EXPECT_EQ(s->decodeFrame(d.samples[0].data.data(), d.samples[0].data.size(), {}, nullptr),
            platform::kH264SessionInvalid);
  // A new session on the same description decodes again.
  auto s2 = DecompressionSession::create(desc, platform::PixelRange::Full, cb, &status);
  for (auto& smp : d.samples)
    ASSERT_EQ(s2->decodeFrame(smp.data.data(), smp.data.size(), {1, smp.pts, 0, false}, nullptr), 0);
  EXPECT_GT(calls, 0);
  s2->invalidate();
  int after = calls;
  EXPECT_EQ(s2->finishDelayedFrames(), platform::kH264SessionInvalid);
  EXPECT_EQ(calls, after);
}

}  // namespace

// A seek ends the session's run part-way through the stream while the decoder threads (frame
// threads, one thread under the thread checker) still decode, and decoding goes on from another
// place: runs cut anywhere, each followed by a whole group of pictures from a key picture, whose
// pictures must be those of an uncut decode.
TEST(H264Session, FlushedPartWayItDecodesTheNextGroupLikeAFreshSession) {
  Demuxed d = demux(clip());
  int status = 0;
  auto desc = platform::createH264FormatDescription(d.sps.data(), d.sps.size(), d.pps.data(),
                                                    d.pps.size(), 4, &status);
  ASSERT_EQ(status, 0);
  std::map<int64_t, std::vector<uint8_t>> pictures;  // of the last run, by presentation time
  auto s = DecompressionSession::create(
      desc, platform::PixelRange::Full,
      [&](void*, int st, std::shared_ptr<PixelBuffer> img, int64_t pts, int64_t) {
        if (st == 0 && img) pictures[pts] = unpadded(*img);
      },
      &status);
  ASSERT_TRUE(s);
  const int n = static_cast<int>(d.samples.size());
  auto run = [&](int from, int count) {
    pictures.clear();
    for (int i = from; i < std::min(n, from + count); ++i) {
      const Sample& smp = d.samples[static_cast<size_t>(i)];
      s->decodeFrame(smp.data.data(), smp.data.size(), {smp.duration, smp.pts, 0, false}, nullptr);
    }
    return s->finishDelayedFrames();
  };
  ASSERT_EQ(run(0, n), 0);
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  const std::map<int64_t, std::vector<uint8_t>> uncut = pictures;
  constexpr int kGroup = 12;  // key pictures every 12 samples, closed groups
  for (int round = 0; round < 16; ++round) {
    EXPECT_EQ(run((round * 7) % n, 1 + (round * 5) % 9), 0) << "round " << round;
    const int key = (round % 2) * kGroup;
    ASSERT_EQ(run(key, kGroup), 0) << "round " << round;
    EXPECT_EQ(pictures.size(), static_cast<size_t>(kGroup)) << "round " << round;
    for (const auto& [pts, nv12] : pictures) {
      ASSERT_TRUE(uncut.count(pts)) << "round " << round << " pts " << pts;
      EXPECT_TRUE(uncut.at(pts) == nv12) << "round " << round << " pts " << pts;
    }
  }
}
