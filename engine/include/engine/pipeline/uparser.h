// The pipeline's demultiplexing thread ("uparser"): reads packets from the playlist reader into an
// audio and a video packet queue, bounded by a pool of 4096 packet nodes shared by both.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/uqueue.h"
#include "engine/core/uthread.h"

class Quvix;

class UParser : public UThread {
 public:
  UParser(const char* name, Quvix* player);
  ~UParser() override;

  int init();
  void stop() override { join(); }
  int handleRun() override;

  void requestSeek(int64_t ms);
  bool seekPending() const { return mSeekPending.load(); }
  int doSeek(int64_t ms);
  int seekStreamTo(int64_t ms);
  int isBufferEnough(int seconds);
  int findKeyPacket(int from);
  void requestFreeze(bool on) { mFreezeRequest = on; }
  void release();

  bool atEnd() const { return mEndOfData.load(); }
  int64_t bytesRead() const { return mBytesRead.load(); }
  // Waiting, with a second's worth of packets queued, for the first picture to be shown.
  bool holdsForTheFirstPicture() const { return mHolding.load(); }

  UQueue* pool() const { return mPool; }
  UQueue* audioQueue() const { return mAudioQueue; }
  UQueue* videoQueue() const { return mVideoQueue; }

 private:
  int parse();
  bool endCheck();
  void finishSeek(int64_t target);

  Quvix* mPlayer;
  UQueue* mPool = nullptr;
  UQueue* mAudioQueue = nullptr;
  UQueue* mVideoQueue = nullptr;
  std::atomic<bool> mSeekPending{false};
  std::atomic<int64_t> mSeekTarget{0};
  std::atomic<bool> mEndOfData{false};
  std::atomic<bool> mFreezeRequest{false};
  std::atomic<int64_t> mBytesRead{0};
  std::atomic<bool> mHolding{false};
};
