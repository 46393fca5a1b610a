// The in-process peer of the first-picture benchmarks: libavformat opens the same address,
// libavcodec decodes the first video picture and swscale makes it the RGBA pixels of a 640 x 360
// view (bilinear), in this process, so that neither side pays a process start and both end with a
// picture of the view, as ours does when it presents. The decoder's "threads" option is "auto"
// (thread count 0: one per core), as the ffmpeg tool sets it for its decoders; libavcodec's own
// default is a single thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace benchpeer {

// Milliseconds from opening `url` to the first video picture in the view's pixels; -1 on failure.
// With `heldSeconds`, the picture is ready only once that much video has been read (or the input
// ended), for a player that holds its start until its buffer has that much.
inline double firstPictureMs(const std::string& url, int viewWidth = 640, int viewHeight = 360,
                             double heldSeconds = 0) {
  const auto t0 = std::chrono::steady_clock::now();
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return -1;
  double ms = -1;
  AVCodecContext* codec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const AVCodec* decoder = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "threads", "auto", 0);
  const int stream = avformat_find_stream_info(fmt, nullptr) >= 0
                         ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0)
                         : -1;
  if (stream >= 0 && decoder && (codec = avcodec_alloc_context3(decoder)) != nullptr &&
      avcodec_parameters_to_context(codec, fmt->streams[stream]->codecpar) >= 0 &&
      avcodec_open2(codec, decoder, &options) >= 0) {
    bool got = false;
    double first = -1, span = 0;  // seconds of video demultiplexed
    while (!(got && span >= heldSeconds) && av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream) {
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
          const double t = static_cast<double>(ts) * av_q2d(fmt->streams[stream]->time_base);
          if (first < 0) first = t;
          span = std::max(span, t - first);
        }
        if (!got && avcodec_send_packet(codec, pkt) >= 0) got = avcodec_receive_frame(codec, frame) == 0;
      }
      av_packet_unref(pkt);
    }
    if (!got && avcodec_send_packet(codec, nullptr) >= 0) got = avcodec_receive_frame(codec, frame) == 0;
    SwsContext* scale = got ? sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                             viewWidth, viewHeight, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                             nullptr)
                            : nullptr;
    if (scale) {
      std::vector<uint8_t> view(static_cast<size_t>(viewWidth) * static_cast<size_t>(viewHeight) * 4);
      uint8_t* planes[] = {view.data()};
      const int strides[] = {viewWidth * 4};
      if (sws_scale(scale, frame->data, frame->linesize, 0, frame->height, planes, strides) == viewHeight)
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      sws_freeContext(scale);
    }
  }
  av_dict_free(&options);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&codec);
  avformat_close_input(&fmt);
  return ms;
}

}  // namespace benchpeer
