#include "platform/h264_session.h"
#include "platform/log.h"
#include "platform/picture_memory.h"
#include "platform/thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct CodecCtxDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

constexpr int kRowAlign = 64;
// Pictures of the session's own pool kept for reuse; more in use at once are made and let go.
constexpr size_t kPooledBuffers = 8;
// Frame threads decode several pictures at once; each holds a picture more back, so few suffice.
constexpr unsigned kMaxFrameThreads = 4;

// avcC record carrying one SPS and one PPS, so libavcodec reads length-prefixed samples.
std::vector<uint8_t> make_avcc(const H264FormatDescription& d) {
  std::vector<uint8_t> v;
  v.push_back(1);
  v.push_back(d.sps.size() > 1 ? d.sps[1] : 0);
  v.push_back(d.sps.size() > 2 ? d.sps[2] : 0);
  v.push_back(d.sps.size() > 3 ? d.sps[3] : 0);
  v.push_back(static_cast<uint8_t>(0xFC | (d.nalLengthSize - 1)));
  v.push_back(0xE1);
  v.push_back(static_cast<uint8_t>(d.sps.size() >> 8));
  v.push_back(static_cast<uint8_t>(d.sps.size()));
  v.insert(v.end(), d.sps.begin(), d.sps.end());
  v.push_back(1);
  v.push_back(static_cast<uint8_t>(d.pps.size() >> 8));
  v.push_back(static_cast<uint8_t>(d.pps.size()));
  v.insert(v.end(), d.pps.begin(), d.pps.end());
  return v;
}

// A range change is the affine map v * k + b (the half for rounding included in b), clamped to
// 0..255 and cut to a whole number: the same as the tables, which are built in double precision.
// The vector form is used only where it gives every table entry exactly.
struct RangeMap {
  float k = 1, b = 0;
};

#if defined(__SSE2__)
inline __m128i mapSixteen(__m128i v, __m128 k, __m128 b) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  // Cut toward zero; results below 0 and above 255 saturate in the packs.
  const __m128i i0 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z)), k), b));
  const __m128i i1 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z)), k), b));
  const __m128i i2 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z)), k), b));
  const __m128i i3 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z)), k), b));
  return _mm_packus_epi16(_mm_packs_epi32(i0, i1), _mm_packs_epi32(i2, i3));
}
#endif

// One row through the range map; returns how many leading bytes it did (a multiple of 16, or 0
// without vector instructions). The caller does the rest through the table.
int mapRow(const uint8_t* src, uint8_t* dst, int n, RangeMap m) {
  int x = 0;
#if defined(__SSE2__)
  const __m128 k = _mm_set1_ps(m.k), b = _mm_set1_ps(m.b);
  for (; x + 16 <= n; x += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                     mapSixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)), k, b));
#else
  (void)src, (void)dst, (void)n, (void)m;
#endif
  return x;
}

// Two chroma rows through the range map, interleaved; same return as mapRow.
int mapInterleave(const uint8_t* u, const uint8_t* v, uint8_t* dst, int n, RangeMap m) {
  int x = 0;
#if defined(__SSE2__)
  const __m128 k = _mm_set1_ps(m.k), b = _mm_set1_ps(m.b);
  for (; x + 16 <= n; x += 16) {
    const __m128i mu = mapSixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x)), k, b);
    const __m128i mv = mapSixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), k, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_unpacklo_epi8(mu, mv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), _mm_unpackhi_epi8(mu, mv));
  }
#else
  (void)u, (void)v, (void)dst, (void)n, (void)m;
#endif
  return x;
}

// Decoder threads when the owner leaves the choice to the session: no more than the cores this
// process may run on (its affinity), which may be fewer than the machine has: more frame threads
// than cores only delay the first picture, each one holding a picture back.
int defaultThreads() {
#if defined(__SANITIZE_THREAD__)
  // FFmpeg's frame threads hand pictures and tables over through atomics of an uninstrumented
  // library: the thread checker sees their frees and writes unordered. One thread keeps its
  // reports about our own code.
  constexpr bool kUnderThreadChecker = true;
#else
  constexpr bool kUnderThreadChecker = false;
#endif
  if (kUnderThreadChecker) return 1;
  return static_cast<int>(std::clamp(static_cast<unsigned>(usable_cores()), 1u, kMaxFrameThreads));
}

