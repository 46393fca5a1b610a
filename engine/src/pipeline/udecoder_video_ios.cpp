#include "engine/pipeline/udecoder_video_ios.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "engine/pipeline/quvix.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/picture_memory.h"
#include "platform/thread.h"

namespace {

// Reorder and output pools (pictures).
constexpr int kHwFrameSlots = 8;
// Sample times go to the session in microseconds: the picture times then match the software
// decoder's to the microsecond (whole milliseconds would not for 90 kHz streams).
constexpr double kUsPerMs = 1000.0;
// Late pictures dropped in a row before one is kept.
constexpr int kLateRun = 3;
// Frame threads from the start: two. Each frame thread sets up its own copy of the decoder's state
// and decodes a picture of its own before the first comes out: a 4K start on three or four took
// twice to 2.6 times the processor time of libavcodec's one-thread first picture, on two 1.3 to 1.6
// times. And a busy machine gives each runnable thread its share: at 4K at load 20 one decoder
// thread got too little to keep up, and the picture fell up to seconds behind the sound, where two
// mostly held it within two or three frames. Should they not (pictures come out behind for a few
// in a row, or the pipeline skips to the next key packet), the session takes all the threads asked
// for from a key packet on.
constexpr int kStartThreads = 2;
// A picture that comes out of the session less than this many frames ahead of the sound is shown
// late, or barely in time, once it has waited its turn in the reorder and output queues: the
// decoder is behind, and passes over the pictures nothing refers to (about half of them with
// B-pictures, each skipped at the cost of reading its slice header) until a picture comes out at
// least kCaughtUpFrames ahead. The gap between the two keeps it from turning back and forth at
// every picture.
// With more threads of other processes runnable than this many per core, every runnable thread
// gets less than half a core: two frame threads do not decode 4K in time (at 16 busy threads beside
// the player on 6 cores the picture fell seconds behind before the first key packet that could take
// more), and the session takes all the threads from the start. The player's own threads are not
// counted: at its start they are many, and briefly.
constexpr int kCrowdedPerCore = 2;
constexpr double kBehindFrames = 1.0;
constexpr double kCaughtUpFrames = 4.0;

int readU16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

UDecoderVideoIOS::UDecoderVideoIOS(const char* name, Quvix* player) : UDecoder(name, player) {}

bool UDecoderVideoIOS::attachBuffer(ULink* slot, int bytes) {
  if (slot->buffer && slot->capacity >= bytes) return true;
  av_freep(&slot->buffer);
  slot->capacity = 0;
  {
    std::lock_guard<std::mutex> lock(mSpareMutex);
    while (!mSpareBuffers.empty() && !slot->buffer) {
      auto [buffer, capacity] = mSpareBuffers.back();
      mSpareBuffers.pop_back();
      if (capacity >= bytes) {
        slot->buffer = buffer;
        slot->capacity = capacity;
      } else {
        av_free(buffer);  // a smaller picture size than now: of no more use
      }
    }
  }
  if (slot->buffer) return true;
  slot->buffer = platform::picture_memory_alloc(static_cast<size_t>(bytes));
  if (!slot->buffer) return false;
  slot->capacity = bytes;
  return true;
}

void UDecoderVideoIOS::detachBuffer(ULink* slot) {
  if (!slot->buffer) return;
  {
    std::lock_guard<std::mutex> lock(mSpareMutex);
    mSpareBuffers.emplace_back(slot->buffer, slot->capacity);
  }
  slot->buffer = nullptr;
  slot->item = nullptr;
  slot->capacity = 0;
}

void UDecoderVideoIOS::freeSpareBuffers() {
  std::lock_guard<std::mutex> lock(mSpareMutex);
  for (auto& [buffer, capacity] : mSpareBuffers) av_free(buffer);
  mSpareBuffers.clear();
}

UDecoderVideoIOS::~UDecoderVideoIOS() {
  stop();
  release();
}

bool UDecoderVideoIOS::parseAvcC(const uint8_t* data, int size, ParameterSets* out) {
  // configurationVersion, profile, compatibility, level, lengthSizeMinusOne, numOfSPS, then
  // 16-bit length + SPS, numOfPPS, 16-bit length + PPS.
  if (!data || size < 8 || !out) return false;  // up to the first SPS length
  if ((data[4] & 0x03) != 3) return false;     // 4-byte NAL lengths only
  if ((data[5] & 0x1F) != 1) return false;     // exactly one SPS
  int pos = 6;
  const int spsLen = readU16(data + pos);
  pos += 2;
  if (spsLen < 1 || spsLen > size - pos) return false;
  const uint8_t* sps = data + pos;
  pos += spsLen;
  if (size - pos < 3) return false;
  if (data[pos] != 1) return false;            // exactly one PPS
  const int ppsLen = readU16(data + pos + 1);
  pos += 3;
  if (ppsLen < 1 || ppsLen > size - pos) return false;
  out->sps.assign(sps, sps + spsLen);
  out->pps.assign(data + pos, data + pos + ppsLen);
  return true;
}

int UDecoderVideoIOS::init() {
  if (!mPlayer || mPlayer->videoWidth() < 1 || mPlayer->videoHeight() < 1 || !mPlayer->reader() ||
      !mPlayer->videoCodec()) {
    platform::log_error("UDecoderVideoIOS::init bad parameters");
    platform::log_error("UDecoderVideoIOS::init failed");
    return -1;
  }
  mCodec = mPlayer->videoCodec();
  mTimeBase = mPlayer->timeBase(mPlayer->videoStreamIndex());
  mThreads = mPlayer->decoderThreads();
  mSourceFormat = mCodec->pix_fmt;
  mOutPool = new UQueue(UQUEUE_TYPE_PACKET, kHwFrameSlots, UQUEUE_TYPE_YUV);
  mOutQueue = new UQueue(UQUEUE_TYPE_YUV, 0, 0);
  mReorderPool = new UQueue(UQUEUE_TYPE_PACKET, kHwFrameSlots, UQUEUE_TYPE_YUV);
  mReorderQueue = new UQueue(UQUEUE_TYPE_YUV, 0, 0);
  if (mOutPool->isClosed() || mOutQueue->isClosed() || mReorderPool->isClosed() || mReorderQueue->isClosed()) {
    platform::log_error("UDecoderVideoIOS::init failed");
    return -1;
  }
  mInited = true;
  platform::log_info("UDecoderVideo::init OK");
  return 0;
}

void UDecoderVideoIOS::stop() {
  mStopping = true;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->invalidate();
  }
  join();
}

