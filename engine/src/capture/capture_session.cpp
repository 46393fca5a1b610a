#include "engine/capture/capture_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/udecoder_video_ios.h"
#include "ffmpeg_additions/playlist_reader.h"
#include "platform/log.h"

namespace {

// Largest picture side a capture accepts.
constexpr int kMaxCaptureSide = 16384;
// Quantiser of the still pictures' JPEG encoder.
constexpr int kStillQuantiser = 3;
constexpr int kStillFrameQuality = 10;

// One raw picture of a clip as recorded: the layout it came in, then its NV12 bytes.
struct RawPictureHeader {
  uint32_t magic;
  int32_t width;
  int32_t height;
  int32_t stride;   // bytes per row of both planes
  int32_t rows;     // luma rows; the chroma plane follows at stride x rows
  int32_t colorRange;
  int32_t bytes;
};
constexpr uint32_t kRawPictureMagic = 0x5a4e5631;  // "ZNV1"

std::string errText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates `path` for writing; fails when anything (a file, a link) is already there.
FILE* createExclusive(const std::string& path, const char* mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

std::string extensionOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::string escapeWith(const std::string& value, const char* special) {
  std::string out;
  out.reserve(value.size() * 2);
  for (char c : value) {
    if (std::strchr(special, c) != nullptr || c == ' ' || c == '\t' || c == '\n' || c == '\r') out += '\\';
    out += c;
  }
  return out;
}

struct GraphDeleter {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace

std::string escapeFilterValue(const std::string& value) {
  // First for the filter's own option parser (':' separates options), then for the graph parser
  // (',', ';', '[', ']' separate filters and name pads); quotes and backslashes at both levels.
  return escapeWith(escapeWith(value, "\\':"), "\\'[],;");
}

CaptureSource captureSourceOf(const Quvix& q) {
  CaptureSource s;
  s.videoIndex = q.videoStreamIndex();
  s.audioIndex = q.audioStreamIndex();
  ffmpeg_additions::PlaylistReader* reader = q.reader();
  if (AVStream* st = reader ? reader->stream(s.videoIndex) : nullptr) {
    s.width = st->codecpar->width;
    s.height = st->codecpar->height;
    s.timeBaseNum = st->time_base.num;
    s.timeBaseDen = st->time_base.den;
    AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
    s.sarNum = sar.num;
    s.sarDen = sar.den > 0 ? sar.den : 1;
    s.frameRate = q.frameRate() > 0 ? q.frameRate() : 25;
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) s.frameRate = av_q2d(st->r_frame_rate);
    s.videoBitRate = st->codecpar->bit_rate;
    s.videoCodecId = st->codecpar->codec_id;
    s.fullRangeFrames = dynamic_cast<const UDecoderVideoIOS*>(q.videoDecoder()) != nullptr;
  } else {
    s.videoIndex = -1;
  }
  if (AVStream* st = reader ? reader->stream(s.audioIndex) : nullptr) {
    s.sampleRate = q.sampleRate() > 0 ? q.sampleRate() : st->codecpar->sample_rate;
    s.audioCodecId = st->codecpar->codec_id;
    s.audioBitRate = st->codecpar->bit_rate;
  } else {
    s.audioIndex = -1;
  }
  return s;
}

// ---- the capture's state ----------------------------------------------------------------------

struct CaptureSession::Impl {
  SourceFn sourceFn;
  CaptureSource src;

  // The capture lock: held from setup to collect, one capture at a time. Not a std::mutex: a
  // capture that is never collected must not leave a locked mutex to destroy.
  std::mutex lockMutex;
  std::condition_variable lockCv;
  bool lockHeld = false;
  bool shutDown = false;  // under lockMutex: no capture starts any more
  bool acquireCaptureLock(int timeoutMs) {
    std::unique_lock<std::mutex> l(lockMutex);
    if (!lockCv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !lockHeld || shutDown; }))
      return false;
    if (shutDown) return false;
    lockHeld = true;
    return true;
  }
  void releaseCaptureLock() {
    std::lock_guard<std::mutex> l(lockMutex);
    lockHeld = false;
    lockCv.notify_all();
  }

  std::mutex m;  // guards the flags below
  std::condition_variable cv;
  bool active = false;     // set up and not finished
  bool done = false;       // finished or abandoned: further data is ignored
  bool busy = false;       // a thread works on the FFmpeg state below
  bool cancelled = false;  // the collector gave up: never committed
  int result = -1;
  bool woken = false;  // the pipeline stops: the running capture's collector waits no more
  bool closed = false;  // shut down for good: no capture is set up any more
  uint64_t number = 0;  // of the capture set up last

  // Parameters of the running capture.
  std::string outPath;
  std::string logoPath;
  bool hasLogoPath = false;
  int width = 0, height = 0, format = -1;
  int logoW = 0, logoH = 0, logoX = 0, logoY = 0;
  std::string workDir;
  std::string tempOut;
  bool keyFrameSeen = false;

  // FFmpeg state (touched only by the thread that set `busy`, or by the caller before the capture
  // thread can see the capture).
  std::unique_ptr<AVFilterGraph, GraphDeleter> graph;
  AVFilterContext* bufferSrc = nullptr;
  AVFilterContext* bufferSink = nullptr;
  int graphW = 0, graphH = 0, graphFmt = -1, graphRange = -1;
  std::string graphDescr;
  int graphSinkFmt = -1;
  AVFormatContext* oc = nullptr;
  bool headerWritten = false;  // the trailer is due before `oc` goes
  std::unique_ptr<AVCodecContext, CodecDeleter> videoEnc;
  std::unique_ptr<AVCodecContext, CodecDeleter> audioEnc;
  int videoOut = -1, audioOut = -1;
  int64_t frameCounter = 0;

