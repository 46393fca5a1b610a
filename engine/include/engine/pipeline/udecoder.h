// The pipeline's decoder threads: packets from the parser's queues become frames in a bounded
// pool (4 PCM frames, 8 NV12 pictures) that the audio and render threads take through the pipeline.
//
// FFmpeg's send/receive decoding: one packet may give several frames or none, so each frame waits
// for its own slot (never dropped) and the last frames are drained at the end of the data.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/ulock.h"
#include "engine/core/uqueue.h"
#include "engine/core/uthread.h"
#include "engine/core/video_frame_info.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;
class Quvix;

class UDecoder : public UThread {
 public:
  UDecoder(const char* name, Quvix* player);
  ~UDecoder() override;

  void stop() override { join(); }
  int handleRun() override { return decode(); }

  virtual int init() = 0;
  virtual ULink* peekFrame() = 0;
  // The time of the next frame, copied while the queue is locked; false when there is none.
  virtual bool peekFrameTime(double* time) = 0;
  // Frames decoded and queued, not yet taken.
  virtual int framesReady() = 0;
  virtual ULink* getFrame(VideoFrameInfo* info, bool block) = 0;
  virtual void putFrame(ULink* link) = 0;
  virtual void requestSeek(int64_t ms) = 0;
  virtual void flush() = 0;
  virtual void requestSkip(int64_t ms) = 0;
  virtual void release() = 0;
  virtual void onReseek(int ms) = 0;
  virtual int decode() = 0;

  AVCodecContext* codec() const { return mCodec; }

 protected:
  // The render thread's description of a picture node: its size, layout, format and range.
  static void describePicture(const ULink& link, VideoFrameInfo* info);

  Quvix* mPlayer;
  AVCodecContext* mCodec = nullptr;
  // The render and audio threads inside getFrame, peekFrame and putFrame: release waits for them
  // (after closing the queues they may wait on) before it frees the queues.
  UUseGate mUsers;
};

// What the FFmpeg decoders share: the frame pool and queue, seek and skip requests, and the loop.
class UFrameDecoder : public UDecoder {
 public:
  UFrameDecoder(const char* name, Quvix* player, bool video, int slots, int dataType);

  ULink* peekFrame() override;
  bool peekFrameTime(double* time) override;
  int framesReady() override;
  ULink* getFrame(VideoFrameInfo* info, bool block) override;
  void putFrame(ULink* link) override;
  void requestSeek(int64_t ms) override;
  void flush() override;
  void requestSkip(int64_t ms) override;
  void release() override;
  void onReseek(int) override {}
  int decode() override;

  // Frames handed out since start (tests and benchmarks).
  int64_t framesOut() const { return mFramesOut.load(); }

 protected:
  // Turns one decoded frame into a queued slot; false when the frame was abandoned (stop, seek).
  virtual bool processFrame(AVFrame* frame, ULink* packetLink) = 0;
  // A decode error of one packet.
  virtual void onDecodeError(int err, ULink* packetLink);
  virtual void onBadStatus() {}
  int createQueues();
  // Waits for a free slot; null when the wait was abandoned (stop or a seek request).
  ULink* takeSlot();
  // Frame time in milliseconds on the playlist time line (-1 when unknown).
  double frameTimeMs(AVFrame* frame, double fallback) const;

  bool mVideo;
  int mSlots;
  int mDataType;
  UQueue* mPool = nullptr;
  UQueue* mQueue = nullptr;
  AVFrame* mDecFrame = nullptr;
  bool mInited = false;
  double mTimeBase = 0;  // seconds per tick of the stream
  std::atomic<int64_t> mFramesOut{0};

 private:
  void sendAndReceive(ULink* packetLink);
  int receiveAll(ULink* packetLink);
  void drain();
  void applyDiscard();

  std::atomic<bool> mSeekPending{false};
  std::atomic<int64_t> mSeekTarget{0};
  std::atomic<bool> mSkipPending{false};
  std::atomic<int64_t> mSkipTarget{0};
  bool mDrained = false;
  int mAppliedDiscard = 0;
};

class UDecoderAudio : public UFrameDecoder {
 public:
  UDecoderAudio(const char* name, Quvix* player);
  ~UDecoderAudio() override;
  int init() override;
  void release() override;

  int errorCount() const { return mErrors.load(); }

 protected:
  bool processFrame(AVFrame* frame, ULink* packetLink) override;
  void onDecodeError(int err, ULink* packetLink) override;
  void onBadStatus() override;

 private:
  bool ensureResampler(AVFrame* frame);

  SwrContext* mSwr = nullptr;
  int mSwrFormat = -1;
  int mSwrRate = 0;
  uint64_t mSwrLayoutMask = 0;
  int mSwrChannels = 0;
  bool mNeedResample = false;
  std::atomic<int> mErrors{0};
};

class UDecoderVideo : public UFrameDecoder {
 public:
  UDecoderVideo(const char* name, Quvix* player);
  ~UDecoderVideo() override;
  int init() override;
  void release() override;

 protected:
  bool processFrame(AVFrame* frame, ULink* packetLink) override;

 private:
  SwsContext* mSws = nullptr;
  int mSwsWidth = 0, mSwsHeight = 0, mSwsFormat = -1, mSwsRange = -1;
};