void UDecoderVideoIOS::release() {
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->invalidate();
    mSession.reset();
    mDescription.reset();
  }
  mParams = ParameterSets{};
  mSessionUp = false;
  for (UQueue* q : {mOutQueue, mReorderQueue, mOutPool, mReorderPool})
    if (q) q->close();
  // A render thread released from the closed queue leaves before the queues go.
  mUsers.lockOut();
  // Data queues first: their nodes belong to the pools.
  delete mOutQueue;
  mOutQueue = nullptr;
  delete mReorderQueue;
  mReorderQueue = nullptr;
  delete mOutPool;
  mOutPool = nullptr;
  delete mReorderPool;
  mReorderPool = nullptr;
  freeSpareBuffers();
  mInited = false;
  mUsers.letIn();
}

ULink* UDecoderVideoIOS::peekFrame() {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mOutQueue) return nullptr;
  return mOutQueue->peek();
}

bool UDecoderVideoIOS::peekFrameTime(double* time) {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mOutQueue) return false;
  return mOutQueue->headTime(time);
}

int UDecoderVideoIOS::framesReady() {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mOutQueue) return 0;
  return mOutQueue->size();
}

ULink* UDecoderVideoIOS::getFrame(VideoFrameInfo* info, bool block) {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mOutQueue) return nullptr;
  ULink* link = mOutQueue->flush_get(block ? 1 : 0);
  if (link && info) describePicture(*link, info);
  return link;
}

