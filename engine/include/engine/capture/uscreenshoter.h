// The pipeline's capture thread ("ScreenShoter"): its pool of capture records, its data queue and
// its loop. The records go to the capture session, which makes stills, animated pictures and clips.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/capture/capture_session.h"
#include "engine/core/uqueue.h"
#include "engine/core/usemaphore.h"
#include "engine/core/uthread.h"

class Quvix;

class UScreenShoter : public UThread {
 public:
  UScreenShoter(const char* name, Quvix* player);
  ~UScreenShoter() override;

  int init();
  void stop() override;
  int handleRun() override;
  void release();
  void wakeUp();

  // Queues a copy of `data` for the capture thread; -1 when all 1,024 records are in use.
  int putAVData(const UAVData* data);

  // Captures (stills, GIFs, clips): see CaptureSession. setup takes the capture lock; a failed
  // prepareFrames or shotFramesEnd, on the same thread, gives it back.
  int setup(const char* outPath, int width, int height, int format, const char* logoPath, int logoWidth,
            int logoHeight, int logoX, int logoY);
  int prepareFrames();
  void writeVideoData(const ULink* frame);
  void writeAudioData(const ULink* frame);
  int shotFramesEnd();
  CaptureSession& capture() { return *mCapture; }

  // Records taken by the capture thread so far.
  int64_t recordsSeen() const { return mRecordsSeen.load(); }
  // Records queued for the capture thread and not taken yet.
  int recordsQueued();
  // Test hook: runs on the capture thread after each record it handled (`finished`: the record
  // ended the capture), before it takes the next. Set it before the thread starts.
  void setRecordHandledHook(std::function<void(bool finished)> hook) { mRecordHandled = std::move(hook); }

 private:
  int doScreenShoter();

  Quvix* mPlayer;
  UQueue* mPool = nullptr;
  UQueue* mDataQueue = nullptr;
  USemaphore mDone;
  std::atomic<int64_t> mRecordsSeen{0};
  std::unique_ptr<CaptureSession> mCapture;
  std::function<void(bool)> mRecordHandled;
};
