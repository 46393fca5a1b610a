#include "engine/pipeline/quvix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "engine/core/engine_clock.h"
#include "engine/pipeline/udecoder_video_ios.h"
#include "ffmpeg_additions/playlist_reader.h"
#include "ffmpeg_additions/playlist_text.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/picture_memory.h"
#include "platform/thread.h"
#include "streamcache/error_tags.h"
#include "streamcache/rwstream.h"

using ffmpeg_additions::PlaylistReader;

namespace {

// The process-wide interrupt table: a pipeline is alive while its slot holds its id.
std::atomic<int> g_interrupt[kQuvixInterruptSlots];

std::atomic<int>& slotOf(int id) {
  int s = id % kQuvixInterruptSlots;
  if (s < 0) s += kQuvixInterruptSlots;
  return g_interrupt[s];
}

bool isHttpCacheTag(int e) {
  using namespace streamcache;
  return e == kH400 || e == kH401 || e == kH403 || e == kH404 || e == kH4XX || e == kH5XX;
}

// Items opened by FFmpeg's own http protocol report HTTP failures with these.
bool isHttpAvError(int e) {
  return e == AVERROR_HTTP_BAD_REQUEST || e == AVERROR_HTTP_UNAUTHORIZED || e == AVERROR_HTTP_FORBIDDEN ||
         e == AVERROR_HTTP_NOT_FOUND || e == AVERROR_HTTP_OTHER_4XX || e == AVERROR_HTTP_SERVER_ERROR;
}

}  // namespace

// ---- interrupt table --------------------------------------------------------------------------

bool Quvix::isInterrupted(int opaque) { return slotOf(opaque).load(std::memory_order_relaxed) != opaque; }

int Quvix::interruptCallback(void* opaque) {
  return isInterrupted(static_cast<int>(reinterpret_cast<intptr_t>(opaque))) ? 1 : 0;
}

int Quvix::cacheInterruptCallback(int playerId) { return isInterrupted(playerId) ? 1 : 0; }

int Quvix::interruptSlot(int id) { return slotOf(id).load(); }

// ---- life -------------------------------------------------------------------------------------

Quvix::Quvix(int id) : mId(id), mLock(ULock::kRecursive) {
#if defined(__SANITIZE_THREAD__)
  // FFmpeg's frame threads synchronise through atomics the thread checker cannot see in an
  // uninstrumented library; one decoder thread keeps its reports about our own code.
  mDecoderThreads = 1;
#endif
  reset();
}

Quvix::~Quvix() {
  // An owner that skipped stop/release must not leave threads running on a freed pipeline.
  stop();
  release();
}

void Quvix::reset() {
  ULockGuard guard(mLock);
  // Released decoders have closed queues, which lets a render or audio thread blocked on a frame
  // go; then nobody is left inside a frame or capture call while things are deleted.
  if (mAudioDecoder) mAudioDecoder->release();
  if (mVideoDecoder) mVideoDecoder->release();
  mFrameGate.lockOut();
  mCaptureGate.lockOut();
  if (mAudioDecoder) {
    mAudioDecoder->release();
    delete mAudioDecoder;
    mAudioDecoder = nullptr;
  }
  if (mVideoDecoder) {
    mVideoDecoder->release();
    delete mVideoDecoder;
    mVideoDecoder = nullptr;
  }
  if (mParser) {
    mParser->release();
    delete mParser;
    mParser = nullptr;
  }
  if (mScreenShoter) {
    mScreenShoter->release();
    delete mScreenShoter;
    mScreenShoter = nullptr;
  }
  avcodec_free_context(&mVideoCodecCtx);
  avcodec_free_context(&mAudioCodecCtx);
  mMediaFile.reset();
  mUrl.reset();
  mSource = nullptr;
  mTimeBases.clear();
  mListener.reset();
  mErrorCode = 0;
  mStop = true;
  mStreamFlags = 0;
  mIsLive = false;
  mAudioStreamIndex = mVideoStreamIndex = mClockStreamIndex = mSeekStreamIndex = -1;
  mChannels = mSampleRate = 0;
  mChannelLyt = 0;
  mSampleFmt = -1;
  mVideoWidth = mVideoHeight = mPixFmt = -1;
  mFrameRate = -1.0f;
  mDuration = 0;
  mPosition = -1;
  mSeekTarget = -1;
  mLastAudioTime = -1;
  forgetSoundHeard(false);
  mLastVideoTime = -1;
  mReadPosition = -1;
  mSeekResult = 0;
  mLastRenderTime = -1;
  mConnectDelay = -1;
  mHttpRedirDelay = 0;
  mFirstPacketTime = -1;
  mStartTime = -1;
  mFreeze = false;
  mCaptureClip = false;
  mCaptureGif = false;
  mSkipCounter = -1;
  mWantedDiscard = AVDISCARD_DEFAULT;
  mFirstPictureReady = false;
  mPicturesAsked = false;
  mFirstPictureShown = false;
  mStartedUs = -1;
  mSoundTimeStale = false;
  mState = QUVIX_IDLE;
  mCaptureGate.letIn();
  mFrameGate.letIn();
}

void Quvix::setListener(std::unique_ptr<QuvixListener> listener) {
  ULockGuard guard(mLock);
  mListener = std::move(listener);
}

void Quvix::setHardwareDecode(bool on) {
  ULockGuard guard(mLock);
  mHardwareDecode = on;
}

void Quvix::setVideoInfoListener(QuvixVideoInfoListener* listener) {
  ULockGuard guard(mLock);
  mVideoInfoListener = listener;
}

QuvixVideoInfoListener* Quvix::videoInfoListener() {
  ULockGuard guard(mLock);
  return mVideoInfoListener;
}

void Quvix::setAllowLocalFiles(bool on) {
  ULockGuard guard(mLock);
  mAllowLocalFiles = on;
}