bool UDecoderVideoIOS::holdsForTheFirstPicture() const {
  // Until the first picture has been drawn and given back, no more are decoded than the sound
  // waits for after it: every picture beyond them takes a buffer of its own (at 4K, 12 MB touched
  // page by page) and decoding time on the first picture's path, where neither can help.
  return mFramesBack.load(std::memory_order_relaxed) == 0 && mOutQueue->size() > kStartPicturesAhead;
}

void UDecoderVideoIOS::putFrame(ULink* link) {
  UUseGuard use(mUsers);
  if (link) mFramesBack.fetch_add(1, std::memory_order_relaxed);
  if (!use || !link || !mOutPool) return;
  detachBuffer(link);
  mOutPool->put(link);
}

void UDecoderVideoIOS::requestSeek(int64_t ms) {
  mSeekTarget = ms;
  mSeekPending = true;
}

void UDecoderVideoIOS::requestSkip(int64_t ms) {
  mSkipTarget = ms;
  mSkipPending = true;
}

void UDecoderVideoIOS::onReseek(int) { mRebuild = true; }

void UDecoderVideoIOS::flush() {
  // Runs on the decoder thread (seek and skip), so the session is not in use meanwhile.
  if (mOutQueue && mOutPool) mOutQueue->moveAllTo(mOutPool);
  if (mReorderQueue && mReorderPool) mReorderQueue->moveAllTo(mReorderPool);
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) {
      // Pictures the session still holds belong to the time before the seek.
      mDiscardOutput = true;
      mSession->finishDelayedFrames();
      mDiscardOutput = false;
      returnProvidedSlot();
    }
  }
  if (mCodec) avcodec_flush_buffers(mCodec);
  mDrained = false;
  mKeepNextPicture = true;
  // Pictures of the new position are judged afresh.
  mBehind = false;
  mBehindRun = 0;
}

int UDecoderVideoIOS::wideThreads() const {
  if (mThreads > 0) return mThreads;
  // Crowded, the session's threads get their share each: one per core this process may use.
  const int own = platform::DecompressionSession::defaultThreadCount();
  return mCrowded && own > 1 ? std::max(own, platform::usable_cores()) : own;
}

int UDecoderVideoIOS::buildSession(const uint8_t* avcc, int avccSize, bool keepOnFailure, bool reportFailure) {
  mSetupTried = true;
  // The picture buffers the last session touched serve the next one (buffers of another size are
  // made anew).
  std::shared_ptr<const platform::DecompressionSession::Buffers> buffers;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) buffers = mSession->buffers();
    kept = keepOnFailure && mSession && mSessionUp;
    if (!kept) {
      if (mSession) mSession->invalidate();
      mSession.reset();
      mDescription.reset();
    }
  }
  if (!kept) mSessionUp = false;
  // A failure while the session in use stays is no error: decoding goes on with it.
  auto failed = [&] {
    if (!kept && reportFailure) mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return -1;
  };
  ParameterSets params;
  int status = 0;
  std::shared_ptr<const platform::H264FormatDescription> description;
  if (!avcc) {
    avcc = mCodec->extradata;
    avccSize = mCodec->extradata_size;
  }
  // Kept for the session that takes all the frame threads (the record may be a playlist item's own).
  std::vector<uint8_t> record;
  if (avcc && avccSize > 0) record.assign(avcc, avcc + avccSize);
  mRecord = std::move(record);
  avcc = mRecord.data();
  avccSize = static_cast<int>(mRecord.size());
  if (parseAvcC(avcc, avccSize, &params)) {
    description = platform::createH264FormatDescription(params.sps.data(), params.sps.size(), params.pps.data(),
                                                        params.pps.size(), 4, &status);
  }
  if (!description) {
    platform::log_error("CMVideoFormatDescriptionCreate Failed!!");
    return failed();
  }
  mParams = std::move(params);
  const int threads = mWide ? (mCrowded ? wideThreads() : mThreads)
                            : mThreads == 1 ? mThreads : std::min(kStartThreads, wideThreads());
  // Full-range bi-planar 4:2:0, as the drawing side asks of the platform decoder.
  auto session = platform::DecompressionSession::create(
      description, platform::PixelRange::Full,
      [this](void*, int st, std::shared_ptr<platform::PixelBuffer> image, int64_t pts, int64_t duration) {
        onOutput(st, image.get(), pts, duration);
      },
      &status, threads, buffers);
  if (session) {
    session->setDropFilter([this](int64_t presentationUs) { return dropLatePicture(presentationUs); });
    session->setImageProvider([this](int width, int height, platform::PixelRange range) {
      return provideImage(width, height, range);
    });
  }
  if (!session) {
    platform::log_error("VideoToolBoxCreateDecompressionSession Failed!");
    return failed();
  }
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->invalidate();  // the one kept until now
    mDescription = std::move(description);
    mSession = std::move(session);
    if (mStopping) mSession->invalidate();
  }
  mSessionUp = true;
  // A new session passes nothing over until it is told to: so says the report too, or a decoder
  // that caught up before this session's first packet would report passing over for good.
  mSkippingNonReference = false;
  mPassingOver.store(false, std::memory_order_relaxed);
  mSessionThreads = threads;
  ++mSessionsBuilt;
  return 0;
}

