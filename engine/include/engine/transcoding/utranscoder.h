// The remux thread of one local HLS job: copies the packets of its input, without decoding, into the
// HLS writer, which cuts them into MPEG-TS segments in the job's circle buffers.
//
// Input: an internal playlist text ("#PLSEXTM3U ...", read through our playlist reader, packets
// placed on the playlist's continuous time line) or one http(s) address. Streams: the video stream
// with the most pixels and the audio stream with the most channels, as the ffmpeg tool picks them;
// H.264 goes through "h264_mp4toannexb" (MPEG-TS carries Annex B). Timestamps are mended as the tool
// does for stream copy: a jump of more than 10 s on an input that may jump moves the following
// packets back in line; a jump of more than 108000 s elsewhere drops the packet's times (and, since
// MPEG-TS needs them, the packet).
//
// After the end of its input the thread closes the last segment once and then only looks for seek
// requests (every 100 ms) until stop(). stop() interrupts a blocked read or a writer waiting for room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/core/uthread.h"

class UTranscoder : public UThread {
 public:
  static constexpr double kDtsDeltaThreshold = 10.0;     // seconds
  static constexpr double kDtsErrorThreshold = 108000.0;  // seconds

  // Any of the four may be null.
  UTranscoder(const char* name, const char* input, const char* output, const char* m3u8Path,
              const char* playlist);
  ~UTranscoder() override;

  void stop() override;
  int handleRun() override;

  // What the thread did (any thread may read these).
  bool opened() const { return mOpened.load(); }          // input and output open
  bool inputEnded() const { return mInputEnded.load(); }  // read to the end (until a seek)
  int lastSegmentsClosed() const { return mLastClosed.load(); }
  int seeksDone() const { return mSeeksDone.load(); }
  bool finished() const { return mFinished.load(); }      // handleRun returned
  int64_t packetsWritten() const { return mPacketsWritten.load(); }

 private:
  struct Run;
  int transcode(Run& run);

  std::string mInput, mOutput, mListPath, mPlaylist;
  std::atomic<int> mRunning{0};
  std::mutex mWakeMutex;
  std::condition_variable mWake;
  std::atomic<bool> mOpened{false}, mInputEnded{false}, mFinished{false};
  std::atomic<int> mLastClosed{0}, mSeeksDone{0};
  std::atomic<int64_t> mPacketsWritten{0};
  int64_t mBytesRead = 0, mPacketsRead = 0, mLastSpeedUs = 0;
};
