// A race in a callback of ours that libavcodec's frame threads run, made on purpose: the picture
// buffer callback (get_buffer2, as the H.264 session's frame pool is) writes an int on a decoder
// frame thread, and the main thread then reads it with nothing ordering the two. ThreadSanitizer
// must report it under every suppressions file of tests/tsan/: what FFmpeg's own threads call of
// ours stays visible, whatever is silenced of FFmpeg itself. The pictures are made in memory
// with libx264 (one thread of its own), eight grey 64x64 frames.
// The relaxed flag only makes the callback's write come first in time; it orders nothing for the
// tool.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int kSide = 64;
constexpr int kFrames = 8;

int g_width_seen = 0;
std::atomic<bool> g_called{false};

std::thread::id g_sender;  // the thread that sends the packets (set before the decoder opens)

int ourGetBuffer(AVCodecContext* c, AVFrame* frame, int flags) {
  if (std::this_thread::get_id() != g_sender && !g_called.load(std::memory_order_relaxed)) {
    g_width_seen = frame->width;
    g_called.store(true, std::memory_order_relaxed);
  }
  return avcodec_default_get_buffer2(c, frame, flags);
}

// Eight grey pictures as H.264 packets, or none when no encoder is at hand.
std::vector<std::vector<uint8_t>> encode() {
  std::vector<std::vector<uint8_t>> packets;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return packets;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = kSide;
  enc->height = kSide;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->gop_size = kFrames;
  enc->max_b_frames = 0;
  enc->thread_count = 1;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(enc, codec, nullptr) < 0) {
    avcodec_free_context(&enc);
    return packets;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kSide;
  frame->height = kSide;
  av_frame_get_buffer(frame, 0);
  for (int i = 0; i <= kFrames; ++i) {
    if (i < kFrames) {
      av_frame_make_writable(frame);
      for (int p = 0; p < 3; ++p)
        std::memset(frame->data[p], 0x40 + 8 * i, frame->linesize[p] * (p ? kSide / 2 : kSide));
      frame->pts = i;
    }
    avcodec_send_frame(enc, i < kFrames ? frame : nullptr);
    while (avcodec_receive_packet(enc, packet) == 0) {
      packets.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  return packets;
}

}  // namespace

int main() {
  const auto packets = encode();
  if (packets.empty()) {
    std::fprintf(stderr, "decoder_race_probe: no H.264 pictures (no libx264 in libavcodec)\n");
    return 2;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!dec) return 2;
  dec->thread_count = 2;
  dec->thread_type = FF_THREAD_FRAME;
  dec->get_buffer2 = ourGetBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
  // As the H.264 session marks its pool: else libavcodec has the sending thread run the callback.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  dec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  g_sender = std::this_thread::get_id();
  if (avcodec_open2(dec, codec, nullptr) < 0) return 2;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The first packet goes to a frame thread, which asks our callback for the picture's buffer.
  av_new_packet(packet, static_cast<int>(packets[0].size()));
  std::memcpy(packet->data, packets[0].data(), packets[0].size());
  avcodec_send_packet(dec, packet);
  av_packet_unref(packet);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_called.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  if (!g_called.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "decoder_race_probe: the frame thread never asked for a buffer\n");
    return 2;
  }
  std::printf("decoder_race_probe: a %d pixel wide picture\n", g_width_seen);
  avcodec_send_packet(dec, nullptr);
  while (avcodec_receive_frame(dec, frame) == 0) av_frame_unref(frame);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  return 0;
}