  // Raw clip data.
  std::mutex videoFileLock, audioFileLock;
  FILE* videoFile = nullptr;
  FILE* audioFile = nullptr;
  std::string videoPath, audioPath;
  int64_t videoBytes = 0, audioBytes = 0;
  // A write of raw clip data failed (a full disk, a file size limit): the clip would be cut short,
  // so the capture fails instead.
  std::atomic<bool> rawWriteFailed{false};

  std::function<bool()> stopRequested = [] { return false; };

  int initFilters(const std::string& descr, int w, int h, int fmt, int range, int sinkFmt);
  int pushFrame(AVFrame* frame);
  int filterEncodeWrite(AVFrame* frame, bool gifCounter);
  int encodeWrite(AVCodecContext* enc, int streamIndex, AVFrame* frame);
  int openOutput(bool gif, int encW, int encH);
  int shotStill(AVFrame* frame);
  int shotGif(AVFrame* frame);
  int muxFiles();
  int encodeVideo();
  int encodeAudio();
  void finishCapture(int r);
  void closeOutput(bool flush, int* r);
  void removeWork();
  int64_t counterPts(int64_t n, AVRational tb) const;
  // The video stream's time base, or 1/25 when the source gives none that is valid.
  AVRational videoTimeBase() const;
  void closeRawFile(std::mutex& lock, FILE*& file);
};

AVRational CaptureSession::Impl::videoTimeBase() const {
  if (src.timeBaseNum > 0 && src.timeBaseDen > 0) return AVRational{src.timeBaseNum, src.timeBaseDen};
  return AVRational{1, 25};
}

void CaptureSession::Impl::closeRawFile(std::mutex& lock, FILE*& file) {
  std::lock_guard<std::mutex> l(lock);
  // Buffered bytes are written out here: a failure now loses the end of the recording.
  if (file && std::fclose(file) != 0) rawWriteFailed = true;
  file = nullptr;
}

int64_t CaptureSession::Impl::counterPts(int64_t n, AVRational tb) const {
  // n frames of 1 / frame rate seconds each, in `tb`.
  double fps = src.frameRate > 0 ? src.frameRate : 25;
  return static_cast<int64_t>(static_cast<double>(n) / fps / av_q2d(tb) + 0.5);
}