// True when the map gives every entry of the table.
bool mapMatchesTable(RangeMap m, const uint8_t* table) {
  uint8_t all[256], mapped[256];
  for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
  if (mapRow(all, mapped, 256, m) != 256) return false;
  return std::memcmp(mapped, table, sizeof mapped) == 0;
}

}  // namespace

PixelBuffer::PixelBuffer(int width, int height, PixelRange range)
    : width_(width),
      height_(height),
      stride_((width + kRowAlign - 1) / kRowAlign * kRowAlign),
      range_(range),
      data_(new uint8_t[static_cast<size_t>(stride_) * static_cast<size_t>(height + (height + 1) / 2)]),
      memory_(data_.get()) {}

PixelBuffer::PixelBuffer(int width, int height, PixelRange range, uint8_t* memory, int stride)
    : width_(width), height_(height), stride_(stride), range_(range), memory_(memory) {}

uint8_t* PixelBuffer::baseAddressOfPlane(int plane) {
  return memory_ + (plane == 0 ? 0 : static_cast<size_t>(stride_) * static_cast<size_t>(height_));
}

int PixelBuffer::lockBaseAddress() {
  ++locks_;
  return 0;
}

int PixelBuffer::unlockBaseAddress() {
  if (locks_ == 0) return kH264ParameterError;
  --locks_;
  return 0;
}

std::shared_ptr<const H264FormatDescription> createH264FormatDescription(
    const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size, int nal_length_size,
    int* status) {
  int dummy;
  if (!status) status = &dummy;
  if (!sps || !pps || sps_size < 4 || pps_size < 1 || sps_size > 0xFFFF || pps_size > 0xFFFF ||
      (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) || (sps[0] & 0x1F) != 7 ||
      (pps[0] & 0x1F) != 8) {
    *status = kH264ParameterError;
    return nullptr;
  }
  auto d = std::make_shared<H264FormatDescription>();
  d->sps.assign(sps, sps + sps_size);
  d->pps.assign(pps, pps + pps_size);
  d->nalLengthSize = nal_length_size;
  // The parameter sets must at least open a decoder.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, CodecCtxDeleter> ctx(avcodec_alloc_context3(codec));
  std::vector<uint8_t> avcc = make_avcc(*d);
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(avcc.begin(), avcc.end(), ctx->extradata);
  ctx->extradata_size = static_cast<int>(avcc.size());
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    *status = kH264ParameterError;
    return nullptr;
  }
  *status = 0;
  return d;
}

namespace {

// The session's pixel buffers. A buffer handed out comes back here when its last holder lets it
// go, which may be after the session ended: the pool lives as long as its buffers.
struct BufferPool : std::enable_shared_from_this<BufferPool> {
  std::mutex mutex;
  std::vector<std::unique_ptr<PixelBuffer>> free;
  int made = 0;

  // `fresh` tells the caller that the buffer's padding columns are still to be zeroed.
  std::shared_ptr<PixelBuffer> take(int w, int h, PixelRange range, bool* fresh) {
    std::unique_ptr<PixelBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      while (!free.empty() && !buffer) {
        std::unique_ptr<PixelBuffer> b = std::move(free.back());
        free.pop_back();
        if (b->width() == w && b->height() == h && b->range() == range) buffer = std::move(b);
      }
      if (!buffer) ++made;
    }
    *fresh = !buffer;
    if (!buffer) buffer = std::make_unique<PixelBuffer>(w, h, range);
    std::shared_ptr<BufferPool> self = shared_from_this();
    return std::shared_ptr<PixelBuffer>(buffer.release(), [self](PixelBuffer* b) {
      std::unique_ptr<PixelBuffer> owned(b);
      std::lock_guard<std::mutex> lock(self->mutex);
      if (self->free.size() < kPooledBuffers) self->free.push_back(std::move(owned));
    });
  }
};

}  // namespace

// libavcodec's own picture pool zeroes every buffer it makes: for a 4K stream with frame threads
// tens of megabytes before the first picture. The decoder writes every byte of a picture it
// outputs, so the session's pool hands out buffers as they come, in huge pages where the kernel
// has them (a fresh buffer otherwise faults in 3,000 pages at 4K). Called from the decoder's
// threads at once: thread-safe (the pools are made and taken from under the mutex, and a buffer
// given back after its pool was replaced frees itself), and marked so when the session opens.
struct FramePool {
  std::mutex mutex;
  AVBufferPool* pools[3] = {};
  size_t sizes[3] = {};
  ~FramePool() {
    for (AVBufferPool*& p : pools) av_buffer_pool_uninit(&p);
  }

