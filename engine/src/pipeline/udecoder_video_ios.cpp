#include "engine/pipeline/udecoder_video_ios.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "engine/core/engine_clock.h"
#include "engine/pipeline/quvix.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/picture_memory.h"

namespace {

// Reorder and output pools (pictures).
constexpr int kHwFrameSlots = 8;
// Sample times go to the session in microseconds: the picture times then match the software
// decoder's to the microsecond (whole milliseconds would not for 90 kHz streams).
constexpr double kUsPerMs = 1000.0;
// Late pictures dropped in a row before one is kept.
constexpr int kLateRun = 3;
// One thread's pace: the first pictures (the key picture, the output slots' and the decoder's
// picture buffers touched for the first time, at 4K twice the steady time each) are no measure of
// it; then every window of pictures is judged by the processor time the session took for them.
// When that is most of a frame's time, one thread cannot keep up even with a processor to itself
// (a slow machine, a stream of many pictures a second). A busy machine that lets the thread run
// too little is not judged so: frame threads there only add their start to the work (a 4K
// session's threads took seconds to start at load 60), and pictures behind the sound tell.
constexpr int kPaceSkip = 30;
constexpr int kPaceWindow = 15;
constexpr double kPaceShare = 0.8;
// Packets since the last key packet kept for the wider session to start from (at 30 frames a
// second, a second; later on, it starts at the next key packet).
constexpr size_t kSinceKeyPackets = 30;
// Key packets the wider session may take to catch up before it is given up (at 4K its frame
// threads take a second or two of a busy machine to start).
constexpr int kBesideKeys = 4;
// Packets the wider session decodes before it may take over: each frame thread's first pictures
// set up its state and buffers, seconds of a busy machine at 4K that the one thread covers.
constexpr int kBesideWarmPackets = 12;
// Wider sessions started at most for one item: one that a skip or a seek cut short starts again,
// but a machine that skips again and again has no core to spare for another.
constexpr int kBesideStarts = 2;

int readU16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

// The wider session while it decodes beside the one-thread session: the packets wait in `pending`
// for its thread, which makes the session (its frame threads start there, not on the decoder
// thread) and decodes them with every picture passed over unconverted.
struct UDecoderVideoIOS::Beside {
  struct Packet {
    AVPacket* packet;
    platform::SampleTiming timing;
    bool skipNonReference;
  };
  std::shared_ptr<const platform::H264FormatDescription> description;
  int threads = 0;
  // The decoder's own output, once the session has taken over; until then, pictures are passed
  // over and the callbacks touch nothing of the decoder's.
  platform::DecompressionSession::OutputCallback output;
  std::shared_ptr<std::atomic<bool>> warming = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<platform::DecompressionSession> session;  // the thread's until it ends
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;  // a packet decoded
  std::deque<Packet> pending;
  bool busy = true;   // until the session is made
  bool failed = false;
  bool quit = false;
  int decoded = 0;
  int keysSeen = 0;  // decoder thread: key packets since it started
  std::thread thread;

  ~Beside() {
    for (Packet& p : pending) av_packet_free(&p.packet);
  }

  void run() {
    pthread_setname_np(pthread_self(), "video beside");  // its frame threads take the name too
    int status = 0;
    session = platform::DecompressionSession::create(
        description, platform::PixelRange::Full,
        [flag = warming, out = output](void* context, int st, std::shared_ptr<platform::PixelBuffer> image,
                                       int64_t pts, int64_t duration) {
          if (!flag->load(std::memory_order_acquire)) out(context, st, std::move(image), pts, duration);
        },
        &status, threads);
    if (session) session->setDropFilter([](int64_t) { return true; });
    std::unique_lock<std::mutex> lock(mutex);
    failed = !session;
    busy = false;
    bool skipping = false;
    for (;;) {
      wake.wait(lock, [&] { return quit || (!pending.empty() && !failed); });
      if (quit) return;
      Packet p = pending.front();
      pending.pop_front();
      busy = true;
      lock.unlock();
      if (p.skipNonReference != skipping) session->setSkipNonReference(skipping = p.skipNonReference);
      session->decodeFrame(p.packet->data, static_cast<size_t>(p.packet->size), p.timing, nullptr);
      av_packet_free(&p.packet);
      lock.lock();
      busy = false;
      ++decoded;
      idle.notify_all();
    }
  }
};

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
  mStartOnOneThread = mThreads != 1;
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
  abandonBeside();  // the decoder thread, its only other user, has ended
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
  abandonBeside();
  forgetSinceKey();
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
  // Packets and pictures of the time before the seek are no reference for a wider session.
  abandonBeside();
  forgetSinceKey();
  mLastPictureUs = INT64_MIN;
  mReplayUpToUs = INT64_MIN;
}