void Quvix::setDecoderThreads(int n) {
  ULockGuard guard(mLock);
  mDecoderThreads = std::max(0, n);
}

void Quvix::notify(int msg, int param1, int param2) {
  if (mListener) mListener->notify(msg, param1, param2);
}

void Quvix::onFatal(int type, int index) {
  if (type != QUVIX_ONFATAL_TRASHCACHE) return;
  if (index < 0) return;
  const std::vector<std::string> urls = urlTable();
  if (index >= static_cast<int>(urls.size())) return;
  if (!mListener) {
    platform::log_error("Quvix::onFatal mListener == NULL");
    return;
  }
  mListener->onFatal(type, index, urls[static_cast<size_t>(index)].c_str());
}

void Quvix::onPlaylistItemOpened(int a, int b) { notify(MEDIA_INFO_INDEX_AND_CDN_IP, a, b); }

double Quvix::timeBase(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(mTimeBases.size())) return 0;
  const auto& tb = mTimeBases[static_cast<size_t>(stream)];
  if (tb.second == 0) return 0;
  return static_cast<double>(tb.first) / tb.second;
}

// ---- data source ------------------------------------------------------------------------------

int Quvix::setDataSource(const char* text, bool isLive) { return setDataSource(std::string(text ? text : ""), isLive); }

int Quvix::setDataSource(std::string text, bool isLive) {
  ULockGuard guard(mLock);
  if (!takeSource(!text.empty(), isLive)) return -1;
  mUrl = std::make_shared<const std::string>(std::move(text));
  return 0;
}

int Quvix::setDataSource(std::function<std::string()> source, bool isLive) {
  if (!source) return setDataSource(std::function<std::shared_ptr<const std::string>()>(), isLive);
  return setDataSource(
      std::function<std::shared_ptr<const std::string>()>(
          [source = std::move(source)] { return std::make_shared<const std::string>(source()); }),
      isLive);
}

int Quvix::setDataSource(std::function<std::shared_ptr<const std::string>()> source, bool isLive) {
  ULockGuard guard(mLock);
  if (!takeSource(static_cast<bool>(source), isLive)) return -1;
  mSource = std::move(source);
  return 0;
}

void Quvix::setItemAddress(std::function<std::string(const std::string& line)> address) {
  ULockGuard guard(mLock);
  mItemAddress = std::move(address);
}

bool Quvix::takeSource(bool given, bool isLive) {
  if (mState != QUVIX_IDLE || !given) {
    if (mState != QUVIX_IDLE) platform::log_error("Quvix::setDataSource QUVIX_IDLE != mState");
    mState = QUVIX_ERROR;
    notify(MEDIA_INFO_DATA_SOURCE_ERROR, 0, 0);
    return false;
  }
  mIsLive = isLive;
  mState = QUVIX_INITIALIZED;
  return true;
}

std::vector<std::string> Quvix::urlTable() const {
  // The same items, in the same order, as the playlist reader makes of the text, so that an item
  // index from a packet names its own URL whether the item is cached or direct. Made when asked (an
  // item the cache must drop is rare), not when the source is set: a long play has tens of
  // thousands of items, and the source is set on the thread that starts the play.
  std::vector<std::string> table;
  ffmpeg_additions::ParsedPlaylist parsed;
  if (!mUrl || ffmpeg_additions::parse_playlist_text(*mUrl, &parsed) != 0) return table;
  table.reserve(parsed.items.size());
  for (const auto& item : parsed.items) {
    std::string line(item.url);
    table.push_back(mItemAddress ? mItemAddress(line) : std::move(line));
  }
  return table;
}

// ---- prepare ----------------------------------------------------------------------------------

int Quvix::prepareAsync() {
  ULockGuard guard(mLock);
  if (mPrepareThreadStarted) {
    platform::log_error("Quvix::prepareAsync already started");
    return -1;
  }
  try {
    mPrepareThread = platform::start_named_thread("quvix prepare", [this] { prepare(); });
  } catch (const std::system_error&) {
    platform::log_error("Quvix::prepareAsync pthread_create failed:prepare");
    mState = QUVIX_ERROR;
    notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return -1;
  }
  mPrepareThreadStarted = true;
  return 0;
}

int Quvix::openCodec(int streamIndex, AVCodecContext** out) {
  AVStream* st = mMediaFile->stream(streamIndex);
  if (!st) return -1;
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    platform::log_error("Quvix::prepare no decoder for codec %d", st->codecpar->codec_id);
    return -1;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return -1;
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  ctx->pkt_timebase = st->time_base;
  // Sound decodes far faster than real time on one thread; pictures use FFmpeg's own choice
  // unless the owner set a count. The hardware path decodes in a session of its own and keeps
  // this context for the stream's record and format: FFmpeg's choice would make a frame thread
  // per core, each setting up a decoder of its own, on the way to the video start.
  const bool oneThread = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ||
                         (mHardwareDecode && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
  ctx->thread_count = oneThread ? 1 : mDecoderThreads;
  int r = avcodec_open2(ctx, codec, nullptr);
  if (r < 0) {
    platform::log_error("Quvix::prepare avcodec_open2 failed %d", r);
    avcodec_free_context(&ctx);
    return -1;
  }
  *out = ctx;
  return 0;
}

int Quvix::prepareAudio() {
  AVFormatContext* fc = mMediaFile->format_context();
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      mAudioStreamIndex = static_cast<int>(i);
      break;
    }
  }
  if (mAudioStreamIndex < 0) {
    platform::log_info("Quvix::prepareAudio -1 == mAudioStreamIndex, no audio stream");
    return 0;
  }
  mStreamFlags |= 1;
  const AVCodecParameters* par = fc->streams[mAudioStreamIndex]->codecpar;
  mChannels = par->ch_layout.nb_channels;
  mSampleRate = par->sample_rate;
  mSampleFmt = par->format;
  mChannelLyt = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(par->ch_layout.u.mask) : 0;
  if (mChannels < 1 || mSampleRate <= 0 || mSampleFmt < 0 || mSampleFmt >= AV_SAMPLE_FMT_NB) {
    platform::log_error("Quvix::prepareAudio bad audio parameters");
    return -1;
  }
  return openCodec(mAudioStreamIndex, &mAudioCodecCtx);
}