  static int getBuffer(AVCodecContext* c, AVFrame* frame, int flags) {
    auto* self = static_cast<FramePool*>(c->opaque);
    if (!self || (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P))
      return avcodec_default_get_buffer2(c, frame, flags);
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(c, &w, &h, align);
    int linesize[3];
    linesize[0] = (w + 127) / 128 * 128;  // every alignment libavcodec asks for, on both planes
    linesize[1] = linesize[2] = linesize[0] / 2;
    const int chroma_rows = (h + 1) / 2;
    size_t want[3];
    want[0] = static_cast<size_t>(linesize[0]) * static_cast<size_t>(h) + 16 + 64;
    want[1] = want[2] = static_cast<size_t>(linesize[1]) * static_cast<size_t>(chroma_rows) + 16 + 64;
    std::lock_guard<std::mutex> lock(self->mutex);
    for (int i = 0; i < 3; ++i) {
      if (self->pools[i] && self->sizes[i] == want[i]) continue;
      // Buffers still out free themselves once given back.
      av_buffer_pool_uninit(&self->pools[i]);
      self->pools[i] = av_buffer_pool_init(want[i], picture_buffer_alloc);
      self->sizes[i] = want[i];
      if (!self->pools[i]) return AVERROR(ENOMEM);
    }
    for (int i = 0; i < 3; ++i) {
      frame->buf[i] = av_buffer_pool_get(self->pools[i]);
      if (!frame->buf[i]) {
        for (int k = 0; k < i; ++k) av_buffer_unref(&frame->buf[k]);
        return AVERROR(ENOMEM);
      }
      frame->data[i] = frame->buf[i]->data;
      frame->linesize[i] = linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
  }
};

// The session's two pools; a session made after another on the same stream may share them.
struct DecompressionSession::Buffers {
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  std::shared_ptr<FramePool> frame_pool = std::make_shared<FramePool>();  // outlives `codec`
};

struct DecompressionSession::Impl {
  // Its own, or another session's (see create): buffers that session touched already.
  Buffers buffers;
  ImageProvider provider;
  DropFilter drop_filter;
  std::shared_ptr<const H264FormatDescription> description;
  PixelRange range = PixelRange::Full;
  OutputCallback callback;
  std::unique_ptr<AVCodecContext, CodecCtxDeleter> codec;
  std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
  std::unique_ptr<SwsContext, SwsDeleter> sws;
  int sws_w = 0, sws_h = 0, sws_fmt = -1, sws_src_range = -1;
  bool range_lut_needed = false;
  uint8_t luma_lut[256] = {};
  uint8_t chroma_lut[256] = {};
  RangeMap luma_map, chroma_map;
  bool range_vector = false;  // the maps reproduce both tables
  struct SampleInfo {
    void* context;
    int64_t pts;
    int64_t duration;
    bool mayBePassedOver = false;  // sent while pictures nothing refers to were being skipped
  };
  std::map<int64_t, SampleInfo> in_flight;  // by sequence number, carried as reordered_opaque
  int64_t next_seq = 1;
  std::recursive_mutex mutex;  // callbacks may call back into the session (invalidate)
  bool valid = true;