int CaptureSession::Impl::initFilters(const std::string& descr, int w, int h, int fmt, int range, int sinkFmt) {
  graph.reset(avfilter_graph_alloc());
  bufferSrc = bufferSink = nullptr;
  graphW = graphH = 0;
  graphFmt = graphRange = -1;
  if (!graph) return AVERROR(ENOMEM);
  // Captured pictures are few and small: the capture thread filters them itself, no worker threads.
  graph->nb_threads = 1;
  char args[256];
  // The source describes the frames as they come (size, format), not the stream they came from:
  // read-back pictures are RGBA at the drawable's size, decoded frames NV12 with padded rows.
  const AVRational tb = videoTimeBase();
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", w, h, fmt,
                tb.num, tb.den, src.sarNum > 0 ? src.sarNum : 1, src.sarNum > 0 ? src.sarDen : 1);
  int r = avfilter_graph_create_filter(&bufferSrc, avfilter_get_by_name("buffer"), "in", args, nullptr, graph.get());
  if (r < 0) {
    platform::log_error("Cannot create buffer source");
    return r;
  }
  r = avfilter_graph_create_filter(&bufferSink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                   graph.get());
  if (r < 0) {
    platform::log_error("Cannot create buffer sink");
    return r;
  }
  enum AVPixelFormat sinkFormats[] = {static_cast<AVPixelFormat>(sinkFmt), AV_PIX_FMT_NONE};
  r = av_opt_set_int_list(bufferSink, "pix_fmts", sinkFormats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  if (r < 0) {
    platform::log_error("Cannot set output pixel format");
    return r;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return AVERROR(ENOMEM);
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = bufferSrc;
  outputs->pad_idx = 0;
  outputs->next = nullptr;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = bufferSink;
  inputs->pad_idx = 0;
  inputs->next = nullptr;
  r = avfilter_graph_parse_ptr(graph.get(), descr.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (r >= 0) r = avfilter_graph_config(graph.get(), nullptr);
  if (r < 0) {
    platform::log_error("UScreenShoter::initVideoFilters %s: %s", descr.c_str(), errText(r).c_str());
    graph.reset();
    bufferSrc = bufferSink = nullptr;
    return r;
  }
  graphW = w;
  graphH = h;
  graphFmt = fmt;
  graphRange = range;
  graphDescr = descr;
  graphSinkFmt = sinkFmt;
  return 0;
}

int CaptureSession::Impl::pushFrame(AVFrame* frame) {
  // A graph follows the frames: a new size, format or range rebuilds it with the same description.
  if (!graph || frame->width != graphW || frame->height != graphH || frame->format != graphFmt ||
      frame->color_range != graphRange) {
    if (graphDescr.empty()) return AVERROR(EINVAL);
    int r = initFilters(graphDescr, frame->width, frame->height, frame->format, frame->color_range, graphSinkFmt);
    if (r < 0) return r;
  }
  int r = av_buffersrc_add_frame_flags(bufferSrc, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (r < 0) platform::log_error("Error while feeding the filtergraph");
  return r;
}

int CaptureSession::Impl::encodeWrite(AVCodecContext* enc, int streamIndex, AVFrame* frame) {
  int r = avcodec_send_frame(enc, frame);
  if (r < 0 && !(frame == nullptr && r == AVERROR_EOF)) return r;
  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  if (!pkt) return AVERROR(ENOMEM);
  for (;;) {
    r = avcodec_receive_packet(enc, pkt.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    AVStream* st = oc->streams[streamIndex];
    pkt->stream_index = streamIndex;
    // Every picture lasts one frame interval; without it the container would cut the last one.
    if (pkt->duration <= 0 && enc == videoEnc.get()) pkt->duration = std::max<int64_t>(1, counterPts(1, enc->time_base));
    av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
    pkt->pos = -1;
    r = av_interleaved_write_frame(oc, pkt.get());
    if (r < 0) {
      platform::log_error("Error muxing packet");
      return r;
    }
  }
}

int CaptureSession::Impl::filterEncodeWrite(AVFrame* frame, bool gifCounter) {
  int r = pushFrame(frame);
  if (r < 0) return r;
  std::unique_ptr<AVFrame, FrameDeleter> filtered(av_frame_alloc());
  if (!filtered) return AVERROR(ENOMEM);
  for (;;) {
    r = av_buffersink_get_frame(bufferSink, filtered.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    filtered->pict_type = AV_PICTURE_TYPE_NONE;
    filtered->pts = counterPts(gifCounter ? frameCounter : frame->pts, videoEnc->time_base);
    r = encodeWrite(videoEnc.get(), videoOut, filtered.get());
    av_frame_unref(filtered.get());
    if (r < 0) return r;
  }
}

int CaptureSession::Impl::openOutput(bool gif, int encW, int encH) {
  const AVOutputFormat* ofmt = av_guess_format(nullptr, outPath.c_str(), nullptr);
  int r = avformat_alloc_output_context2(&oc, ofmt, nullptr, tempOut.c_str());
  if (r < 0 || !oc) {
    platform::log_error("Could not create output context");
    return r < 0 ? r : AVERROR_UNKNOWN;
  }
  // Output streams for the chosen streams only, in the input's order, each written by its own index.
  struct Want {
    int inputIndex;
    bool video;
  };
  std::vector<Want> wants;
  if (src.videoIndex >= 0) wants.push_back({src.videoIndex, true});
  if (!gif && src.audioIndex >= 0 && audioBytes > 0) wants.push_back({src.audioIndex, false});
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) { return a.inputIndex < b.inputIndex; });
  for (const Want& w : wants) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
      platform::log_error("Failed allocating output stream");
      return AVERROR_UNKNOWN;
    }
    const AVCodec* codec = nullptr;
    if (w.video) {
      if (gif) {
        codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
      } else {
        if (src.videoCodecId == AV_CODEC_ID_H264) codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) codec = avcodec_find_encoder(static_cast<AVCodecID>(src.videoCodecId));
      }
    } else {
      codec = avcodec_find_encoder(static_cast<AVCodecID>(src.audioCodecId));
    }
    if (!codec) {
      platform::log_error("Necessary encoder not found");
      return AVERROR_INVALIDDATA;
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> enc(avcodec_alloc_context3(codec));
    if (!enc) return AVERROR(ENOMEM);
    if (w.video) {
      enc->width = encW;
      enc->height = encH;
      enc->sample_aspect_ratio = AVRational{src.sarNum > 0 ? src.sarNum : 1, src.sarNum > 0 ? src.sarDen : 1};
      enc->time_base = videoTimeBase();
      enc->framerate = av_d2q(src.frameRate > 0 ? src.frameRate : 25, 100000);
      enc->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
      enc->bit_rate = src.videoBitRate;
      enc->me_range = 16;
      enc->max_qdiff = 4;
      enc->qmin = 0;
      enc->qmax = 69;
      enc->qcompress = 1.0f;
    } else {
      // The recorded sound is interleaved 16-bit stereo at the stream's rate, whatever the source
      // layout was; the encoder takes its own first sample format (planar float for AAC).
      enc->sample_rate = src.sampleRate;
      av_channel_layout_uninit(&enc->ch_layout);
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      av_channel_layout_copy(&enc->ch_layout, &stereo);
      enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
      enc->time_base = AVRational{1, src.sampleRate};
      enc->bit_rate = src.audioBitRate > 0 ? src.audioBitRate : 128000;
    }
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(enc.get(), codec, nullptr);
    if (r < 0) {
      platform::log_error("Cannot open video encoder for stream #%u", st->index);
      return r;
    }
    r = avcodec_parameters_from_context(st->codecpar, enc.get());
    if (r < 0) {
      platform::log_error("Failed to copy encoder parameters to output stream #%u", st->index);
      return r;
    }
    st->time_base = enc->time_base;
    if (w.video) {
      videoOut = st->index;
      videoEnc = std::move(enc);
    } else {
      audioOut = st->index;
      audioEnc = std::move(enc);
    }
  }
  if (videoOut < 0) return AVERROR_INVALIDDATA;
  av_dump_format(oc, 0, tempOut.c_str(), 1);
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    // The file was made with exclusive creation in the private directory; the muxer writes into it.
    FILE* f = createExclusive(tempOut, "wb");
    if (!f) {
      platform::log_error("Could not open output file '%s'", tempOut.c_str());
      return AVERROR(errno);
    }
    std::fclose(f);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    r = avio_open2(&oc->pb, tempOut.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) {
      platform::log_error("Could not open output file '%s'", tempOut.c_str());
      return r;
    }
  }
  r = avformat_write_header(oc, nullptr);
  if (r < 0) {
    platform::log_error("Error occurred when opening output file");
    return r;
  }
  headerWritten = true;
  return 0;
}