int Quvix::prepareVideo() {
  AVFormatContext* fc = mMediaFile->format_context();
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVStream* st = fc->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      mVideoStreamIndex = static_cast<int>(i);
      break;
    }
  }
  if (mVideoStreamIndex < 0) return 0;
  mStreamFlags |= 2;
  const AVStream* st = fc->streams[mVideoStreamIndex];
  mVideoWidth = st->codecpar->width;
  mVideoHeight = st->codecpar->height;
  mPixFmt = st->codecpar->format;
  if (mVideoWidth < 1 || mVideoHeight < 1) {
    platform::log_error("Quvix::prepareVideo bad picture size");
    return -1;
  }
  if (!mIsLive && mDuration <= 0) {
    platform::log_error("Quvix::prepareVideo no duration");
    return -1;
  }
  AVRational r = st->r_frame_rate;
  if (r.den == 0 || r.num <= 0) r = st->avg_frame_rate;
  mFrameRate = r.den == 0 ? 0.0f : static_cast<float>(r.num / r.den);
  if (mFrameRate < 1) {
    platform::log_error("Quvix::prepareVideo bad frame rate");
    return -1;
  }
  if (mPixFmt == AV_PIX_FMT_NONE) {
    platform::log_error("Quvix::prepareVideo unknown pixel format");
    return -1;
  }
  return openCodec(mVideoStreamIndex, &mVideoCodecCtx);
}

int Quvix::prepare() {
  mLock.lock();
  // The decoders, the parser and the capture thread appear while the pipeline prepares: frame and
  // capture calls meanwhile find nothing, and once let in they see every field that prepare set.
  mFrameGate.lockOut();
  mCaptureGate.lockOut();
  int cacheError = 0;
  int openResult = 0;
  if (mState != QUVIX_INITIALIZED) {
    platform::log_error("Quvix::prepare QUVIX_INITIALIZED != mState (%d)", mState.load());
    mErrorCode = QUVIX_ERR_BAD_STATE;
    prepareFailed(0, 0);
    return -1;
  }
  mState = QUVIX_PREPARING;
  if (mMediaFile) {
    mErrorCode = QUVIX_ERR_ALREADY_OPEN;
    prepareFailed(0, 0);
    return -1;
  }
  if (slotOf(mId).load() != mId) slotOf(mId).store(mId);
  if (mSource) {
    mUrl = mSource();
    mSource = nullptr;
    if (!mUrl || mUrl->empty()) {
      platform::log_error("Quvix::prepare empty data source");
      mErrorCode = QUVIX_ERR_OPEN_FAILED;
      prepareFailed(0, 0);
      return -1;
    }
  }
  mMediaFile = std::make_unique<PlaylistReader>();
  if (!mMediaFile) {
    mErrorCode = QUVIX_ERR_NO_MEMORY;
    prepareFailed(0, 0);
    return -1;
  }
  ffmpeg_additions::PlaylistOpenOptions options;
  if (mStartTime > 0) options.start_time_ms = mStartTime;
  options.interrupt.callback = &Quvix::interruptCallback;
  options.interrupt.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(mId));
  options.cache_interrupt = &Quvix::cacheInterruptCallback;
  options.item_opened = [this](int a, int b) { onPlaylistItemOpened(a, b); };
  options.allow_local_files = mAllowLocalFiles;
  options.item_address = mItemAddress;
  int64_t t0 = platform::now_ms();
  openResult = mMediaFile->open(mUrl, options);
  if (openResult < 0) {
    cacheError = rwstream_get_player_stat(kRwsStatLastError, mId);
    mConnectDelay = 0;
    mErrorCode = QUVIX_ERR_OPEN_FAILED;
    char err[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(openResult, err, sizeof err);
    platform::log_error("Quvix::prepare open failed %d (%s), cache error %d", openResult, err, cacheError);
    prepareFailed(cacheError, openResult);
    return -1;
  }
  mConnectDelay = static_cast<int>(platform::now_ms() - t0);
  mHttpRedirDelay = std::max(0, rwstream_get_player_stat(kRwsStatRedirectDelayMs, mId));
  notify(MEDIA_INFO_HTTP_VIDEO_302_DELAY, mHttpRedirDelay, 0);

  AVFormatContext* fc = mMediaFile->format_context();
  if (!fc || fc->nb_streams == 0) {
    platform::log_error("Quvix::prepare streams are invalid");
    prepareFailed(0, 0);
    return -1;
  }
  mTimeBases.clear();
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    mTimeBases.emplace_back(fc->streams[i]->time_base.num, fc->streams[i]->time_base.den);
  mDuration = mMediaFile->duration_us() / 1000;
  if (prepareAudio() != 0 || prepareVideo() != 0) {
    prepareFailed(0, 0);
    return -1;
  }
  if (mStreamFlags == 0) {
    platform::log_error("Quvix::prepare cannot find any stream info");
    mErrorCode = QUVIX_ERR_NO_STREAM;
    prepareFailed(0, 0);
    return -1;
  }
  mClockStreamIndex = mAudioStreamIndex >= 0 ? mAudioStreamIndex : mVideoStreamIndex;
  mSeekStreamIndex = mVideoStreamIndex >= 0 ? mVideoStreamIndex : mAudioStreamIndex;

  mParser = new UParser("uparser", this);
  // The reader already began at the start position ("start time" chose the item); the seek
  // puts the source on the exact key packet inside it.
  if (mStartTime > 0) {
    if (mParser->seekStreamTo(mStartTime) < 0) platform::log_error("Quvix::prepare pre seek failed");
    mStartTime = -1;
  }
  if (mParser->init() != 0) {
    prepareFailed(0, 0);
    return -1;
  }
  if (mAudioStreamIndex >= 0) {
    mAudioDecoder = new UDecoderAudio("audio decoder", this);
    if (mAudioDecoder->init() != 0) {
      prepareFailed(0, 0);
      return -1;
    }
  }
  if (mVideoStreamIndex >= 0) {
    if (mHardwareDecode)
      mVideoDecoder = new UDecoderVideoIOS("video decoder ios", this);
    else
      mVideoDecoder = new UDecoderVideo("video decoder", this);
    if (mVideoDecoder->init() != 0) {
      prepareFailed(0, 0);
      return -1;
    }
  }
  mScreenShoter = new UScreenShoter("ScreenShoter", this);
  if (mScreenShoter->init() != 0) {
    prepareFailed(0, 0);
    return -1;
  }
  mState = QUVIX_PREPARED;
  mCaptureGate.letIn();
  mFrameGate.letIn();
  mLock.unlock();
  notify(MEDIA_INFO_PREPARED, 0, 0);
  return 0;
}

