/*
 * Feeds a CaptureSession from a worker thread. Producers call putAVData(), which takes a node from
 * mPool, stamps the record with the current capture number and puts it in mDataQueue; the loop in
 * doScreenShoter() hands each record to the session and returns the node to mPool. init() must
 * succeed before records can flow, and stop() ends the loop before release() frees the queues.
 * Capture calls such as setup() go straight to the session.
 */
#include "engine/capture/uscreenshoter.h"

#include "engine/pipeline/quvix.h"
#include "platform/log.h"

UScreenShoter::UScreenShoter(const char* name, Quvix* player)
    : UThread(name),
      mPlayer(player),
      mDone(0),
      mCapture(std::make_unique<CaptureSession>([player] { return player ? captureSourceOf(*player) : CaptureSource{}; })) {
  // A null player counts as stopped, matching the empty CaptureSource the session gets in that
  // case.
  mCapture->setStopCheck([player] { return !player || player->stopRequested(); });
}

UScreenShoter::~UScreenShoter() { release(); }

int UScreenShoter::init() {
  if (!mPlayer) {
    platform::log_error("UScreenShoter::init mPlayer == NULL");
    platform::log_error("UScreenShoter::init failed");
    return -1;
  }
  mPool = new UQueue(UQUEUE_TYPE_PACKET, kCaptureSlots, UQUEUE_TYPE_AVDATA);
  mDataQueue = new UQueue(UQUEUE_TYPE_AVDATA, 0, 0);
  // After a failure both queues stay in their members, and release() frees them.
  if (mPool->isClosed() || mDataQueue->isClosed()) {
    platform::log_error("UScreenShoter::init failed");
    return -1;
  }
  platform::log_info("UScreenShoter::init OK");
  return 0;
}

void UScreenShoter::stop() {
  platform::log_info("UScreenShoter::stop() enter");
  // Closing comes before join(): the loop leaves on a closed queue, and while the player has no
  // stop request nothing else ends it.
  if (mDataQueue) mDataQueue->close();
  join();
  platform::log_info("UScreenShoter::stop() exit");
}

void UScreenShoter::release() {
  // A second call, such as the destructor's after an explicit release(), finds both pointers null
  // and returns.
  if (!mPool && !mDataQueue) return;
  platform::log_info("UScreenShoter::release() enter");
  if (mPool) mPool->close();
  if (mDataQueue) mDataQueue->close();
  if (mPool) {
    delete mPool;
    mPool = nullptr;
    platform::log_error("MemoryMonitor**--[delete] %s:%d", "uscreenshoter", __LINE__);
  }
  if (mDataQueue) {
    delete mDataQueue;  // its nodes were the pool's: nothing of them is touched any more
    mDataQueue = nullptr;
    platform::log_error("MemoryMonitor**--[delete] %s:%d", "uscreenshoter", __LINE__);
  }
  platform::log_info("UScreenShoter::release() done");
}

void UScreenShoter::wakeUp() {
  // The pipeline stops: the running capture's caller returns, and no capture starts any more.
  mDone.post();
  mCapture->shutDown();
}

int UScreenShoter::setup(const char* outPath, int width, int height, int format, const char* logoPath, int logoWidth,
                         int logoHeight, int logoX, int logoY) {
  return mCapture->setup(outPath, width, height, format, logoPath, logoWidth, logoHeight, logoX, logoY);
}

int UScreenShoter::prepareFrames() { return mCapture->prepareFrames(); }

void UScreenShoter::writeVideoData(const ULink* frame) { mCapture->writeVideoData(frame); }

void UScreenShoter::writeAudioData(const ULink* frame) { mCapture->writeAudioData(frame); }

int UScreenShoter::shotFramesEnd() {
  // The end mark is a record of kind -1 sent through putAVData(), so it carries the capture number
  // and travels in the same queue as the data.
  return mCapture->shotFramesEnd([this] {
    UAVData end;
    end.kind = -1;
    return putAVData(&end);
  });
}

int UScreenShoter::putAVData(const UAVData* data) {
  if (!mPool || !mDataQueue || !data) return -1;
  ULink* link = mPool->flush_get(0);
  if (!link) {
    platform::log_error("UScreenShoter::AVDataSlotQueue not enough slot2, should not be here");
    return -1;
  }
  // Stamped with the capture it is for: what is still queued when that capture ends is passed
  // over by the next one, without the queue ever being emptied under a capture that began since.
  UAVData stamped = *data;
  stamped.capture = mCapture->captureNumber();
  // The item points at a local, so it is valid only until this method returns. put() has to copy
  // it, and the failure path clears the pointer before the node goes back to the pool.
  link->item = &stamped;
  if (!mDataQueue->put(link)) {  // the copy failed: the node never entered the queue
    link->item = nullptr;
    mPool->put(link);
    return -1;
  }
  return 0;
}

int UScreenShoter::recordsQueued() { return mDataQueue ? mDataQueue->size() : 0; }

int UScreenShoter::handleRun() {
  if (!mPlayer || !mPool || !mDataQueue) {
    platform::log_error("UScreenShoter::handleRun bad status");
    return -1;
  }
  return doScreenShoter();
}

int UScreenShoter::doScreenShoter() {
  while (!mPlayer->stopRequested() && !mDataQueue->isClosed()) {
    ULink* link = mDataQueue->flush_get(1);
    if (!link) {
      // No node from a closed queue is the normal end; from an open one it is logged and tried
      // again.
      if (mDataQueue->isClosed()) break;
      platform::log_error("UScreenShoter::doScreenShoter mAVDataQueue->get() == NULL");
      continue;
    }
    if (!link->item) platform::log_error("UScreenShoter::doScreenShoter link->item == NULL");
    ++mRecordsSeen;
    const bool finished = link->item && mCapture->onRecord(static_cast<const UAVDataRecord*>(link->item));
    if (mRecordHandled) mRecordHandled(finished);
    // The node goes back only after onRecord() has read its item. A path that skipped this would
    // drain the pool, and putAVData() would then fail.
    mPool->put(link);
  }
  return 0;
}