void CaptureSession::Impl::closeOutput(bool flush, int* r) {
  if (!oc) return;
  if (flush && *r == 0) {
    if (videoEnc && (videoEnc->codec->capabilities & AV_CODEC_CAP_DELAY)) {
      int e = encodeWrite(videoEnc.get(), videoOut, nullptr);
      if (e < 0) {
        platform::log_error("Flushing encoder failed");
        *r = e;
      }
    }
    if (*r == 0 && audioEnc && (audioEnc->codec->capabilities & AV_CODEC_CAP_DELAY)) {
      int e = encodeWrite(audioEnc.get(), audioOut, nullptr);
      if (e < 0) {
        platform::log_error("Flushing encoder failed");
        *r = e;
      }
    }
    // The header was written (the output exists only once it was), so the trailer is due.
    int e = av_write_trailer(oc);
    headerWritten = false;
    if (e < 0 && *r == 0) *r = e;
  }
  if (headerWritten) {
    // An abandoned or failed output: the trailer still ends the muxer, which frees what it holds
    // there (the GIF muxer its last packet). What it writes is discarded with the work files.
    av_write_trailer(oc);
    headerWritten = false;
  }
  videoEnc.reset();
  audioEnc.reset();
  if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) {
    if (avio_closep(&oc->pb) < 0 && *r == 0) *r = -1;
  }
  avformat_free_context(oc);
  oc = nullptr;
  videoOut = audioOut = -1;
}

void CaptureSession::Impl::removeWork() {
  for (const std::string* p : {&tempOut, &videoPath, &audioPath})
    if (!p->empty()) ::unlink(p->c_str());
  if (!workDir.empty()) ::rmdir(workDir.c_str());
  workDir.clear();
  tempOut.clear();
  videoPath.clear();
  audioPath.clear();
}

void CaptureSession::Impl::finishCapture(int r) {
  // Called by the thread that holds `busy`.
  graph.reset();
  bufferSrc = bufferSink = nullptr;
  graphDescr.clear();
  bool multi = format == CAPTURE_GIF || format == CAPTURE_CLIP;
  if (multi) closeOutput(true, &r);
  closeRawFile(videoFileLock, videoFile);
  closeRawFile(audioFileLock, audioFile);
  std::lock_guard<std::mutex> l(m);
  if (r == 0 && cancelled) r = -1;
  if (r == 0) {
    // The finished file takes the output's name in one step; nothing half-written is ever there.
    if (::rename(tempOut.c_str(), outPath.c_str()) != 0) {
      platform::log_error("UScreenShoter::saveFrameToFile open file %s failed, %s", outPath.c_str(),
                          std::strerror(errno));
      r = -1;
    }
  }
  removeWork();
  result = r;
  done = true;
  active = false;
  busy = false;
  cv.notify_all();
}