void Quvix::prepareFailed(int cacheError, int openResult) {
  // Called with mLock held; the notification goes out after the unlock.
  platform::log_error("Quvix::prepare prepare failed");
  mState = QUVIX_ERROR;
  mCaptureGate.letIn();
  mFrameGate.letIn();
  mLock.unlock();
  if (cacheError == streamcache::kHABT || openResult == AVERROR_EXIT || slotOf(mId).load() != mId) {
    platform::log_error("Quvix::prepare prepare abort, ret %d, err_code %d", openResult, mErrorCode.load());
    return;
  }
  if (isHttpCacheTag(cacheError) || (mErrorCode == QUVIX_ERR_OPEN_FAILED && isHttpAvError(openResult))) {
    mErrorCode = QUVIX_ERR_HTTP;
    notify(MEDIA_INFO_HTTP_ERROR, 0, 0);
  } else if (mErrorCode == QUVIX_ERR_OPEN_FAILED) {
    platform::log_error("Quvix::prepare notify data source error");
    notify(MEDIA_INFO_DATA_SOURCE_ERROR, 0, 0);
  } else {
    platform::log_error("Quvix::prepare notify prepare error");
    notify(MEDIA_INFO_PREPARE_ERROR, 0, 0);
  }
}

// ---- start, pause, stop, release --------------------------------------------------------------

int Quvix::start() {
  mLock.lock();
  int state = mState;
  if (state == QUVIX_PAUSED) {
    // Held before its first picture (the controller lets the buffer fill): the sound's wait for
    // the first picture counts from now.
    if (!mFirstPictureReady.load()) mStartedUs = engineClock().nowUs();
    mState = QUVIX_STARTED;
    mLock.unlock();
    return QUVIX_PAUSED;
  }
  if (state == QUVIX_STARTED) {
    mLock.unlock();
    return QUVIX_STARTED;
  }
  if (state != QUVIX_PREPARED) {
    platform::log_error("Quvix::start QUVIX_PREPARED != mState");
    mLock.unlock();
    notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return state;
  }
  mStop = false;
  notify(MEDIA_INFO_VIDEO_SIZE, mVideoWidth, mVideoHeight);
  // Marked before the parser's thread is made: it holds for the first picture from its first packet.
  // Marked after the other stage threads, it read unheld for as long as making them took, which on a
  // loaded machine was seconds of the stream the first picture then had to share the machine with.
  mStartedUs = engineClock().nowUs();
  const char* failed = nullptr;
  if (!mParser || mParser->start() != 0)
    failed = "start UParser failed";
  else if (mAudioDecoder && mAudioDecoder->start() != 0)
    failed = "start Audio Decoder failed";
  else if (mVideoDecoder && mVideoDecoder->start() != 0)
    failed = "start Video Decoder failed";
  else if (!mScreenShoter || mScreenShoter->start() != 0)
    failed = "start ScreenShoter failed";
  if (failed) {
    // A stage thread the system would not make (out of threads or memory): the pipeline cannot
    // play, and says so as a failed prepare does, rather than answering "prepared" as if it had
    // started. The threads already running are stopped: nothing plays from a failed pipeline, and
    // a second start, refused now, would otherwise wait for ever to restart a thread still running.
    platform::log_error("Quvix::start %s", failed);
    stop();
    mState = QUVIX_ERROR;
    mLock.unlock();
    notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return QUVIX_ERROR;
  }
  mState = QUVIX_STARTED;
  mLock.unlock();
  notify(MEDIA_INFO_VIDEO_START, 0, 0);
  return QUVIX_PREPARED;
}

int Quvix::pause() {
  ULockGuard guard(mLock);
  if (mState == QUVIX_STARTED) {
    mState = QUVIX_PAUSED;
    return 1;
  }
  platform::log_error("Quvix::pause wrong status %d", mState.load());
  return 0;
}

void Quvix::stop() {
  slotOf(mId).store(0);
  ULockGuard guard(mLock);
  mStop = true;
  mAudioSeekSem.post();
  mVideoSeekSem.post();
  if (mScreenShoter) {
    mScreenShoter->wakeUp();
    mScreenShoter->stop();
  }
  if (mAudioDecoder) mAudioDecoder->stop();
  if (mVideoDecoder) mVideoDecoder->stop();
  if (mParser) mParser->stop();
  if (mScreenShoter) {
    // The woken capture callers return; no frame or capture call is inside the capture thread's
    // object when it goes.
    mCaptureGate.lockOut();
    UScreenShoter* shoter = mScreenShoter;
    mScreenShoter = nullptr;
    mCaptureGate.letIn();
    shoter->release();
    delete shoter;
  }
  mState = QUVIX_STOPPED;
}

