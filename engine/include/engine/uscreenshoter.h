// The pipeline's capture thread ("ScreenShoter"): its pool of capture records, its data queue and
// its loop. Stills, animated pictures and clips are produced by the capture code built on this.
#pragma once

#include <atomic>

#include "engine/uqueue.h"
#include "engine/usemaphore.h"
#include "engine/uthread.h"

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
  // Records taken by the capture thread so far.
  int64_t recordsSeen() const { return mRecordsSeen.load(); }

 private:
  int doScreenShoter();

  Quvix* mPlayer;
  UQueue* mPool = nullptr;
  UQueue* mDataQueue = nullptr;
  USemaphore mDone;
  std::atomic<int64_t> mRecordsSeen{0};
};