void UDecoderVideoIOS::decodePacket(ULink* packetLink) {
  AVPacket* pkt = static_cast<AVPacket*>(packetLink->item);
  if (!pkt) return;
  if (!mSetupTried && (!pkt->data || pkt->size <= 0)) return;
  if (!mSetupTried) {
    const int runnable = platform::others_runnable_threads_now();
    if (mThreads != 1 && runnable > kCrowdedPerCore * platform::usable_cores() && wideThreads() > kStartThreads) {
      mWide = true;
      mCrowded = true;
      platform::log_info("UDecoderVideoIOS::decode %d threads of others runnable, %d frame threads from the start",
                         runnable, wideThreads());
      // Refused (a busy system may), the start's two are asked for instead.
      if (buildSession(nullptr, 0, false, false) != 0) mWide = mCrowded = false;
    }
    if (!mSessionUp) buildSession();
  }
  if (mWidenAtKey && packetLink->flags == kLinkFlagKey) widenAtKey();
  // A playlist item encoded with other parameter sets announces them on its first packet: the
  // pictures still held are delivered first, then the session is made anew from the new record.
  size_t sideSize = 0;
  const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
  if (side && sideSize > 0 && sideSize <= INT32_MAX) {
    ParameterSets next;
    if (!parseAvcC(side, static_cast<int>(sideSize), &next) || next.sps != mParams.sps || next.pps != mParams.pps) {
      {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        if (mSession) mSession->finishDelayedFrames();
        returnProvidedSlot();
      }
      platform::log_info("UDecoderVideoIOS::decode new parameter sets, rebuilding the session");
      buildSession(side, static_cast<int>(sideSize));
    }
  }
  sendPacket(pkt);
}

bool UDecoderVideoIOS::timingOf(const AVPacket* pkt, platform::SampleTiming* timing) const {
  if (!pkt->data || pkt->size <= 0) return false;
  const double tbMs = mTimeBase * 1000.0;
  const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  int64_t dts = pkt->dts;
  if (dts == AV_NOPTS_VALUE || dts <= 0) dts = pts;
  if (pts == AV_NOPTS_VALUE) {
    platform::log_error("VTDecompressionSessionDecodeFrame error = %d", platform::kH264BadData);
    return false;
  }
  timing->duration = static_cast<int64_t>(static_cast<double>(dts) * tbMs * kUsPerMs);
  timing->presentationTime = static_cast<int64_t>(static_cast<double>(pts) * tbMs * kUsPerMs);
  timing->decodeTimeValid = false;
  return true;
}