void Quvix::release() {
  slotOf(mId).store(0);
  if (mPrepareThreadStarted && mPrepareThread.joinable()) mPrepareThread.join();
  mPrepareThreadStarted = false;
  // Stage threads of a pipeline released without stop would outlive what they read.
  if (!mStop.load()) stop();
  reset();
}

void Quvix::abort() { slotOf(mId).store(0); }

// ---- seeking and freezing ---------------------------------------------------------------------

int Quvix::seekTo(int ms) {
  if (ms < 0) return 0;
  ULockGuard guard(mLock);
  if (mParser) {
    mSoundTimeStale = true;
    mParser->requestSeek(ms);
    mSeekTarget = ms;
  } else {
    mStartTime = ms;
  }
  return 0;
}

bool Quvix::isSeeking() {
  UUseGuard use(mFrameGate);
  if (!use) return false;
  UParser* p = mParser;
  return p && p->seekPending();
}

int Quvix::reseekTo(int ms) {
  if (ms < 0) return 0;
  ULockGuard guard(mLock);
  if (mVideoDecoder) mVideoDecoder->onReseek(ms);
  return 0;
}

void Quvix::freeze() {
  ULockGuard guard(mLock);
  mFreeze = true;
  if (mParser) mParser->requestFreeze(true);
}

void Quvix::unfreeze() {
  ULockGuard guard(mLock);
  mFreeze = false;
  if (mParser) mParser->requestFreeze(false);
  slotOf(mId).store(mId);
}

int Quvix::doSeekVideo(int64_t ms) {
  bool seekStream = mSeekStreamIndex == mVideoStreamIndex;
  if (ms < 0) {
    if (seekStream) mSeekResult = -1;
    mVideoSeekSem.post();
    return -1;
  }
  if (mVideoDecoder) mVideoDecoder->flush();
  mKeepNextPicture = true;
  double tb = timeBase(mVideoStreamIndex);
  double target = tb > 0 ? static_cast<double>(static_cast<int64_t>(static_cast<double>(ms) / tb / 1000.0)) : 0;
  UQueue* q = mParser ? mParser->videoQueue() : nullptr;
  while (q) {
    ULink* head = q->peek();
    if (!head) break;
    if (head->flags == kLinkFlagKey && head->time >= target) {
      if (seekStream) mSeekResult = 1;
      mVideoSeekSem.post();
      return 1;
    }
    ULink* l = q->flush_get(0);
    if (l) putPacket(l);
  }
  // The picture shown before the seek is no longer where playback is: until the first picture from
  // the new place is handed out, the sound alone moves the position (else a seek backwards would
  // report the old place again as soon as the sound takes its first frame).
  {
    std::lock_guard<std::mutex> lock(mVideoTimeLock);
    ++mVideoSeeks;
    mLastVideoTime = -1;
  }
  if (seekStream) mSeekResult = 0;
  mVideoSeekSem.post();
  return 0;
}

int Quvix::doSeekAudio(int64_t ms) {
  bool seekStream = mSeekStreamIndex == mAudioStreamIndex;
  if (ms < 0) {
    if (seekStream) mSeekResult = -1;
    mAudioSeekSem.post();
    return -1;
  }
  if (mAudioDecoder) mAudioDecoder->flush();
  // What the output still holds of the old position is dropped, and its sound no longer counts.
  forgetSoundHeard(true);
  if (mSoundForgottenHook) mSoundForgottenHook();
  double tb = timeBase(mAudioStreamIndex);
  double target = tb > 0 ? static_cast<double>(static_cast<int64_t>(static_cast<double>(ms) / tb / 1000.0)) : 0;
  UQueue* q = mParser ? mParser->audioQueue() : nullptr;
  while (q) {
    ULink* head = q->peek();
    if (!head) break;
    if (head->time >= target) {
      if (seekStream) mSeekResult = 1;
      mAudioSeekSem.post();
      return 1;
    }
    ULink* l = q->flush_get(0);
    if (l) putPacket(l);
  }
  mLastAudioTime = -1;
  if (seekStream) mSeekResult = 0;
  mAudioSeekSem.post();
  return 0;
}

void Quvix::skipVideoFrames(int64_t ms) {
  if (ms < 0 || !mVideoDecoder || !mParser) return;
  UQueue* q = mParser->videoQueue();
  if (mParser->findKeyPacket(0) < 0) {
    platform::log_info("Quvix::skipVideoFrames no keyframe, return");
    return;
  }
  mVideoDecoder->flush();
  double tb = timeBase(mVideoStreamIndex);
  double target = tb > 0 ? static_cast<double>(ms) / tb / 1000.0 : 0;
  for (;;) {
    ULink* head = q->peek();
    if (!head) {
      platform::log_info("Quvix::skipVideoFrames exit without a keyframe");
      return;
    }
    if (head->flags == kLinkFlagKey) {
      if (head->time >= target) {
        platform::log_info("Quvix::skipVideoFrames meet a keyframe");
        return;
      }
      if (mParser->findKeyPacket(1) < 0) {
        platform::log_info("Quvix::skipVideoFrames no more keyframes, return");
        return;
      }
    }
    ULink* l = q->flush_get(0);
    if (!l) return;
    platform::log_info("Quvix::skipVideoFrames drop packet %lld", static_cast<long long>(l->timeMs));
    putPacket(l);
  }
}