int CaptureSession::Impl::shotStill(AVFrame* frame) {
  std::string descr;
  char buf[512];
  if (format == CAPTURE_STILL_CROP) {
    // The crop window lies in the middle of the picture scaled to the video's size.
    int vw = src.width > 0 ? src.width : frame->width;
    int vh = src.height > 0 ? src.height : frame->height;
    int cw = std::min(width, vw), ch = std::min(height, vh);
    std::snprintf(buf, sizeof buf, "scale=%d:%d [scale]; [scale]crop=%d:%d:%d:%d", vw, vh, cw, ch, (vw - cw) / 2,
                  (vh - ch) / 2);
    descr = buf;
  } else {
    if (!hasLogoPath || !isRegularFile(logoPath)) {
      platform::log_error("UScreenShoter::shotOneAVDataAsPNG logo %s not exist!",
                          hasLogoPath ? logoPath.c_str() : "NULL");
      return -1;
    }
    platform::log_info("UScreenShoter::shotOneAVDataAsPNG out %s, logo %s", outPath.c_str(), logoPath.c_str());
    std::snprintf(buf, sizeof buf,
                  ":format_opts=protocol_whitelist=file, scale=%d:%d[wm];[in]scale=%d:%d [scale]; "
                  "[scale][wm]overlay=%d:%d[out]",
                  logoW, logoH, width, height, logoX, logoY);
    descr = "movie=filename=" + escapeFilterValue(logoPath) + buf;
  }
  // Full-range 4:2:0 straight from the graph: what the JPEG encoder takes.
  int r = initFilters(descr, frame->width, frame->height, frame->format, frame->color_range, AV_PIX_FMT_YUVJ420P);
  if (r < 0) {
    platform::log_error("UScreenShoter::shotOneAVDataAsPNG failed");
    return r;
  }
  // The logo's picture starts at 0: so does the still, or the overlay would not meet it.
  frame->pts = 0;
  r = av_buffersrc_add_frame_flags(bufferSrc, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (r < 0) {
    platform::log_error("Error while feeding the filtergraph");
    return r;
  }
  std::unique_ptr<AVFrame, FrameDeleter> filtered(av_frame_alloc());
  if (!filtered) return AVERROR(ENOMEM);
  r = av_buffersink_get_frame(bufferSink, filtered.get());
  if (r < 0) {
    platform::log_error("Error while pulling filt_frame the filtergraph");
    return r;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) {
    platform::log_error("Error can not find encoder CODEC_ID_MJPEG");
    return -1;
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> enc(avcodec_alloc_context3(codec));
  if (!enc) return AVERROR(ENOMEM);
  enc->bit_rate = src.videoBitRate;
  enc->time_base = videoTimeBase();
  enc->width = filtered->width;
  enc->height = filtered->height;
  enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
  enc->qmin = enc->qmax = kStillQuantiser;
  enc->mb_lmin = enc->mb_lmax = kStillQuantiser * FF_QP2LAMBDA;
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = kStillQuantiser * FF_QP2LAMBDA;
  r = avcodec_open2(enc.get(), codec, nullptr);
  if (r < 0) return r;
  filtered->quality = kStillFrameQuality;
  filtered->pts = 0;
  filtered->pict_type = AV_PICTURE_TYPE_NONE;
  r = avcodec_send_frame(enc.get(), filtered.get());
  if (r < 0) return r;
  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  if (!pkt) return AVERROR(ENOMEM);
  r = avcodec_receive_packet(enc.get(), pkt.get());
  if (r < 0 || pkt->size <= 0) return -1;  // nothing encoded: nothing written
  FILE* f = createExclusive(tempOut, "wb");
  if (!f) {
    platform::log_error("UScreenShoter::saveFrameToFile open file %s failed, %s", tempOut.c_str(),
                        std::strerror(errno));
    return -1;
  }
  bool ok = std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) == static_cast<size_t>(pkt->size);
  ok = (std::fclose(f) == 0) && ok;
  return ok ? 0 : -1;
}

int CaptureSession::Impl::shotGif(AVFrame* frame) {
  frame->pts = frameCounter;
  if (frameCounter % 2 == 1) {  // every second frame is enough for an animated picture
    ++frameCounter;
    return 0;
  }
  int r = filterEncodeWrite(frame, true);
  if (r < 0) {
    platform::log_error("UScreenShoter::shotOneAVDataAsGif filterEncodeWriteFrame error!");
    return r;
  }
  ++frameCounter;
  return 0;
}

int CaptureSession::Impl::encodeVideo() {
  std::FILE* f = std::fopen(videoPath.c_str(), "rb");
  if (!f) return -1;
  std::vector<uint8_t> buf;
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  int r = 0;
  int64_t n = 0;
  for (;;) {
    if (stopRequested()) {
      r = -1;
      break;
    }
    RawPictureHeader h{};
    const size_t got = std::fread(&h, 1, sizeof h, f);
    if (got == 0 && std::feof(f)) break;  // the end of the recording
    if (got != sizeof h) {
      // A record cut short: the recording lost its end (a failed write), not a clip to keep.
      platform::log_error("UScreenShoter::encodeVideo raw picture record cut short");
      r = -1;
      break;
    }
    if (h.magic != kRawPictureMagic || h.width < 1 || h.height < 1 || h.stride < h.width || h.rows < h.height ||
        h.bytes != h.stride * h.rows * 3 / 2) {
      r = AVERROR_INVALIDDATA;
      break;
    }
    buf.resize(static_cast<size_t>(h.bytes));
    if (std::fread(buf.data(), 1, buf.size(), f) != buf.size()) {
      platform::log_info("UScreenShoter::encodeVideo Failed to read raw YUV data!");
      r = -1;
      break;
    }
    // The picture in the layout it was recorded in: NV12, both planes `stride` bytes per row.
    av_frame_unref(frame.get());
    frame->format = AV_PIX_FMT_NV12;
    frame->width = h.width;
    frame->height = h.height;
    frame->data[0] = buf.data();
    frame->linesize[0] = h.stride;
    frame->data[1] = buf.data() + static_cast<size_t>(h.stride) * static_cast<size_t>(h.rows);
    frame->linesize[1] = h.stride;
    frame->color_range = h.colorRange == static_cast<int>(FrameColorRange::Full) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    frame->pts = n++;
    r = filterEncodeWrite(frame.get(), false);
    frame->data[0] = frame->data[1] = nullptr;
    if (r < 0) break;
  }
  std::fclose(f);
  if (r == 0 && n == 0) {
    platform::log_error("UScreenShoter::encodeVideo no picture was recorded");
    r = -1;
  }
  return r;
}

int CaptureSession::Impl::encodeAudio() {
  if (!audioEnc) return 0;
  std::FILE* f = std::fopen(audioPath.c_str(), "rb");
  if (!f) return -1;
  AVCodecContext* enc = audioEnc.get();
  const bool variable = (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
  const int frameSize = enc->frame_size > 0 && !variable ? enc->frame_size : 1024;
  const bool smallLast = variable || (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  SwrContext* raw = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  int r = swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &stereo, AV_SAMPLE_FMT_S16,
                              enc->sample_rate, 0, nullptr);
  std::unique_ptr<SwrContext, SwrDeleter> swr(raw);
  if (r < 0 || swr_init(swr.get()) < 0) {
    std::fclose(f);
    return r < 0 ? r : -1;
  }
  std::vector<uint8_t> pcm(static_cast<size_t>(frameSize) * 4);
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  int64_t block = 0;
  r = 0;
  for (;;) {
    if (stopRequested()) {
      r = -1;
      break;
    }
    size_t got = std::fread(pcm.data(), 1, pcm.size(), f);
    if (got % 4 != 0) {
      platform::log_error("UScreenShoter::encodeAudio raw sound cut inside a sample");
      r = -1;
      break;
    }
    int samples = static_cast<int>(got / 4);
    if (samples <= 0) break;
    if (samples < frameSize && !smallLast) {
      std::fill(pcm.begin() + samples * 4, pcm.end(), 0);
      samples = frameSize;
    }
    av_frame_unref(frame.get());
    frame->nb_samples = samples;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    if ((r = av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout)) < 0) break;
    if ((r = av_frame_get_buffer(frame.get(), 0)) < 0) break;
    const uint8_t* in = pcm.data();
    int conv = swr_convert(swr.get(), frame->data, samples, &in, samples);
    if (conv < 0) {
      r = conv;
      break;
    }
    frame->nb_samples = conv;
    frame->pts = static_cast<int64_t>(frameSize) * block++;
    if ((r = encodeWrite(enc, audioOut, frame.get())) < 0) break;
    if (got < pcm.size()) {
      platform::log_info("UScreenShoter::encodeAudio Failed to read raw PCM data!");
      break;
    }
  }
  std::fclose(f);
  return r;
}

int CaptureSession::Impl::muxFiles() {
  // A clip without pictures, or with a recording that lost bytes, is no clip: nothing is made.
  if (rawWriteFailed) {
    platform::log_error("UScreenShoter::prepareForMP4Video the raw recording is incomplete");
    return -1;
  }
  if (videoBytes <= 0) {
    platform::log_error("UScreenShoter::prepareForMP4Video no picture was recorded");
    return -1;
  }
  int r = openOutput(false, width, height);
  platform::log_info("UScreenShoter::prepareForMP4Video openOutputFile ret %d", r);
  if (r < 0) return r;
  char descr[96];
  // The clip is encoded in video range whatever range the decoder delivered.
  std::snprintf(descr, sizeof descr, "scale=%d:%d:out_range=tv", width, height);
  // Built now for the video's own size; a recorded picture of another size or range rebuilds it.
  r = initFilters(descr, src.width > 0 ? src.width : width, src.height > 0 ? src.height : height, AV_PIX_FMT_NV12,
                  src.fullRangeFrames ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG, videoEnc->pix_fmt);
  platform::log_info("UScreenShoter::prepareForMP4Video initVideoFilters ret %d", r);
  if (r < 0) {
    platform::log_error("UScreenShoter::prepareForMP4Video failed");
    return r;
  }
  r = encodeVideo();
  if (r < 0) return r;
  return encodeAudio();
}

// ---- public face ------------------------------------------------------------------------------

CaptureSession::CaptureSession(SourceFn source) : d(std::make_unique<Impl>()) { d->sourceFn = std::move(source); }

CaptureSession::~CaptureSession() {
  std::unique_lock<std::mutex> l(d->m);
  bool own = d->active && !d->busy;
  if (own) {
    d->cancelled = true;
    d->busy = true;
  }
  l.unlock();
  if (own) d->finishCapture(-1);
}

void CaptureSession::setStopCheck(std::function<bool()> stopRequested) {
  d->stopRequested = stopRequested ? std::move(stopRequested) : [] { return false; };
}

std::string CaptureSession::workDir() {
  std::lock_guard<std::mutex> l(d->m);
  return d->workDir;
}

int CaptureSession::setup(const char* outPath, int width, int height, int format, const char* logoPath, int logoWidth,
                          int logoHeight, int logoX, int logoY) {
  if (!d->acquireCaptureLock(kSetupWaitMs)) {
    platform::log_error("UScreenShoter::setup a capture is still running");
    return -1;
  }
  {
    // A capture abandoned by its collector may still be finishing on the capture thread.
    std::unique_lock<std::mutex> l(d->m);
    if (!d->cv.wait_for(l, std::chrono::milliseconds(kSetupWaitMs), [&] { return !d->active; })) {
      l.unlock();
      d->releaseCaptureLock();
      platform::log_error("UScreenShoter::setup a capture is still running");
      return -1;
    }
  }
  auto fail = [&] {
    d->releaseCaptureLock();
    return -1;
  };
  if (!outPath || !*outPath || width < 0 || height < 0 || width > kMaxCaptureSide || height > kMaxCaptureSide ||
      logoWidth < 0 || logoHeight < 0 || logoWidth > kMaxCaptureSide || logoHeight > kMaxCaptureSide)
    return fail();
  d->src = d->sourceFn ? d->sourceFn() : CaptureSource{};
  d->outPath = outPath;
  d->hasLogoPath = logoPath != nullptr;
  d->logoPath = logoPath ? logoPath : "";
  // A size of 0 takes the video's own.
  d->width = width > 0 ? width : d->src.width;
  d->height = height > 0 ? height : d->src.height;
  if (format == CAPTURE_CLIP) {
    d->width = (d->width + 1) & ~1;
    d->height = (d->height + 1) & ~1;
  }
  if (d->width < 1 || d->height < 1) return fail();
  d->format = format;
  d->logoW = logoWidth;
  d->logoH = logoHeight;
  d->logoX = logoX;
  d->logoY = logoY;
  d->frameCounter = 0;
  d->keyFrameSeen = false;
  d->videoBytes = d->audioBytes = 0;
  d->rawWriteFailed = false;
  // The private directory next to the output, so the finished file is renamed into place.
  size_t slash = d->outPath.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : d->outPath.substr(0, slash + 1);
  std::string tmpl = dir + ".capture-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    platform::log_error("UScreenShoter::setup cannot make a work directory next to %s: %s", outPath,
                        std::strerror(errno));
    return fail();
  }
  // The previous result goes first: a failed capture must not leave it behind as its own.
  if (::unlink(d->outPath.c_str()) != 0 && errno != ENOENT) {
    platform::log_error("UScreenShoter::setup cannot replace %s: %s", outPath, std::strerror(errno));
    ::rmdir(name.data());
    return fail();
  }
  {
    std::unique_lock<std::mutex> l(d->m);
    if (d->closed) {  // shut down while this capture was being set up
      l.unlock();
      ::rmdir(name.data());
      return fail();
    }
    d->workDir = name.data();
    d->tempOut = d->workDir + "/capture" + extensionOf(d->outPath);
    ++d->number;
    d->active = true;
    d->woken = false;
    d->done = false;
    d->cancelled = false;
    d->busy = false;
    d->result = 0;
  }
  mFormat = format;
  mWidth = d->width;
  mHeight = d->height;
  return 0;
}