void UDecoderVideoIOS::forgetSinceKey() {
  for (AVPacket*& p : mSinceKey) av_packet_free(&p);
  mSinceKey.clear();
  mSinceKeyWhole = false;
}

int UDecoderVideoIOS::wideThreads() const {
  return mThreads > 0 ? mThreads : platform::DecompressionSession::defaultThreadCount();
}

void UDecoderVideoIOS::notePace(int64_t busyUs, int pictures) {
  if (mPaceSeen < kPaceSkip) {
    mPaceSeen += pictures;
    return;
  }
  mPaceSeen += pictures;
  mPaceBusyUs += busyUs;
  mPacePictures += pictures;
  if (mPacePictures < kPaceWindow) return;
  const double frameUs = 1e6 / (mPlayer->frameRate() > 0 ? mPlayer->frameRate() : 25.0);
  const double perPictureUs = static_cast<double>(mPaceBusyUs) / mPacePictures;
  if (perPictureUs > kPaceShare * frameUs && !mWidenWanted) {
    mWidenWanted = true;
    platform::log_info("UDecoderVideoIOS::decode one thread takes %.1f ms of processor a picture of %.1f ms, frame threads next",
                       perPictureUs / 1000.0, frameUs / 1000.0);
  }
  mPaceBusyUs = 0;
  mPacePictures = 0;
}

int UDecoderVideoIOS::buildSession(const uint8_t* avcc, int avccSize) {
  abandonBeside();
  mSessionUp = false;
  mSetupTried = true;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->invalidate();
    mSession.reset();
    mDescription.reset();
  }
  ParameterSets params;
  int status = 0;
  std::shared_ptr<const platform::H264FormatDescription> description;
  if (!avcc) {
    avcc = mCodec->extradata;
    avccSize = mCodec->extradata_size;
  }
  // Kept for the session that widens to frame threads (the record may be a playlist item's own).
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
    mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return -1;
  }
  mParams = std::move(params);
  const int threads = mStartOnOneThread ? 1 : mThreads;
  // Full-range bi-planar 4:2:0, as the drawing side asks of the platform decoder.
  auto session = platform::DecompressionSession::create(
      description, platform::PixelRange::Full,
      [this](void*, int st, std::shared_ptr<platform::PixelBuffer> image, int64_t pts, int64_t duration) {
        onOutput(st, image.get(), pts, duration);
      },
      &status, threads);
  if (session) {
    session->setDropFilter([this](int64_t presentationUs) { return dropLatePicture(presentationUs); });
    session->setImageProvider([this](int width, int height, platform::PixelRange range) {
      return provideImage(width, height, range);
    });
  }
  if (!session) {
    platform::log_error("VideoToolBoxCreateDecompressionSession Failed!");
    mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    mDescription = std::move(description);
    mSession = std::move(session);
    if (mStopping) mSession->invalidate();
  }
  mSessionUp = true;
  mSkippingNonReference = false;
  mSessionThreads = threads;
  ++mSessionsBuilt;
  return 0;
}