  // Hands out every picture the decoder holds; `delivered` counts them.
  int drain(int* delivered = nullptr) {
    for (;;) {
      int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return kH264DecoderFailed;
      // A frame thread made this picture's buffers (FramePool::getBuffer, under the pool's mutex)
      // and libavcodec handed the picture here through its own atomics, which the thread checker
      // does not see. Taking the mutex once (uncontended: the buffers were made long before) makes
      // that order visible before our reads of the picture.
      { std::lock_guard<std::mutex> made(buffers.frame_pool->mutex); }
      if (delivered) ++*delivered;
      SampleInfo info{nullptr, frame->pts, frame->pkt_duration};
      auto it = in_flight.find(frame->reordered_opaque);
      if (it != in_flight.end()) {
        info = it->second;
        in_flight.erase(it);
      }
      // Samples the decoder dropped never come back; forget their records.
      while (!in_flight.empty() && in_flight.begin()->first < next_seq - 64) {
        // A picture lost without being asked for shows as a hole in the pictures; say which one.
        if (!in_flight.begin()->second.mayBePassedOver)
          log_info("H264 session: no picture came for the sample at %.3f s", in_flight.begin()->second.pts / 1e6);
        in_flight.erase(in_flight.begin());
      }
      if (drop_filter && drop_filter(info.pts)) {
        av_frame_unref(frame.get());
        if (!valid) return kH264SessionInvalid;
        if (callback) callback(info.context, 0, nullptr, info.pts, info.duration);
        continue;
      }
      std::shared_ptr<PixelBuffer> image = convert();
      av_frame_unref(frame.get());
      if (!valid) return kH264SessionInvalid;
      if (callback) callback(info.context, image ? 0 : kH264DecoderFailed, image, info.pts, info.duration);
    }
  }

  void copy420(PixelBuffer& image) {
    const int w = frame->width, h = frame->height;
    uint8_t* dstY = image.baseAddressOfPlane(0);
    const int strideY = image.bytesPerRowOfPlane(0);
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
      uint8_t* dst = dstY + static_cast<ptrdiff_t>(y) * strideY;
      if (range_lut_needed) {
        for (int x = range_vector ? mapRow(src, dst, w, luma_map) : 0; x < w; ++x) dst[x] = luma_lut[src[x]];
      } else {
        std::memcpy(dst, src, static_cast<size_t>(w));
      }
    }
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* dstC = image.baseAddressOfPlane(1);
    const int strideC = image.bytesPerRowOfPlane(1);
    for (int y = 0; y < ch; ++y) {
      const uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
      const uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
      uint8_t* dst = dstC + static_cast<ptrdiff_t>(y) * strideC;
      if (range_lut_needed) {
        for (int x = range_vector ? mapInterleave(u, v, dst, cw, chroma_map) : 0; x < cw; ++x) {
          dst[2 * x] = chroma_lut[u[x]];
          dst[2 * x + 1] = chroma_lut[v[x]];
        }
      } else {
        for (int x = 0; x < cw; ++x) {
          dst[2 * x] = u[x];
          dst[2 * x + 1] = v[x];
        }
      }
    }
  }

  void applyRangeTable(PixelBuffer& image) {
    const int w = frame->width;
    for (int plane = 0; plane < 2; ++plane) {
      const uint8_t* lut = plane == 0 ? luma_lut : chroma_lut;
      for (int y = 0; y < image.heightOfPlane(plane); ++y) {
        uint8_t* row = image.baseAddressOfPlane(plane) + y * image.bytesPerRowOfPlane(plane);
        for (int x = 0; x < w + (plane == 1 ? (w & 1) : 0); ++x) row[x] = lut[row[x]];
      }
    }
  }