int CaptureSession::prepareFrames() {
  int r = -1;
  {
    std::unique_lock<std::mutex> l(d->m);
    if (!d->active || d->done || d->busy) return -1;
    d->busy = true;  // the capture thread leaves the capture alone while it is prepared
  }
  if (d->format == CAPTURE_CLIP) {
    try {
      d->videoPath = d->workDir + "/video.nv12";
      d->audioPath = d->workDir + "/audio.pcm";
    } catch (const std::bad_alloc&) {
      d->videoPath.clear();
      d->audioPath.clear();
    }
    FILE* v = nullptr;
    if (d->videoPath.empty() || d->audioPath.empty())
      platform::log_error("UScreenShoter::createTmpDataFiles out of memory");
    else
      v = createExclusive(d->videoPath, "ab");
    FILE* a = v ? createExclusive(d->audioPath, "ab") : nullptr;
    if (!v || !a) {
      if (!d->videoPath.empty())
        platform::log_error("UScreenShoter::createTmpDataFiles cannot create the raw data files: %s",
                            std::strerror(errno));
      if (v) std::fclose(v);
    } else {
      std::lock_guard<std::mutex> lv(d->videoFileLock);
      std::lock_guard<std::mutex> la(d->audioFileLock);
      d->videoFile = v;
      d->audioFile = a;
      r = 0;
    }
  } else if (d->format == CAPTURE_GIF) {
    d->frameCounter = 0;
    bool logo = d->hasLogoPath && isRegularFile(d->logoPath);
    // With a logo the picture is scaled 6 pixels larger before the logo goes over it.
    int w = logo ? d->width + 6 : d->width;
    int h = logo ? d->height + 6 : d->height;
    r = d->openOutput(true, w, h);
    platform::log_info("UScreenShoter::prepareForGif openOutputFileForGif ret %d", r);
    if (r < 0) platform::log_error("UScreenShoter::openOutputFileForGif failed");
    if (r == 0) {
      char buf[512];
      if (logo) {
        std::snprintf(buf, sizeof buf,
                      ":format_opts=protocol_whitelist=file, scale=%d:%d[wm];[in]scale=%d:%d [scale]; "
                      "[scale][wm]overlay=%d:%d[out]",
                      d->logoW, d->logoH, w, h, d->logoX, d->logoY);
        d->graphDescr = "movie=filename=" + escapeFilterValue(d->logoPath) + buf;
      } else {
        std::snprintf(buf, sizeof buf, "scale=%d:%d", w, h);
        d->graphDescr = buf;
      }
      // The graph itself is made at the first frame, from that frame's size and format.
      d->graphSinkFmt = AV_PIX_FMT_RGB8;
      platform::log_info("UScreenShoter::prepareForGif initVideoFilters ret=%d, filter_descr=%s", r,
                         d->graphDescr.c_str());
    }
  } else {
    platform::log_error("Illegal OutFmt %d", d->format);
  }
  if (r != 0) {
    d->finishCapture(r);  // clears busy, active
    {
      std::lock_guard<std::mutex> l(d->m);
      d->result = -1;
    }
    d->releaseCaptureLock();
    if (r < -1) platform::log_error("UScreenShoter::prepareFrames failed: %s", errText(r).c_str());
    return -1;
  }
  {
    std::lock_guard<std::mutex> l(d->m);
    d->busy = false;
    d->cv.notify_all();
  }
  return 0;
}