void Quvix::skipAudioFrames(int64_t ms) {
  if (ms < 0 || !mAudioDecoder || !mParser) return;
  mAudioDecoder->flush();
  double tb = timeBase(mAudioStreamIndex);
  double target = tb > 0 ? static_cast<double>(ms) / tb / 1000.0 : 0;
  UQueue* q = mParser->audioQueue();
  while (ULink* head = q->peek()) {
    if (head->time >= target) break;
    ULink* l = q->flush_get(0);
    if (!l) break;
    putPacket(l);
  }
}

// ---- buffering and positions ------------------------------------------------------------------

int64_t Quvix::getDuration() { return mState >= QUVIX_PREPARED ? mDuration : 0; }

int64_t Quvix::getReadPosition() { return std::max<int64_t>(0, mReadPosition.load()); }

int Quvix::isBufferEnough(int seconds) {
  UUseGuard use(mFrameGate);
  if (!use) return 0;
  UParser* p = mParser;
  return p ? p->isBufferEnough(seconds) : 0;
}

int Quvix::getReadKB() {
  UUseGuard use(mFrameGate);
  if (!use) return 0;
  UParser* p = mParser;
  return p ? static_cast<int>(p->bytesRead() / 1000) : 0;
}

void Quvix::noteFirstPacket(int64_t ms) {
  if (mFirstPacketTime.load() < 0) mFirstPacketTime = ms;
}

void Quvix::applyPositionRule(int64_t t) {
  if (t <= 0) return;
  int64_t pos = mPosition.load();
  if (pos < t || pos > t + 1000) mPosition = t;
}

// ---- packets and frames -----------------------------------------------------------------------

ULink* Quvix::getVideoPacket(bool block) {
  UParser* p = mParser;
  if (!p || !p->videoQueue()) return nullptr;
  return p->videoQueue()->flush_get(block ? 1 : 0);
}

ULink* Quvix::getAudioPacket(bool block) {
  UParser* p = mParser;
  if (!p || !p->audioQueue()) return nullptr;
  return p->audioQueue()->flush_get(block ? 1 : 0);
}

void Quvix::putPacket(ULink* link) {
  UParser* p = mParser;
  if (p && p->pool()) p->pool()->put(link);
}

void Quvix::forgetSoundHeard(bool newPosition) {
  std::lock_guard<std::mutex> lock(mHeardLock);
  // Under the lock reports are taken under: a report of the old position came before (and is
  // dropped here) or finds the count moved on. Counted after dropping, a report in between was kept.
  if (newPosition) mSoundSeeks.fetch_add(1);
  mHeardMs = -1;
  mHeardAtUs = -1;
  mHeardStepMs = 0;
  mSoundStartMs = -1;
}

void Quvix::noteSoundHeard(uint64_t seeks, double untilMs, double stepMs) {
  std::lock_guard<std::mutex> lock(mHeardLock);
  if (seeks != mSoundSeeks.load()) return;
  mHeardMs = untilMs;
  mHeardAtUs = engineClock().nowUs();
  mHeardStepMs = std::max(0.0, stepMs);
}

int64_t Quvix::pictureDueMs() const {
  const double fps = mFrameRate > 0 ? mFrameRate : 25.0;
  return std::min<int64_t>(kVideoDueMs, static_cast<int64_t>(500.0 / fps));
}

double Quvix::soundClockMs() const {
  {
    std::lock_guard<std::mutex> lock(mHeardLock);
    if (mHeardMs >= 0) {
      // Between two reports the sound plays on; past the next buffer's end it is not known to.
      const double since = static_cast<double>(std::max<int64_t>(engineClock().nowUs() - mHeardAtUs, 0)) / 1000.0;
      return mHeardMs + std::min(since, mHeardStepMs);
    }
  }
  const int64_t start = mSoundStartMs.load();
  if (start >= 0) return static_cast<double>(start);
  return static_cast<double>(mLastAudioTime.load());
}

bool Quvix::soundPlayedOut() const {
  if (mAudioStreamIndex < 0) return true;
  const int64_t taken = mLastAudioTime.load();
  UDecoder* decoder = mAudioDecoder;
  const bool decoded = decoder == nullptr || decoder->framesReady() == 0;
  std::lock_guard<std::mutex> lock(mHeardLock);
  // Nothing taken or nothing heard (no output that reports what it played): nothing to wait for.
  if (taken < 0 || mHeardMs < 0) return true;
  if (decoded && mHeardMs >= static_cast<double>(taken)) return true;
  // A device that stopped reporting (paused, gone) is not waited for.
  return engineClock().nowUs() - mHeardAtUs > kSoundPlayingReportUs;
}

bool Quvix::videoTimeIsLate(double ms, double frames) const {
  if (mAudioStreamIndex < 0 || mLastAudioTime.load() < 0 || mSoundTimeStale.load()) return false;
  const double frameMs = 1000.0 / (mFrameRate > 0 ? mFrameRate : 25.0);
  return ms < soundClockMs() - frames * frameMs;
}