void UDecoderVideoIOS::sendPacket(AVPacket* pkt) {
  platform::SampleTiming timing;
  if (!timingOf(pkt, &timing)) return;
  // Late video (the pipeline's degraded decoding, or pictures that come out behind): pictures
  // nothing refers to are passed over.
  const bool skip = mBehind || mPlayer->wantedVideoDiscard() >= AVDISCARD_NONREF;
  if (skip != mSkippingNonReference) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->setSkipNonReference(skip);
    mSkippingNonReference = skip;
    mPassingOver.store(skip, std::memory_order_relaxed);
  }
  int r;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    r = mSession ? mSession->decodeFrame(pkt->data, static_cast<size_t>(pkt->size), timing, this)
                 : platform::kH264SessionInvalid;
    returnProvidedSlot();
  }
  if (r != 0) platform::log_error("VTDecompressionSessionDecodeFrame error = %d", r);
  mDrained = false;
}

bool UDecoderVideoIOS::abandoning() const {
  return mStopping.load() || !mPlayer || mPlayer->stopRequested() || mSeekPending.load();
}

ULink* UDecoderVideoIOS::takeOutputSlot() {
  // The render thread gives slots back; a stop or a seek abandons the wait (the frame is stale).
  for (;;) {
    ULink* slot = mOutPool->flush_get(0);
    if (slot) return slot;
    if (abandoning() || mOutPool->isClosed()) return nullptr;
    platform::sleep_us(kDecoderIdleUs);
  }
}

bool UDecoderVideoIOS::releaseHead() {
  ULink* head = mReorderQueue->flush_get(0);
  if (!head) return false;
  ULink* out = takeOutputSlot();
  if (!out) {
    mReorderPool->put(head);
    return false;
  }
  // The picture's buffer changes hands instead of being copied: the output slot takes the head's
  // buffer (its own, if any, goes to the spares), so the queue finds the picture in place.
  detachBuffer(out);
  out->buffer = head->buffer;
  out->capacity = head->capacity;
  head->buffer = nullptr;
  head->capacity = 0;
  out->item = out->buffer;
  out->size = head->size;
  out->time = head->time;
  out->timeMs = head->timeMs;
  out->key = head->key;
  out->width = head->width;
  out->height = head->height;
  out->stride = head->stride;
  out->rows = head->rows;
  out->format = head->format;
  out->colorRange = head->colorRange;
  // The slot belongs to the render thread once queued: nothing of it is read afterwards.
  const bool queued = mOutQueue->put(out);
  if (!queued) {  // the copy failed: the slot never entered the queue
    out->item = nullptr;
    mOutPool->put(out);
  } else {
    ++mFramesOut;
  }
  head->item = nullptr;
  mReorderPool->put(head);
  return queued;
}