void CaptureSession::writeVideoData(const ULink* frame) {
  if (!frame || !frame->item || frame->size <= 0) return;
  std::lock_guard<std::mutex> l(d->videoFileLock);
  if (!d->videoFile) return;
  RawPictureHeader h{kRawPictureMagic, frame->width, frame->height, frame->stride, frame->rows, frame->colorRange,
                     frame->size};
  if (h.width < 1 || h.height < 1 || h.stride < h.width || h.rows < h.height || h.bytes != h.stride * h.rows * 3 / 2)
    return;  // not an NV12 picture of this layout
  if (std::fwrite(&h, sizeof h, 1, d->videoFile) != 1 ||
      std::fwrite(frame->item, 1, static_cast<size_t>(frame->size), d->videoFile) != static_cast<size_t>(frame->size)) {
    platform::log_error("UScreenShoter::writeVideoData write failed: %s", std::strerror(errno));
    d->rawWriteFailed = true;
    std::fclose(d->videoFile);  // nothing more is recorded: the clip fails
    d->videoFile = nullptr;
    return;
  }
  d->videoBytes += frame->size;
}

void CaptureSession::writeAudioData(const ULink* frame) {
  if (!frame || !frame->item || frame->size <= 0) return;
  std::lock_guard<std::mutex> l(d->audioFileLock);
  if (!d->audioFile) return;
  if (std::fwrite(frame->item, 1, static_cast<size_t>(frame->size), d->audioFile) != static_cast<size_t>(frame->size)) {
    platform::log_error("UScreenShoter::writeAudioData write failed: %s", std::strerror(errno));
    d->rawWriteFailed = true;
    std::fclose(d->audioFile);
    d->audioFile = nullptr;
    return;
  }
  d->audioBytes += frame->size;
}