  std::shared_ptr<PixelBuffer> convert() {
    int w = frame->width, h = frame->height;
    int fmt = frame->format;
    bool src_full = frame->color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P;
    if (!sws || w != sws_w || h != sws_h || fmt != sws_fmt || int(src_full) != sws_src_range) {
      AVPixelFormat src_fmt = fmt == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P
                                                         : static_cast<AVPixelFormat>(fmt);
      sws.reset(sws_getContext(w, h, src_fmt, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                               nullptr));
      if (!sws) return nullptr;
      // swscale's unscaled 4:2:0 -> NV12 path ignores range settings: the range moves by table.
      bool want_full = range == PixelRange::Full;
      range_lut_needed = src_full != want_full;
      for (int v = 0; v < 256; ++v) {
        double y, c;
        if (want_full) {
          y = (v - 16) * 255.0 / 219.0;
          c = (v - 128) * 255.0 / 224.0 + 128;
        } else {
          y = v * 219.0 / 255.0 + 16;
          c = (v - 128) * 224.0 / 255.0 + 128;
        }
        luma_lut[v] = static_cast<uint8_t>(std::clamp(y + 0.5, 0.0, 255.0));
        chroma_lut[v] = static_cast<uint8_t>(std::clamp(c + 0.5, 0.0, 255.0));
      }
      if (want_full) {
        luma_map = {static_cast<float>(255.0 / 219.0), static_cast<float>(-16 * 255.0 / 219.0 + 0.5)};
        chroma_map = {static_cast<float>(255.0 / 224.0), static_cast<float>(-128 * 255.0 / 224.0 + 128.5)};
      } else {
        luma_map = {static_cast<float>(219.0 / 255.0), 16.5f};
        chroma_map = {static_cast<float>(224.0 / 255.0), static_cast<float>(-128 * 224.0 / 255.0 + 128.5)};
      }
      range_vector = mapMatchesTable(luma_map, luma_lut) && mapMatchesTable(chroma_map, chroma_lut);
      sws_w = w;
      sws_h = h;
      sws_fmt = fmt;
      sws_src_range = src_full;
    }
    std::shared_ptr<PixelBuffer> image;
    bool pad_needed = true;
    if (provider) image = provider(w, h, range);
    if (image && (image->width() != w || image->height() != h ||
                  image->bytesPerRowOfPlane(0) < (w + 1) / 2 * 2)) {
      image.reset();
    }
    if (!image) image = buffers.pool->take(w, h, range, &pad_needed);
    const bool planar420 = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
    if (planar420 && range_lut_needed) {
      // The common case in one pass per plane: rows copied (through the range table when the
      // range changes) and the chroma planes interleaved. The padding columns are never written,
      // so a pooled buffer's padding stays as it was zeroed.
      copy420(*image);
    } else {
      // swscale's unscaled path copies the rows and interleaves the chroma with vector code; it may
      // copy whole rows with their padding, which is zeroed again below.
      pad_needed = true;
      uint8_t* dst[4] = {image->baseAddressOfPlane(0), image->baseAddressOfPlane(1), nullptr, nullptr};
      int dst_stride[4] = {image->bytesPerRowOfPlane(0), image->bytesPerRowOfPlane(1), 0, 0};
      sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dst_stride);
      if (range_lut_needed) applyRangeTable(*image);
    }
    // Padding columns are zeroed so that whole rows copied out of the buffer are deterministic.
    for (int plane = 0; plane < 2 && pad_needed; ++plane) {
      const int used = plane == 0 ? w : (w + 1) / 2 * 2;
      const int pad = image->bytesPerRowOfPlane(plane) - used;
      if (pad <= 0) continue;
      for (int y = 0; y < image->heightOfPlane(plane); ++y)
        std::memset(image->baseAddressOfPlane(plane) + y * image->bytesPerRowOfPlane(plane) + used, 0,
                    static_cast<size_t>(pad));
    }
    return image;
  }
};