void UDecoderVideoIOS::decodePacket(ULink* packetLink) {
  AVPacket* pkt = static_cast<AVPacket*>(packetLink->item);
  if (!pkt) return;
  if (!mSetupTried && (!pkt->data || pkt->size <= 0)) return;
  if (!mSetupTried) buildSession();
  // The start decodes on one thread: frame threads would each set up their own copy of the
  // decoder's state and picture buffers and hold the first picture back until as many packets are
  // in, a start's work several times over that a busy machine pays for in seconds. Frame threads
  // are taken once one thread cannot keep up with a processor to itself: its decoding takes most
  // of a frame's processor time (a slow machine, many pictures a second). Pictures behind the sound
  // on a busy machine are no call for them: there a 4K session's frame threads took seconds to
  // start and their work held the one thread back further (the picture 25-110 frames behind at
  // load 40-90, where one thread alone stayed within one or two). Their session starts beside the
  // one-thread session, on a thread of its own, from the last key packet (or the next one, when
  // the last is far back), while the one-thread session goes on giving pictures; once it has
  // decoded every packet the one-thread session has, it takes over.
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  const bool wanted = mStartOnOneThread && mSessionUp && !mBeside &&
                      mWidenWanted && wideThreads() > 1 &&
                      mBesideStarts < kBesideStarts;
  if (wanted && (key || mSinceKeyWhole)) {
    if (key) forgetSinceKey();  // it starts with this packet
    startBeside();
  } else if (mBeside) {
    // One that has not caught up within kBesideKeys key packets (the machine has no core to spare
    // for it) is given up, and the one thread goes on.
    if (besideCaughtUp()) {
      takeOverFromBeside();
    } else if (mBeside && key && ++mBeside->keysSeen > kBesideKeys) {
      platform::log_info("UDecoderVideoIOS::decode frame threads did not catch up, one thread goes on");
      abandonBeside();
      mStartOnOneThread = false;  // and no other session is tried
    }
  }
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
      abandonBeside();
      forgetSinceKey();
      buildSession(side, static_cast<int>(sideSize));
    }
  }
  sendPacket(pkt);
  if (mBeside) {
    feedBeside(pkt);
  } else if (mStartOnOneThread) {
    // The packets since the last key packet, for a wider session to start from.
    if (key) {
      forgetSinceKey();
      mSinceKeyWhole = true;
    }
    if (mSinceKeyWhole && mSinceKey.size() < kSinceKeyPackets && pkt->data && pkt->size > 0) {
      AVPacket* kept = av_packet_clone(pkt);
      if (kept)
        mSinceKey.push_back(kept);
      else
        forgetSinceKey();
    } else if (mSinceKeyWhole) {
      forgetSinceKey();
    }
  }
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
  // Late video (the pipeline's degraded decoding): pictures nothing refers to are passed over.
  const bool skip = mPlayer->wantedVideoDiscard() >= AVDISCARD_NONREF;
  if (skip != mSkippingNonReference) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (mSession) mSession->setSkipNonReference(skip);
    mSkippingNonReference = skip;
  }
  const bool measured = mStartOnOneThread && !mWidenWanted;
  const int64_t beganUs = measured ? engineClock().threadCpuUs() : 0;
  mPicturesInCall = 0;
  int r;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    r = mSession ? mSession->decodeFrame(pkt->data, static_cast<size_t>(pkt->size), timing, this)
                 : platform::kH264SessionInvalid;
    returnProvidedSlot();
  }
  if (measured) notePace(engineClock().threadCpuUs() - beganUs, mPicturesInCall);
  if (r != 0) platform::log_error("VTDecompressionSessionDecodeFrame error = %d", r);
  mDrained = false;
}

void UDecoderVideoIOS::startBeside() {
  int status = 0;
  auto beside = std::make_unique<Beside>();
  beside->description = platform::createH264FormatDescription(mParams.sps.data(), mParams.sps.size(),
                                                               mParams.pps.data(), mParams.pps.size(), 4, &status);
  if (!beside->description) return;
  beside->threads = mThreads;
  beside->output = [this](void*, int st, std::shared_ptr<platform::PixelBuffer> image, int64_t pts, int64_t duration) {
    onOutput(st, image.get(), pts, duration);
  };
  for (AVPacket*& p : mSinceKey) {
    Beside::Packet queued{p, {}, false};
    if (timingOf(p, &queued.timing))
      beside->pending.push_back(queued);
    else
      av_packet_free(&p);
    p = nullptr;
  }
  mSinceKey.clear();
  mSinceKeyWhole = false;
  platform::log_info("UDecoderVideoIOS::decode one thread falls behind, frame threads start beside it (%d packets in)",
                     static_cast<int>(beside->pending.size()));
  beside->thread = std::thread([b = beside.get()] { b->run(); });
  ++mBesideStarts;
  mBeside = std::move(beside);
}

