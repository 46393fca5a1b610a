// The hardware-decoder stand-in's cost per frame over plain libavcodec decoding of the same clip:
// the stand-in decodes with the same decoder and then converts to NV12 with padded rows (full range
// by table) and hands each picture to a callback that copies it into one contiguous buffer, as the
// hardware video decoder does.
//
//   bench_hwdecode [rounds]     prints per-frame times (median of the rounds) and the overhead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bench_usage.h"
#include "platform/h264_session.h"
#include "support/media.h"

namespace {

// One compressed video packet, its bytes copied out because the demuxer's packet is released after
// each read.
struct Sample {
  std::vector<uint8_t> data;
  int64_t pts;
};

// Owns `par` through a raw pointer: copies of the struct share it, and main frees it once at the
// end.
struct Clip {
  std::vector<uint8_t> extradata;
  std::vector<Sample> samples;
  AVCodecParameters* par = nullptr;
};

// Loads the clip's packets into memory up front, in decode order, so neither timed run includes
// file reading. If the file can't be opened, the clip comes back without samples and main exits
// with 1.
Clip demux(const std::string& path) {
  Clip c;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return c;
  avformat_find_stream_info(fmt, nullptr);
  int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  c.par = avcodec_parameters_alloc();
  avcodec_parameters_copy(c.par, fmt->streams[v]->codecpar);
  c.extradata.assign(c.par->extradata, c.par->extradata + c.par->extradata_size);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == v) c.samples.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return c;
}

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Plain libavcodec: send/receive, slice threads like the stand-in; frames are only counted.
double plainRun(const Clip& c, int* frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, c.par);
  ctx->thread_type = FF_THREAD_SLICE;
  // Zero lets libavcodec choose the thread count from the machine's cores.
  ctx->thread_count = 0;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  *frames = 0;
  // The clock starts once the decoder is open, so set-up isn't charged to the frames; standInRun
  // does the same.
  double t0 = nowMs();
  for (const Sample& s : c.samples) {
    // Allocates the padding libavcodec requires after the data, which the sample's vector lacks.
    // This copy is part of the measured time.
    av_new_packet(pkt, static_cast<int>(s.data.size()));
    std::memcpy(pkt->data, s.data.data(), s.data.size());
    pkt->pts = s.pts;
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++*frames;
      av_frame_unref(frame);
    }
  }
  // A null packet starts draining: B-frame reordering holds pictures back, and without this the
  // last ones would be missing from the count.
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) {
    ++*frames;
    av_frame_unref(frame);
  }
  double t = nowMs() - t0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return t;
}

double standInRun(const Clip& c, int* frames) {
  const uint8_t* x = c.extradata.data();
  // The extradata is read as an avcC record: a big-endian SPS length at bytes 6-7, the SPS from
  // byte 8, then a PPS count byte, a two-byte length and the PPS. With a 25-byte SPS, p is x + 33
  // and the PPS starts at x + 36. Only the first of each set is used.
  int spsLen = (x[6] << 8) | x[7];
  const uint8_t* p = x + 8 + spsLen;
  int ppsLen = (p[1] << 8) | p[2];
  int status = 0;
  auto desc = platform::createH264FormatDescription(x + 8, spsLen, p + 3, ppsLen, 4, &status);
  // Declared before the session, whose callback refers to it, so it is destroyed after it. Reuse
  // means pictures of one size allocate only once.
  std::vector<uint8_t> slot;
  *frames = 0;
  auto session = platform::DecompressionSession::create(
      desc, platform::PixelRange::Full,
      [&](void*, int st, std::shared_ptr<platform::PixelBuffer> img, int64_t, int64_t) {
        // A failed picture isn't counted, so it shows up as a frame mismatch in main's exit code.
        if (st != 0) return;
        img->lockBaseAddress();
        // The stride includes the row padding, so one memcpy takes the whole plane. A stride of
        // 1344 over 720 rows would give 967680 bytes.
        const size_t luma = static_cast<size_t>(img->bytesPerRowOfPlane(0)) * img->heightOfPlane(0);
        const size_t chroma = static_cast<size_t>(img->bytesPerRowOfPlane(1)) * img->heightOfPlane(1);
        slot.resize(luma + chroma);
        std::memcpy(slot.data(), img->baseAddressOfPlane(0), luma);
        std::memcpy(slot.data() + luma, img->baseAddressOfPlane(1), chroma);
        img->unlockBaseAddress();
        ++*frames;
      },
      &status);
  double t0 = nowMs();
  for (const Sample& s : c.samples) {
    platform::SampleTiming timing;
    timing.presentationTime = s.pts;
    session->decodeFrame(s.data.data(), s.data.size(), timing, nullptr);
  }
  session->finishDelayedFrames();
  return nowMs() - t0;
}

// Takes the upper middle value for an even count: of 4 rounds, the third smallest. The vector must
// not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_hwdecode [ROUNDS]\n"
    "The hardware-decoder stand-in's cost per frame (decode, NV12 with padded rows, copy-out) over\n"
    "plain libavcodec decoding of the same 1280 x 720 clip.\n"
    "options:\n"
    "  ROUNDS   rounds, median taken (5)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  // Text that isn't a number parses as 0 and becomes one round, which keeps median's input
  // non-empty.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string path = testsupport::ensure_media(
      "bench-hwdecode-1280x720.mp4",
      "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 -c:v libx264 -profile:v high -bf 3 -g 60 "
      "-pix_fmt yuv420p");
  if (path.empty()) return 1;
  Clip clip = demux(path);
  if (clip.samples.empty()) return 1;
  std::vector<double> plain, standIn;
  int plainFrames = 0, standInFrames = 0;
  // Alternating the two decoders spreads drift in machine load over both.
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(plainRun(clip, &plainFrames));
    standIn.push_back(standInRun(clip, &standInFrames));
  }
  // Each run resets its frame count, so these are the last round's counts.
  const double p = median(plain) / plainFrames, s = median(standIn) / standInFrames;
  std::printf("clip: 1280x720 H.264 High with B-frames, %zu samples, %d rounds (median)\n", clip.samples.size(),
              rounds);
  std::printf("plain libavcodec: %d frames, %.3f ms/frame\n", plainFrames, p);
  std::printf("stand-in session: %d frames, %.3f ms/frame\n", standInFrames, s);
  std::printf("overhead: %.3f ms/frame (%.1f%%)\n", s - p, (s - p) / p * 100.0);
  avcodec_parameters_free(&clip.par);
  // Differing counts mean the per-frame figures cover different work, hence the separate exit code
  // 2.
  return plainFrames == standInFrames ? 0 : 2;
}