int Quvix::synchronizeVideo(double video) {
  const int64_t now = engineClock().nowUs();
  const double fps = mFrameRate > 0 ? mFrameRate : 25.0;
  auto pace = [&](double periodUs) {
    int64_t last = mLastRenderTime.load();
    if (last < 1) return 1;
    return (now - last) >= static_cast<int64_t>(periodUs) ? 0 : 1;
  };
  if (mAudioStreamIndex < 0) {
    if (mVideoStreamIndex < 0) return 0;
    if (mLastRenderTime.load() < 0) return 0;
    return pace(1000000.0 / fps);
  }
  UParser* p = mParser;
  if (!p || !p->audioQueue() || p->audioQueue()->size() == 0 || mLastAudioTime.load() < 0) {
    const bool soundHeld = mLastAudioTime.load() < 0 && soundWaitsForPicture();
    // The first picture waits for the sound to start, but not once the sound has started or no more
    // can come: a short item whose sound was played out before its first picture was due would
    // otherwise never show a picture nor end. Nor while the sound waits for this picture: it is
    // drawn first, and the sound starts once it is on screen.
    if (mLastRenderTime.load() < 1 && (mLastAudioTime.load() >= 0 || (p && p->atEnd()) || soundHeld)) return 0;
    // The pictures after it wait with the sound.
    if (soundHeld) return 1;
    return pace(1000000.0 / fps);
  }
  // Against the sound as heard: what is handed to the device plays only after its buffer's depth.
  int64_t diff = static_cast<int64_t>(video - soundClockMs());
  if (diff < -400) {
    if (mSkipCounter < 0) mWantedDiscard = AVDISCARD_NONREF;
    mSkipCounter = 0;
    if (diff <= -1501) {
      platform::log_info("Quvix::synchronizeVideo video too slow, audio: %lld, video: %f",
                         static_cast<long long>(mLastAudioTime.load()), video);
      if (mVideoDecoder) mVideoDecoder->requestSkip(0);
    }
    return 0;
  }
  if (mSkipCounter >= 64) {
    mWantedDiscard = AVDISCARD_DEFAULT;
    mSkipCounter = -1;
  } else if (mSkipCounter >= 0) {
    ++mSkipCounter;
  }
  if (diff <= pictureDueMs()) return 0;
  if (diff <= 400) return pace(8000000.0 / fps);
  platform::log_info("Quvix::synchronizeVideo video too fast");
  return pace(10000000.0 / fps);
}

ULink* Quvix::getVideoFrame(VideoFrameInfo* info, bool force) {
  UUseGuard use(mFrameGate);
  if (!use) return nullptr;
  UDecoder* dec = mVideoDecoder;
  // Failed (a start whose threads could not all be made): what was decoded before is not played.
  if (!dec || mState == QUVIX_PAUSED || mState == QUVIX_ERROR) return nullptr;
  if (force) return dec->getFrame(info, true);
  mPicturesAsked.store(true, std::memory_order_relaxed);
  uint64_t seeks;
  {
    std::lock_guard<std::mutex> lock(mVideoTimeLock);
    seeks = mVideoSeeks;
  }
  // Only the time of the next frame is read, under the queue's lock: a seek on the decoder thread
  // may take the node back and fill it again at any moment.
  double nextTime = 0;
  if (!dec->peekFrameTime(&nextTime)) return nullptr;
  if (synchronizeVideo(nextTime) == 1) return nullptr;
  ULink* frame = dec->getFrame(info, false);
  if (!frame) return nullptr;
  // A picture behind the sound by more than two frames is passed over when the next one is due as
  // well: the picture catches up with the sound instead of trailing it by the queue's length. The
  // first picture after a seek is its landing and is never passed over.
  const bool landing = mKeepNextPicture.exchange(false);
  while (!landing && videoTimeIsLate(frame->time)) {
    double later = 0;
    const double audio = soundClockMs();
    if (!dec->peekFrameTime(&later) || later - audio > static_cast<double>(pictureDueMs())) break;
    VideoFrameInfo laterInfo;
    ULink* next = dec->getFrame(info ? &laterInfo : nullptr, false);
    if (!next) break;
    dec->putFrame(frame);
    mLateFramesDropped.fetch_add(1, std::memory_order_relaxed);
    frame = next;
    if (info) *info = laterInfo;
  }
  if (mPictureTakenHook) mPictureTakenHook(frame);
  {
    // A seek that flushed the decoder since this picture was taken has reset the time: the picture
    // is of the old position and its time must not come back.
    std::lock_guard<std::mutex> lock(mVideoTimeLock);
    if (seeks == mVideoSeeks) mLastVideoTime = static_cast<int64_t>(frame->time);
  }
  applyPositionRule(std::max(mLastAudioTime.load(), mLastVideoTime.load()));
  mLastRenderTime = engineClock().nowUs();
  if (mCaptureClip || mCaptureGif) captureVideoFrame(frame);
  return frame;
}

void Quvix::captureVideoFrame(const ULink* frame) {
  UUseGuard use(mCaptureGate);
  UScreenShoter* shoter = use ? mScreenShoter : nullptr;
  if (!shoter) return;
  if (mCaptureClip) shoter->writeVideoData(frame);
  if (mCaptureGif) {
    // A tightly packed NV12 copy at the picture's own size (the slot's rows may be padded), in our
    // own picture memory (not av_malloc, which the thread checker's FFmpeg entries name).
    const int w = frame->width & ~1, h = frame->height & ~1;
    auto* copy = static_cast<uint8_t*>(platform::picture_memory_alloc(static_cast<size_t>(w * h * 3 / 2)));
    if (copy && w > 0 && h > 0) {
      const auto* src = static_cast<const uint8_t*>(frame->item);
      for (int y = 0; y < h; ++y) std::memcpy(copy + y * w, src + y * frame->stride, static_cast<size_t>(w));
      const uint8_t* uv = src + frame->stride * frame->rows;
      for (int y = 0; y < h / 2; ++y)
        std::memcpy(copy + w * h + y * w, uv + y * frame->stride, static_cast<size_t>(w));
      UAVData d{1, copy, copy, 0, AV_PIX_FMT_NV12, w, h};
      if (shoter->putAVData(&d) != 0) std::free(copy);
    } else {
      std::free(copy);
    }
  }
}

int Quvix::screenShotOneFrame(const char* outPath, int width, int height, int format, const char* logoPath,
                              int logoWidth, int logoHeight, int logoX, int logoY) {
  UUseGuard use(mCaptureGate);
  UScreenShoter* shoter = use ? mScreenShoter : nullptr;
  if (!shoter || mVideoStreamIndex < 0) return -1;
  return shoter->setup(outPath, width, height, format, logoPath, logoWidth, logoHeight, logoX, logoY) == 0 ? 0 : -1;
}