void UDecoderVideoIOS::feedBeside(const AVPacket* pkt) {
  Beside::Packet queued{nullptr, {}, mSkippingNonReference};
  if (!timingOf(pkt, &queued.timing)) return;
  queued.packet = av_packet_clone(pkt);
  if (!queued.packet) {
    abandonBeside();  // without this packet it could never take over
    return;
  }
  std::lock_guard<std::mutex> lock(mBeside->mutex);
  mBeside->pending.push_back(queued);
  mBeside->wake.notify_one();
}

bool UDecoderVideoIOS::besideCaughtUp() {
  bool failed = false, ready = false;
  {
    std::lock_guard<std::mutex> lock(mBeside->mutex);
    failed = mBeside->failed;
    // One packet behind at most (the decoder thread waits for that one at the take-over), and
    // past its frame threads' first pictures, which set up each thread's state and buffers.
    ready = !failed && mBeside->decoded >= kBesideWarmPackets && mBeside->pending.size() + (mBeside->busy ? 1 : 0) <= 1;
  }
  if (failed) {
    // The one-thread session goes on; no other is tried.
    platform::log_error("UDecoderVideoIOS::decode frame threads could not start");
    abandonBeside();
    mStartOnOneThread = false;
  }
  return ready;
}

void UDecoderVideoIOS::takeOverFromBeside() {
  {
    std::unique_lock<std::mutex> lock(mBeside->mutex);
    mBeside->idle.wait(lock, [&] { return !mBeside->busy && mBeside->pending.empty(); });
    mBeside->quit = true;
    mBeside->wake.notify_one();
  }
  mBeside->thread.join();
  mDecodedBeside.store(mBeside->decoded, std::memory_order_relaxed);
  // Both sessions have had the same packets, and each gives its pictures in presentation order,
  // the wider one later (its frame threads hold more back): what the one-thread session gave so
  // far is a beginning of what the wider one gives, which passes over its pictures up to the last
  // given. The pictures the one-thread session still holds are not asked of it: flushed mid-way,
  // it would give a later reference picture ahead of the pictures that come before it.
  std::unique_ptr<platform::DecompressionSession> session = std::move(mBeside->session);
  std::lock_guard<std::mutex> lock(mSessionMutex);
  returnProvidedSlot();
  mReplayUpToUs = mLastPictureUs;
  session->setDropFilter([this](int64_t presentationUs) { return dropLatePicture(presentationUs); });
  session->setImageProvider(
      [this](int width, int height, platform::PixelRange range) { return provideImage(width, height, range); });
  session->setSkipNonReference(mSkippingNonReference);  // as for the last packet it was given
  mBeside->warming->store(false, std::memory_order_release);
  if (mSession) mSession->invalidate();
  mSession = std::move(session);
  mDescription = mBeside->description;
  mBeside.reset();
  mStartOnOneThread = false;
  mSessionThreads = mThreads;
  ++mSessionsBuilt;
  if (mStopping) mSession->invalidate();
  platform::log_info("UDecoderVideoIOS::decode frame threads take over after %d packets beside",
                     mDecodedBeside.load(std::memory_order_relaxed));
}

void UDecoderVideoIOS::abandonBeside() {
  if (!mBeside) return;
  {
    std::lock_guard<std::mutex> lock(mBeside->mutex);
    mBeside->quit = true;
    mBeside->wake.notify_one();
  }
  if (mBeside->thread.joinable()) mBeside->thread.join();
  mBeside.reset();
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

bool UDecoderVideoIOS::dropLatePicture(int64_t presentationUs) {
  // The first picture, and the first after a seek (its landing), are always kept, and at most
  // kLateRun pictures in a row are dropped, so a picture that cannot catch up still moves.
  ++mPicturesInCall;
  // A wider session that took over decodes the pictures since the key packet again: those given
  // already are passed over (they come in presentation order, so the first later one ends that).
  if (mReplayUpToUs != INT64_MIN) {
    if (presentationUs <= mReplayUpToUs) return true;
    mReplayUpToUs = INT64_MIN;
  }
  mLastPictureUs = std::max(mLastPictureUs, presentationUs);
  const bool landing = std::exchange(mKeepNextPicture, false);
  const bool late = mPlayer && mPlayer->videoTimeIsLate(static_cast<double>(presentationUs) / kUsPerMs);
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
  abandonBeside();  // the one-thread session ends the data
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
    if (mSkipPending.exchange(false)) mPlayer->skipVideoFrames(mSkipTarget.load());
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
