// What the capture thread makes of the pictures and sound it is given: a still picture (with a
// logo laid over it, or scaled and cropped) encoded as JPEG, an animated GIF of every second frame
// shown, or a clip encoded from the raw pictures and sound recorded while it ran.
//
// One capture at a time: `setup` takes the capture lock and the collecting call (`shotFramesEnd`,
// or a failed `prepareFrames`) gives it back, on the same thread. Records arrive on the capture
// thread through `onRecord`; raw clip data on the decoder threads through `writeVideoData` and
// `writeAudioData`. Every capture set up has its own number: a record queued for one capture
// (its pictures, its end) is never taken by another, however far the capture thread lags behind.
//
// Files: everything is written inside a private directory (mkdtemp, next to the output) with
// exclusive creation and renamed onto the output path only when the capture succeeded; the output
// path is removed when a capture starts, so a failed capture never leaves an older file behind as
// its result. A capture that the collector gave up on is discarded, even if it ends later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/uqueue.h"

class Quvix;
struct AVFrame;

// Capture formats.
enum CaptureFormat : int {
  CAPTURE_STILL_LOGO = 0,   // JPEG still with a logo overlay
  CAPTURE_GIF = 2,          // animated GIF of the frames shown
  CAPTURE_CLIP = 3,         // clip in the container named by the output file
  CAPTURE_STILL_CROP = 4,   // JPEG still, scaled and cropped
};

// What a capture needs to know of the pipeline's chosen streams.
struct CaptureSource {
  int videoIndex = -1;      // input stream indices (they order the clip's output streams)
  int audioIndex = -1;
  int width = 0;
  int height = 0;
  int timeBaseNum = 1;      // video stream time base
  int timeBaseDen = 25;
  int sarNum = 0;
  int sarDen = 1;
  double frameRate = 25;
  int64_t videoBitRate = 0;
  int videoCodecId = 0;     // AVCodecID of the input video (the clip's encoder)
  bool fullRangeFrames = false;  // the decoder hands out full-range NV12 (the hardware decoder)
  int sampleRate = 0;       // of the decoded PCM (interleaved signed 16-bit stereo)
  int audioCodecId = 0;
  int64_t audioBitRate = 0;
};

// The description of `q`'s chosen streams (after prepare).
CaptureSource captureSourceOf(const Quvix& q);

// libavfilter quoting: a value escaped for a filter's option string and then for the graph text,
// so that any byte sequence (quotes, ':', ',', ';', '[', ']', backslashes, blanks) stays one value.
std::string escapeFilterValue(const std::string& value);

class CaptureSession {
 public:
  using SourceFn = std::function<CaptureSource()>;
  explicit CaptureSession(SourceFn source);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Longest waits of the calling threads.
  static constexpr int kOneFrameWaitMs = 5000;      // a still whose picture never comes
  static constexpr int kFramesWaitMs = 180000;      // GIF and clip encoding after the end call
  static constexpr int kSetupWaitMs = 10000;        // a capture that was never collected

  int setup(const char* outPath, int width, int height, int format, const char* logoPath, int logoWidth,
            int logoHeight, int logoX, int logoY);
  // 0 or -1.
  int prepareFrames();
  void writeVideoData(const ULink* frame);
  void writeAudioData(const ULink* frame);
  // Capture thread: one record. True when it finished the capture. A record that names another
  // capture than the running one (record->capture, when not 0) is ignored.
  bool onRecord(const UAVDataRecord* record);
  // The number of the capture set up last (0 before the first): what a record queued now is for.
  uint64_t captureNumber();
  // Collects the capture: for GIF and clip the end marker goes out through `putEnd`; then waits
  // for the finish at most `timeoutMs` (a negative value picks the format's own bound). A capture
  // not finished by then, or woken by `wakeUp`, is abandoned with -1.
  // Every failure gives -1, whatever error the encoder or muxer reported.
  int shotFramesEnd(const std::function<int()>& putEnd, int timeoutMs = -1);
  void wakeUp();
  // For good (the pipeline stops): the running capture's collector waits no more, a caller
  // waiting in `setup` gives up, and no capture can be set up any more.
  void shutDown();
  // Clip encoding stops early once this answers true (the pipeline stops). Set before captures.
  void setStopCheck(std::function<bool()> stopRequested);

  int format() const { return mFormat; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  // The private directory of the running capture ("" when none).
  std::string workDir();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
  int mFormat = -1;
  int mWidth = 0;
  int mHeight = 0;
};