uint64_t CaptureSession::captureNumber() {
  std::lock_guard<std::mutex> l(d->m);
  return d->number;
}

bool CaptureSession::onRecord(const UAVDataRecord* record) {
  {
    std::lock_guard<std::mutex> l(d->m);
    if (!d->active || d->done || d->busy) return false;  // nothing runs, or it is over: ignored
    // Left over from an earlier capture (a picture handed out as it ended, the end of one given
    // up on): not this capture's.
    if (record && record->capture != 0 && record->capture != d->number) return false;
    d->busy = true;
  }
  bool finished = false;
  int r = 0;
  const int fmt = d->format;
  if (!record || record->kind == -1) {
    if (fmt == CAPTURE_STILL_LOGO || fmt == CAPTURE_STILL_CROP) {
      platform::log_info("UScreenShoter::doScreenShoter ScreenShot PNG failed");
      r = -1;
    } else if (fmt == CAPTURE_CLIP) {
      platform::log_info("UScreenShoter::doScreenShoter muxFiles begin");
      r = d->muxFiles();
      platform::log_info("UScreenShoter::doScreenShoter muxFiles end ret = %d", r);
    }
    finished = true;
  } else if (fmt == CAPTURE_STILL_LOGO || fmt == CAPTURE_STILL_CROP || fmt == CAPTURE_GIF) {
    const char* what = fmt == CAPTURE_GIF ? "shotOneAVDataAsGif" : "shotOneAVDataAsPNG";
    AVFrame* frame = record->kind == 1 ? static_cast<AVFrame*>(record->frame) : nullptr;
    if (record->kind != 1) {
      platform::log_error("UScreenShoter::%s Error not support data type %d ", what, record->kind);
      r = -1;
    } else if (!frame || !frame->data[0]) {
      platform::log_error("UScreenShoter::%s avdata->data is null!", what);
      r = -1;
    } else {
      // Decoded pictures come with padded rows: only the video's own size is the picture.
      if (frame->format == AV_PIX_FMT_NV12 && d->src.width > 0 && d->src.height > 0) {
        frame->width = std::min(frame->width, d->src.width);
        frame->height = std::min(frame->height, d->src.height);
      }
      // Decoded pictures carry no range of their own in the record: the decoder's is theirs.
      if (frame->format == AV_PIX_FMT_NV12 && frame->color_range == AVCOL_RANGE_UNSPECIFIED)
        frame->color_range = d->src.fullRangeFrames ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
      if (fmt == CAPTURE_GIF) {
        r = d->shotGif(frame);
      } else {
        r = d->shotStill(frame);
        platform::log_info("UScreenShoter::shotOneAVDataAsPNG shotOneFrameAsPNG ret %d", r);
      }
    }
    finished = fmt != CAPTURE_GIF || r != 0;
  } else if (fmt == CAPTURE_CLIP) {
    // Clips are encoded from the raw files; packets are not recorded.
    finished = false;
  } else {
    platform::log_error("Illegal OutFmt %d", fmt);
    r = -1;
    finished = true;
  }
  if (finished) {
    d->finishCapture(r);  // clears busy
  } else {
    std::lock_guard<std::mutex> l(d->m);
    d->busy = false;
    d->cv.notify_all();
  }
  return finished;
}

void CaptureSession::wakeUp() {
  // Sticky for the running capture: a collector that comes after the wake-up does not wait.
  std::lock_guard<std::mutex> l(d->m);
  d->woken = true;
  d->cv.notify_all();
}

void CaptureSession::shutDown() {
  {
    std::lock_guard<std::mutex> l(d->lockMutex);
    d->shutDown = true;
    d->lockCv.notify_all();
  }
  std::lock_guard<std::mutex> l(d->m);
  d->closed = true;
  d->woken = true;
  d->cv.notify_all();
}

int CaptureSession::shotFramesEnd(const std::function<int()>& putEnd, int timeoutMs) {
  const int fmt = d->format;
  {
    std::lock_guard<std::mutex> l(d->m);
    if (!d->active && !d->done) return -1;  // nothing was set up
  }
  if (fmt == CAPTURE_CLIP) {
    d->closeRawFile(d->videoFileLock, d->videoFile);
    d->closeRawFile(d->audioFileLock, d->audioFile);
  }
  bool ended = true;
  if ((fmt == CAPTURE_GIF || fmt == CAPTURE_CLIP) && putEnd) ended = putEnd() == 0;
  if (timeoutMs < 0) timeoutMs = (fmt == CAPTURE_GIF || fmt == CAPTURE_CLIP) ? kFramesWaitMs : kOneFrameWaitMs;
  std::unique_lock<std::mutex> l(d->m);
  if (ended) d->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return d->done || d->woken; });
  int result;
  if (d->done) {
    result = d->result;
    if (result < -1) platform::log_error("UScreenShoter::shotFramesEnd failed: %s", errText(result).c_str());
    // Callers test for -1: an encoder's or muxer's own error code is a failure like any other.
    if (result != 0) result = -1;
  } else {
    // Given up: whatever comes later is discarded and never takes the output's name.
    platform::log_error("UScreenShoter::shotFramesEnd the capture did not finish, abandoned");
    d->cancelled = true;
    d->done = true;
    result = -1;
    if (d->active && !d->busy) {
      d->busy = true;
      l.unlock();
      d->finishCapture(-1);
      l.lock();
    }
  }
  d->result = -1;
  l.unlock();
  platform::log_info("UScreenShoter::shotFramesEnd ret %d", result);
  d->releaseCaptureLock();
  return result;
}