int Quvix::screenShotFrames(const char* outPath, int width, int height, int type, const char* logoPath,
                            int logoWidth, int logoHeight, int logoX, int logoY) {
  UUseGuard use(mCaptureGate);
  UScreenShoter* shoter = use ? mScreenShoter : nullptr;
  if (!shoter || mVideoStreamIndex < 0) return -1;
  if (shoter->setup(outPath, width, height, type, logoPath, logoWidth, logoHeight, logoX, logoY) != 0) return -1;
  if (shoter->prepareFrames() != 0) return -1;
  if (type == CAPTURE_GIF) mCaptureGif = true;
  if (type == CAPTURE_CLIP) mCaptureClip = true;
  return 0;
}

int Quvix::screenShotFramesEnd() {
  mCaptureGif = false;
  mCaptureClip = false;
  UUseGuard use(mCaptureGate);
  UScreenShoter* shoter = use ? mScreenShoter : nullptr;
  // Callers test for -1: an encoder's or muxer's own error code is a failure like any other.
  return shoter && shoter->shotFramesEnd() == 0 ? 0 : -1;
}

int Quvix::postSnapshot(const uint8_t* rgba, int width, int height) {
  UUseGuard use(mCaptureGate);
  UScreenShoter* shoter = use ? mScreenShoter : nullptr;
  if (!shoter || !rgba || width < 1 || height < 1) return -1;
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  auto* copy = static_cast<uint8_t*>(std::malloc(bytes));
  if (!copy) return -1;
  std::memcpy(copy, rgba, bytes);
  UAVData d{1, copy, copy, 0, AV_PIX_FMT_RGBA, width, height};
  if (shoter->putAVData(&d) != 0) {
    std::free(copy);
    return -1;
  }
  return 0;
}

void Quvix::putVideoFrame(ULink* link) {
  UUseGuard use(mFrameGate);
  UDecoder* dec = use ? mVideoDecoder : nullptr;
  if (dec && link) {
    dec->putFrame(link);
    // Given back after it was drawn (or passed by with drawing off): the sound may start.
    mFirstPictureShown.store(true, std::memory_order_relaxed);
  }
}

bool Quvix::firstPictureDue() const {
  // Paused (the controller lets the buffer fill before it starts, or again when it ran low), the
  // picture is not due yet.
  // Still prepared with a start time: the start is making the stage threads, the parser's first.
  const int64_t started = mStartedUs.load();
  const int state = mState.load();
  if (started < 0 || (state != QUVIX_STARTED && state != QUVIX_PREPARED) ||
      mFirstPictureShown.load(std::memory_order_relaxed) || mFirstPictureReady.load(std::memory_order_relaxed))
    return false;
  return engineClock().nowUs() - started < kFirstPictureWaitUs;
}

bool Quvix::soundWaitsForPicture() {
  if (mFirstPictureReady.load(std::memory_order_relaxed)) return false;
  UDecoder* video = mVideoDecoder;
  UParser* p = mParser;
  double time = 0;
  const int64_t started = mStartedUs.load();
  const bool noMoreVideo = p && p->atEnd() && p->videoQueue() && p->videoQueue()->size() == 0;
  // A render thread that draws the pipeline (it set up for it or asked for pictures, or it is
  // connected to and its first turn is still to come) takes the first one as soon as it is decoded
  // (see synchronizeVideo) and draws it; the sound starts once it is shown and the decoder has a
  // few more ready (or no more video can come; the parser may well have read a short item whole
  // long before). Without one, nobody would give a picture back: the sound starts with the first
  // decoded picture.
  const bool drawn =
      mPicturesAsked.load(std::memory_order_relaxed) || mRenderConnected.load(std::memory_order_relaxed);
  bool pictureReady = false;
  if (!drawn)
    pictureReady = video && video->peekFrameTime(&time);
  else if (mFirstPictureShown.load())
    pictureReady = video && video->framesReady() >= kStartPicturesAhead;
  bool givenUp = started < 0;
  if (!givenUp && video && !noMoreVideo && !pictureReady) {
    const int64_t waited = engineClock().nowUs() - started;
    givenUp = waited >= kFirstPictureWaitUs;
    if (givenUp)
      platform::log_info("Quvix: the sound starts without the first picture, %lld ms after the start (render "
                         "thread %d, pictures ready %d)",
                         static_cast<long long>(waited / 1000), drawn ? 1 : 0, video->framesReady());
  }
  if (!video || noMoreVideo || pictureReady || givenUp) {
    mFirstPictureReady = true;
    return false;
  }
  return true;
}

ULink* Quvix::getAudioFrame(void*, bool block) {
  UUseGuard use(mFrameGate);
  UDecoder* dec = use ? mAudioDecoder : nullptr;
  if (!dec || mState == QUVIX_PAUSED || mState == QUVIX_ERROR) return nullptr;
  if (soundWaitsForPicture()) return nullptr;
  ULink* frame = dec->getFrame(nullptr, block);
  if (!frame) return nullptr;
  mLastAudioTime = static_cast<int64_t>(frame->time);
  int64_t unset = -1;
  mSoundStartMs.compare_exchange_strong(unset, static_cast<int64_t>(frame->time));
  mSoundTimeStale = false;
  applyPositionRule(std::max(mLastAudioTime.load(), mLastVideoTime.load()));
  if (mCaptureClip) {
    UUseGuard capture(mCaptureGate);
    if (capture && mScreenShoter) mScreenShoter->writeAudioData(frame);
  }
  return frame;
}

void Quvix::putAudioFrame(ULink* link) {
  UUseGuard use(mFrameGate);
  UDecoder* dec = use ? mAudioDecoder : nullptr;
  if (dec && link) dec->putFrame(link);
}