void UDecoderVideoIOS::onOutput(int status, platform::PixelBuffer* image, int64_t presentationUs,
                                int64_t durationUs) {
  ULink* provided = mProvidedSlot;
  mProvidedSlot = nullptr;
  const bool inPlace = provided && image && provided->buffer == image->baseAddressOfPlane(0);
  if (provided && !inPlace) {
    detachBuffer(provided);
    mReorderPool->put(provided);
  }
  if (status != 0 || !image || mDiscardOutput || abandoning()) {
    if (inPlace) {
      detachBuffer(provided);
      mReorderPool->put(provided);
    }
    return;
  }
  // The picture was converted into the slot's own buffer (provideImage): nothing to copy.
  ULink* slot = inPlace ? provided : mReorderPool->flush_get(0);
  // At most reorderDepth() - 1 pictures wait in the reorder queue between callbacks, so a slot is
  // free unless the pools were closed.
  if (!slot) return;
  image->lockBaseAddress();
  const int bpr = image->bytesPerRowOfPlane(0);
  const int height = image->heightOfPlane(0);
  const int rows = (height + 1) & ~1;  // chroma rows are rounded up; keep the layout's 2:1
  const int lumaBytes = bpr * rows;
  const int bytes = lumaBytes + bpr * (rows / 2);
  if (!inPlace) {
    if (!attachBuffer(slot, bytes)) {
      image->unlockBaseAddress();
      mReorderPool->put(slot);
      platform::log_error("UDecoderVideoIOS::onOutput no memory for %d bytes", bytes);
      return;
    }
    auto* dst = static_cast<uint8_t*>(slot->buffer);
    std::memcpy(dst, image->baseAddressOfPlane(0), static_cast<size_t>(bpr) * static_cast<size_t>(height));
    if (rows != height)  // odd height: repeat the last row so the chroma plane starts where it should
      std::memcpy(dst + bpr * height, image->baseAddressOfPlane(0) + bpr * (height - 1), static_cast<size_t>(bpr));
    std::memcpy(dst + lumaBytes, image->baseAddressOfPlane(1),
                static_cast<size_t>(bpr) * static_cast<size_t>(image->heightOfPlane(1)));
  }
  mBytesPerRow = bpr;
  mHeight = height;
  slot->item = slot->buffer;  // written in place: the queue needs no copy
  slot->size = bytes;
  slot->width = image->width();
  slot->height = height;
  slot->stride = bpr;
  slot->rows = rows;
  slot->format = mSourceFormat;
  slot->colorRange =
      static_cast<int>(image->range() == platform::PixelRange::Full ? FrameColorRange::Full : FrameColorRange::Video);
  image->unlockBaseAddress();
  // Frame time: the presentation time, so that pictures keep their place against the sound clock
  // (the decode time would show every picture late by the reorder delay).
  (void)durationUs;
  slot->time = static_cast<double>(presentationUs) / kUsPerMs;
  slot->timeMs = presentationUs / 1000;
  slot->key = static_cast<double>(presentationUs) / kUsPerMs;
  if (!mReorderQueue->putSorted(slot)) {  // not queued
    mReorderPool->put(slot);
    return;
  }
  if (mReorderQueue->size() >= reorderDepth()) releaseHead();
}

void UDecoderVideoIOS::noteLead(double ms) {
  // Before the first picture the sound waits for it: nothing is behind yet.
  if (!mPlayer || mFramesOut.load() == 0) return;
  if (!mBehind && mPlayer->videoTimeIsLate(ms, -kBehindFrames)) {
    mBehind = true;
    mBehindRun = 0;
    mBehindSpells.fetch_add(1, std::memory_order_relaxed);
  } else if (mBehind && !mPlayer->videoTimeIsLate(ms, -kCaughtUpFrames)) {
    mBehind = false;
  }
  if (!mBehind) return;
  // Behind for a few pictures in a row: the frame threads of the start do not keep up here.
  if (++mBehindRun >= kLateRun && !mWide && mThreads != 1 && wideThreads() > kStartThreads) mWidenAtKey = true;
}

void UDecoderVideoIOS::widenAtKey() {
  mWidenAtKey = false;
  if (!mSessionUp || mWide) return;
  // The pictures the session in use holds come out first, in their order: nothing after this key
  // packet refers to them.
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->finishDelayedFrames();
    returnProvidedSlot();
  }
  mWide = true;
  platform::log_info("UDecoderVideoIOS::decode pictures behind the sound, %d frame threads from this key packet",
                     wideThreads());
  if (buildSession(mRecord.data(), static_cast<int>(mRecord.size()), true) != 0) {
    mWide = false;
    platform::log_error("UDecoderVideoIOS::decode %d frame threads refused, playing on with %d", wideThreads(),
                        mSessionThreads.load());
  }
}

