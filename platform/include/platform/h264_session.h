// H.264 decompression session in the shape of the platform's hardware decoder: a format
// description made from one SPS and one PPS, a session that decodes length-prefixed samples
// synchronously into NV12 pixel buffers with padded rows, and an output callback per picture.
//
// Contract:
// - decodeFrame() calls the output callback, on the calling thread, for every picture the decoder
//   produced for that sample before it returns (none while B-frames are held back);
//   finishDelayedFrames() delivers the pictures still held at the end of input;
// - the presentation time and duration given with a sample come back unchanged with its picture,
//   together with the sample's frame context;
// - after invalidate() no callback runs and every call fails with kH264SessionInvalid;
// - simulateLoss() makes the session behave as one the system took away (every later decode fails
//   with kH264SessionInvalid until a new session is made);
// - pictures come out in presentation order (emitsInPresentationOrder());
// - the session's own pixel buffers are pooled: a buffer comes back for a later picture once every
//   holder has let it go, so steady decoding allocates nothing; a caller may instead give the
//   buffer each picture is converted into (setImageProvider), so the picture is written once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// Status codes (0 is success).
constexpr int kH264ParameterError = -12902;
constexpr int kH264SessionInvalid = -12903;
constexpr int kH264BadData = -12909;
constexpr int kH264DecoderFailed = -12911;

struct H264FormatDescription {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  int nalLengthSize = 4;
};

// Null with `*status` set when a parameter set is empty or the NAL length size is not 1, 2 or 4.
std::shared_ptr<const H264FormatDescription> createH264FormatDescription(
    const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size, int nal_length_size,
    int* status);

enum class PixelRange { Video, Full };

// One decoded picture, bi-planar 4:2:0 (NV12). Rows are padded: bytesPerRow(0) >= width.
class PixelBuffer {
 public:
  PixelBuffer(int width, int height, PixelRange range);
  // Over memory the caller owns and keeps alive while the buffer is used: `stride` bytes per row,
  // height rows of luma followed by (height + 1) / 2 rows of interleaved chroma.
  PixelBuffer(int width, int height, PixelRange range, uint8_t* memory, int stride);
  int width() const { return width_; }
  int height() const { return height_; }
  PixelRange range() const { return range_; }
  // Plane 0 is luma (height rows), plane 1 interleaved chroma (height / 2 rows, rounded up).
  int bytesPerRowOfPlane(int /*plane*/) const { return stride_; }  // both planes share the stride
  int heightOfPlane(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
  uint8_t* baseAddressOfPlane(int plane);
  // The platform's buffers must be locked around CPU access; ours count the locks to catch misuse.
  int lockBaseAddress();
  int unlockBaseAddress();
  int lockCount() const { return locks_; }

 private:
  int width_, height_, stride_;
  PixelRange range_;
  std::unique_ptr<uint8_t[]> data_;  // not zeroed: every visible byte is written by the decoder
  uint8_t* memory_ = nullptr;         // data_ or the caller's memory
  int locks_ = 0;
};

struct SampleTiming {
  int64_t duration = 0;
  int64_t presentationTime = 0;
  int64_t decodeTime = 0;
  bool decodeTimeValid = false;
};

class DecompressionSession {
 public:
  using OutputCallback =
      std::function<void(void* frame_context, int status, std::shared_ptr<PixelBuffer> image,
                         int64_t presentation_time, int64_t duration)>;

  // Gives the buffer a picture of this size is converted into; null lets the session use one of
  // its own. Called on the thread of decodeFrame() or finishDelayedFrames(), right before the
  // output callback of that picture.
  using ImageProvider = std::function<std::shared_ptr<PixelBuffer>(int width, int height, PixelRange range)>;
  // Asked with each decoded picture's presentation time before it is converted: true drops it,
  // and the output callback gets no image for it (status 0), as for a frame the decoder dropped.
  using DropFilter = std::function<bool(int64_t presentation_time)>;

  // Null with `*status` set when the description cannot be decoded. `threads` decoder threads
  // (0: the session's choice, frame threads by the usable cores; one thread in a build under the
  // thread checker, which cannot follow FFmpeg's frame threads as they hand pictures over through
  // atomics in an uninstrumented library). A session given another's `buffers()` (one on the same
  // stream) shares its picture buffers, which that one has touched already: at 4K, 12 MB a picture
  // that a new session would otherwise fault in page by page. Either session may end first.
  struct Buffers;
  static std::unique_ptr<DecompressionSession> create(
      std::shared_ptr<const H264FormatDescription> description, PixelRange range,
      OutputCallback callback, int* status, int threads = 0,
      std::shared_ptr<const Buffers> buffers = nullptr);
  std::shared_ptr<const Buffers> buffers() const;
  ~DecompressionSession();
  // The decoder threads a session made with `threads` 0 takes.
  static int defaultThreadCount();
  // What a session's decoder threads are asked for under (threads_refused): a session whose
  // threads are refused is not made.
  static constexpr const char* kThreadsName = "h264 decoder";
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  // One sample: NAL units each preceded by a big-endian length of the description's size.
  int decodeFrame(const uint8_t* data, size_t size, const SampleTiming& timing, void* frame_context);
  int finishDelayedFrames();
  void invalidate();
  void simulateLoss();
  void setImageProvider(ImageProvider provider);
  // Late pictures: samples no other picture refers to are passed over (no output for them) until
  // this is turned off again; the reference pictures still decode, so the pictures stay whole.
  void setSkipNonReference(bool skip);
  void setDropFilter(DropFilter filter);
  // libavcodec hands pictures out in presentation order, so callers need not reorder them.
  static constexpr bool emitsInPresentationOrder() { return true; }
  // Pixel buffers the session made so far (its pool's size); pictures written into provided
  // buffers are not counted.
  int pixelBuffersMade() const;

  struct Impl;

 private:
  explicit DecompressionSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