std::unique_ptr<DecompressionSession> DecompressionSession::create(
    std::shared_ptr<const H264FormatDescription> description, PixelRange range,
    OutputCallback callback, int* status, int threads, std::shared_ptr<const Buffers> buffers) {
  int dummy;
  if (!status) status = &dummy;
  if (!description || !callback) {
    *status = kH264ParameterError;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->description = description;
  impl->range = range;
  impl->callback = std::move(callback);
  if (buffers) impl->buffers = *buffers;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl->codec.reset(avcodec_alloc_context3(codec));
  std::vector<uint8_t> avcc = make_avcc(*description);
  impl->codec->extradata =
      static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(avcc.begin(), avcc.end(), impl->codec->extradata);
  impl->codec->extradata_size = static_cast<int>(avcc.size());
  // Frame threads where the stream allows (a single-slice picture decodes on one core with slice
  // threads alone); each holds one picture more back, which finishDelayedFrames() gives out.
  impl->codec->opaque = impl->buffers.frame_pool.get();
  impl->codec->get_buffer2 = FramePool::getBuffer;
  impl->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  impl->codec->thread_count = threads > 0 ? threads : defaultThreads();
#if FF_API_THREAD_SAFE_CALLBACKS
  // Unmarked, libavcodec has each frame thread ask the thread that sends packets for its buffers
  // and wait until that thread sends the next one: the frame threads then stall behind the sender
  // (a 4K start fell hundreds of milliseconds behind the sound).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  impl->codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  // The library makes its threads as it opens, and fails the open when the system refuses one.
  const int threadCount = impl->codec->thread_count;
  if ((threadCount > 1 && threads_refused(kThreadsName, threadCount)) ||
      avcodec_open2(impl->codec.get(), codec, nullptr) < 0) {
    *status = kH264DecoderFailed;
    return nullptr;
  }
  *status = 0;
  return std::unique_ptr<DecompressionSession>(new DecompressionSession(std::move(impl)));
}

DecompressionSession::DecompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
int DecompressionSession::defaultThreadCount() { return defaultThreads(); }
DecompressionSession::~DecompressionSession() { invalidate(); }

std::shared_ptr<const DecompressionSession::Buffers> DecompressionSession::buffers() const {
  return std::make_shared<const Buffers>(impl_->buffers);
}

int DecompressionSession::decodeFrame(const uint8_t* data, size_t size, const SampleTiming& timing,
                                      void* frame_context) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  if (!impl_->valid) return kH264SessionInvalid;
  if (!data || size == 0 || size > INT32_MAX) return kH264BadData;
  // A sample whose NAL lengths overrun it is refused here: with frame threads the decoder would
  // report it only with a later picture.
  const size_t n = static_cast<size_t>(impl_->description->nalLengthSize);
  for (size_t pos = 0; pos < size;) {
    if (size - pos < n) return kH264BadData;
    size_t len = 0;
    for (size_t k = 0; k < n; ++k) len = (len << 8) | data[pos + k];
    pos += n;
    if (len > size - pos) return kH264BadData;
    pos += len;
  }
  AVPacket* pkt = impl_->packet.get();
  if (av_new_packet(pkt, static_cast<int>(size)) < 0) return kH264DecoderFailed;
  std::copy(data, data + size, pkt->data);
  pkt->pts = timing.presentationTime;
  pkt->dts = timing.decodeTimeValid ? timing.decodeTime : AV_NOPTS_VALUE;
  pkt->duration = timing.duration;
  int64_t seq = impl_->next_seq++;
  impl_->in_flight[seq] = Impl::SampleInfo{frame_context, timing.presentationTime, timing.duration,
                                           impl_->codec->skip_frame >= AVDISCARD_NONREF};
  impl_->codec->reordered_opaque = seq;
  int r = avcodec_send_packet(impl_->codec.get(), pkt);
  if (r == AVERROR(EAGAIN)) {
    // The decoder takes no input until its pictures are taken: hand them out, then send the same
    // sample again. The sample waits in a packet of its own, since a callback may decode another
    // sample meanwhile. A decoder that neither takes input nor gives a picture is broken.
    std::unique_ptr<AVPacket, PacketDeleter> held(av_packet_alloc());
    if (!held) {
      av_packet_unref(pkt);
      impl_->in_flight.erase(seq);
      return kH264DecoderFailed;
    }
    av_packet_move_ref(held.get(), pkt);
    while (r == AVERROR(EAGAIN)) {
      int delivered = 0;
      int d = impl_->drain(&delivered);
      if (d != 0 || delivered == 0) {
        impl_->in_flight.erase(seq);
        return d != 0 ? d : kH264DecoderFailed;
      }
      impl_->codec->reordered_opaque = seq;
      r = avcodec_send_packet(impl_->codec.get(), held.get());
    }
  }
  av_packet_unref(pkt);
  if (r < 0) {
    impl_->in_flight.erase(seq);
    int d = impl_->drain();
    return d != 0 ? d : kH264BadData;
  }
  return impl_->drain();
}

int DecompressionSession::finishDelayedFrames() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  if (!impl_->valid) return kH264SessionInvalid;
  avcodec_send_packet(impl_->codec.get(), nullptr);
  int r = impl_->drain();
  // Ready for more input after the flush.
  avcodec_flush_buffers(impl_->codec.get());
  impl_->in_flight.clear();
  return r;
}

void DecompressionSession::invalidate() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->valid = false;
  impl_->callback = nullptr;
}

void DecompressionSession::setSkipNonReference(bool skip) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  // Frame threads take the setting over with the next sample.
  impl_->codec->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

void DecompressionSession::setDropFilter(DropFilter filter) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->drop_filter = std::move(filter);
}

void DecompressionSession::setImageProvider(ImageProvider provider) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->provider = std::move(provider);
}

int DecompressionSession::pixelBuffersMade() const {
  std::lock_guard<std::mutex> lock(impl_->buffers.pool->mutex);
  return impl_->buffers.pool->made;
}

void DecompressionSession::simulateLoss() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->valid = false;
}

}  // namespace platform