bool UDecoderVideoIOS::dropLatePicture(int64_t presentationUs) {
  // The first picture, and the first after a seek (its landing), are always kept, and at most
  // kLateRun pictures in a row are dropped, so a picture that cannot catch up still moves.
  const double ms = static_cast<double>(presentationUs) / kUsPerMs;
  noteLead(ms);
  const bool landing = std::exchange(mKeepNextPicture, false);
  const bool late = mPlayer && mPlayer->videoTimeIsLate(ms);
  if (landing || mFramesOut.load() == 0 || !late || mLateRun >= kLateRun) {
    mLateRun = 0;
    return false;
  }
  ++mLateRun;
  mLateDropped.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<platform::PixelBuffer> UDecoderVideoIOS::provideImage(int width, int height,
                                                                       platform::PixelRange range) {
  // Only the even heights share the slot's layout (an odd one repeats the last luma row).
  if (width < 1 || height < 2 || (height & 1) || mDiscardOutput || abandoning() || !mReorderPool) return nullptr;
  returnProvidedSlot();
  ULink* slot = mReorderPool->flush_get(0);
  if (!slot) return nullptr;
  const int stride = (width + 63) / 64 * 64;
  const int bytes = stride * height + stride * (height / 2);
  if (!attachBuffer(slot, bytes)) {
    mReorderPool->put(slot);
    return nullptr;
  }
  mProvidedSlot = slot;
  // The slot outlives the buffer record: the record only points into it.
  return std::make_shared<platform::PixelBuffer>(width, height, range, static_cast<uint8_t*>(slot->buffer),
                                                 stride);
}

void UDecoderVideoIOS::returnProvidedSlot() {
  if (mProvidedSlot && mReorderPool) {
    detachBuffer(mProvidedSlot);
    mReorderPool->put(mProvidedSlot);
  }
  mProvidedSlot = nullptr;
}

void UDecoderVideoIOS::drainAtEnd() {
  // End of the data: the session gives back what it holds, and the reorder queue empties in
  // presentation order, so the last pictures are shown too.
  mDrained = true;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->finishDelayedFrames();
    returnProvidedSlot();
  }
  while (mReorderQueue->size() > 0 && !abandoning())
    if (!releaseHead() && abandoning()) break;
}

int UDecoderVideoIOS::decode() {
  if (!mPlayer || !mOutPool || !mOutQueue || !mReorderPool || !mReorderQueue || !mInited) {
    platform::log_error("UDecoderVideoIOS::decode bad status");
    if (mPlayer) mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return -1;
  }
  while (!mPlayer->stopRequested() && !mStopping) {
    if (mSeekPending.exchange(false)) {
      mPlayer->doSeekVideo(mSeekTarget.load());
      if (mRebuild.exchange(false)) {
        platform::log_info("UDecoderVideoIOS::decode rebuilding the session after a reseek");
        buildSession();
      }
    }
    if (mPlayer->isPaused()) {
      platform::sleep_us(kDecoderPausedUs);
      continue;
    }
    if (mSkipPending.exchange(false)) {
      mPlayer->skipVideoFrames(mSkipTarget.load());
      // So far behind the sound that the pictures up to the next key packet were passed over: the
      // start's frame threads do not keep up here, and the session takes all of them from that key
      // packet on (its pictures were flushed with the skip, so none is lost).
      if (mSessionUp && !mWide && mThreads != 1 && wideThreads() > kStartThreads) {
        mWide = true;
        platform::log_info("UDecoderVideoIOS::decode far behind the sound, %d frame threads from the next key packet",
                           wideThreads());
        // A busy system may refuse the threads: the session in use plays on (it was flushed with
        // the skip, as the new one would start), and a later skip asks again.
        if (buildSession(mRecord.data(), static_cast<int>(mRecord.size()), true) != 0) {
          mWide = false;
          platform::log_error("UDecoderVideoIOS::decode %d frame threads refused, playing on with %d",
                              wideThreads(), mSessionThreads.load());
        }
      }
    }
    if (mLossRequested.exchange(false)) {
      std::lock_guard<std::mutex> lock(mSessionMutex);
      if (mSession) mSession->simulateLoss();
    }
    if (mOutPool->size() > 0 && mReorderPool->size() > 0 && !holdsForTheFirstPicture()) {
      if (ULink* packet = mPlayer->getVideoPacket(false)) {
        decodePacket(packet);
        mPlayer->putPacket(packet);
        continue;
      }
      UParser* parser = mPlayer->parser();
      if (!mDrained && mSessionUp && parser && parser->atEnd() && !mSeekPending) {
        UQueue* q = parser->videoQueue();
        if (q && q->size() == 0) {
          drainAtEnd();
          continue;
        }
      }
    }
    platform::sleep_us(kDecoderIdleUs);
  }
  return 0;
}
