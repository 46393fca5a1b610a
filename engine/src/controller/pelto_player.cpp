// The playlist controller: construction and destruction, the data source, the pipeline slots and
// the SDK's operations. The message pump is in pelto_player_pump.cpp, mid-roll, quality switch and
// seek in pelto_player_changes.cpp.
#include "engine/controller/pelto_player.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "engine/controller/parses_list.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/output/urender_by_egl.h"
#include "ffmpeg_additions/shared_state.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process_memory.h"
#include "platform/thread.h"
#include "streamcache/rwstream.h"

namespace {

std::atomic<int> gPipelineCounter{0};

// The stream-cache address of a segment line is the line between these two: the cache downloads it
// and the pipeline reads it.
std::string streamAddressHead(int family, int id) {
  return "rwstream://[[:ads=\"" + std::string(family == kFamilyVideo ? "0" : "1") + "\":]][[:playerid=\"" +
         std::to_string(id) + "\":]][[:url=\"";
}
constexpr std::string_view kStreamAddressTail = "\":]]";

// The playlist's lines the log shows; a long answer has tens of thousands, and a log line each
// held the caller's thread (the app's main thread) for most of a second.
constexpr size_t kLoggedLines = 32;
constexpr std::string_view kHttp = "http://";

// The address the pipeline opens an item line by: an "http://" line's stream-cache address, any
// other line as it is. Made as an item is opened, not for every line of the text: a long play's
// text stays one text, not a second, longer one of every address.
std::function<std::string(const std::string&)> streamAddressOf(int family, int id) {
  return [head = streamAddressHead(family, id)](const std::string& line) {
    if (std::string_view(line).substr(0, kHttp.size()) != kHttp) return line;
    std::string address;
    address.reserve(head.size() + line.size() + kStreamAddressTail.size());
    address.append(head).append(line).append(kStreamAddressTail);
    return address;
  };
}

// Logs the first lines of `text` as the pipeline opens them and how many there are.
void logPlaylist(const std::string& text, const std::function<std::string(const std::string&)>& address) {
  const std::string_view all(text);
  size_t lines = 0, addresses = 0, pos = 0;
  while (pos <= all.size()) {
    const size_t nl = all.find('\n', pos);
    const std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl == std::string_view::npos && line.empty()) break;
    const bool isAddress = line.substr(0, kHttp.size()) == kHttp;
    if (isAddress) ++addresses;
    if (lines < kLoggedLines) platform::log_info("%s", address(std::string(line)).c_str());
    ++lines;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines > kLoggedLines)
    platform::log_info("PeltoPlayer::createQuvix %zu lines (%zu addresses), the first %zu shown", lines, addresses,
                       kLoggedLines);
}

// The pipeline reads playlist texts only: a single address (an ad, or a video given as one address)
// becomes a playlist of one item.
bool isPlaylist(const std::string& text) { return text.rfind("#PLSEXTM3U", 0) == 0; }

std::string asPlaylist(const std::string& text, int seconds) {
  if (isPlaylist(text)) return text;
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return text;
  std::string url = text.substr(b, e + 1 - b);
  if (url.find('\n') != std::string::npos) return text;
  const int s = std::max(0, seconds);
  return "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int64_t>(s) * 1000) +
         "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(s) + "\n" + url + "\n#EXT-X-ENDLIST";
}

}  // namespace

PeltoPlayer::Limits& PeltoPlayer::limits() {
  static Limits l;
  return l;
}

void PeltoPlayer::resetLimits() {
  Limits& l = limits();
  l.prepareTimeoutUs = 10000000;
  l.stallLimitUs = 30000000;
  l.bufferThreshold = 5;
  l.tickPeriodUs = 500000;
  l.switchPeriodUs = 55000;
  l.switchChecks = 181;
}

int PeltoPlayer::lastPipelineId() { return gPipelineCounter.load(); }

// ---- listener of one pipeline -----------------------------------------------------------------

uint32_t PeltoPlayerListener::messageWord(int msg, int family, int index) {
  static const int offsets[] = {0, QUVIX_PRE_AD_MSG, QUVIX_POST_AD_MSG, QUVIX_MID_AD_MSG};
  if (family < 0 || family > 3) return 0;
  const uint32_t code = static_cast<uint32_t>(msg + offsets[family]) & kMsgCodeMask;
  const uint32_t idx = static_cast<uint32_t>(std::clamp(index, 0, kMsgIndexMax));
  return code | (idx << kMsgIndexShift);
}

void PeltoPlayerListener::notify(int msg, int param1, int param2) {
  if (!mPlayer) {
    platform::log_error("PeltoPlayerListener::notify mPlayer==NULL,mType=%d", mType);
    return;
  }
  if (mType < 0 || mType > 3) {
    platform::log_error("PeltoPlayerListener::notify mType=%d,NOT DEFINED", mType);
    return;
  }
  mPlayer->postMessage(messageWord(msg, mType, mIndex), param1, param2);
}

void PeltoPlayerListener::onFatal(int type, int value, const char* opaque) {
  platform::log_info("PeltoPlayerListener::onFatal type %d, value %d, opaque %p", type, value,
                     static_cast<const void*>(opaque));
  if (type != QUVIX_ONFATAL_TRASHCACHE) return;
  if (!mPlayer) {
    platform::log_error("PeltoPlayerListener::onFatal QUVIX_ONFATAL_TRASHCACHE mPlayer==NULL");
    return;
  }
  if (value >= 0 && opaque) {
    platform::log_info("PeltoPlayerListener::onFatal QUVIX_ONFATAL_TRASHCACHE setTrashCache pid %d, url %s", value,
                       opaque);
    mPlayer->setTrashCache(opaque);
  }
}

// ---- construction -----------------------------------------------------------------------------

PeltoPlayer::PeltoPlayer() {
  platform::log_info("PeltoPlayer::PeltoPlayer enter");
  mState = 0;
  staticLock().lock();
  staticLock().unlock();
  ff_set_status_code(0);
  mQueue = std::make_unique<UMsgQueue>();
  try {
    mMsgThread = platform::start_named_thread("msgThread", [this] { msgThread(); });
    mMsgThreadId = mMsgThread.get_id();
    mMsgThreadStarted = true;
  } catch (const std::system_error&) {
    platform::log_error("pthread_create msgThread start failed");
  }
  mTickTimer = std::make_unique<UTimer>(&PeltoPlayer::onTickTimer, this, limits().tickPeriodUs.load());
  mTickTimer->start();
  mSwitchTimer = std::make_unique<UTimer>(&PeltoPlayer::onSwitchTimer, this, limits().switchPeriodUs.load());
  mAudio = std::make_unique<URenderAudioQueue>("audioqueue", this);
  mAudio->start();
  mRender = std::make_unique<URenderByEgl>("render", this, URENDER_MODE_NORMAL);
  mRender->start();
  mRenderNow = mRender.get();
  mState = 1;
  platform::log_info("PeltoPlayer::PeltoPlayer exit");
}

PeltoPlayer::~PeltoPlayer() {
  platform::log_info("PeltoPlayer::~PeltoPlayer enter");
  mTickTimer.reset();
  mSwitchTimer.reset();
  mState = 9;
  mQuit = true;
  if (mQueue) mQueue->send(kMsgWakeUp, 0, 0);
  if (mMsgThreadStarted && mMsgThread.joinable()) mMsgThread.join();
  platform::log_info("mMsgThread pthred_join end");
  // The pipelines go before the queue: their threads post into it until they are stopped.
  reset();
  mListener = nullptr;
  mQueue.reset();
  mRenderNow = nullptr;
  if (mAudio) mAudio->stop();
  mAudio.reset();
  mRender.reset();
  mRetiredRenders.clear();
  {
    ULockGuard guard(mLock);
    mCurADType = -1;
    mCurIndex = 0;
    mSwitching = false;
    mPre = {};
    mPost = {};
    mMid = {};
    mVideoText = std::make_shared<const std::string>();
  }
  rwstream_clear_redirects();
  std::lock_guard<std::mutex> trash(mTrashMutex);
  for (auto& url : mTrash) {
    if (url.empty()) continue;
    rwstream_trash(url.c_str());
    platform::log_info("PeltoPlayer::~PeltoPlayer clean cache %s", url.c_str());
    url.clear();
  }
  // The play's frames, packets and buffers are gone: their pages go back to the system rather than
  // wait in the allocator for a next play (on a thread of its own: this runs where the player is let
  // go, the main thread as a screen closes).
  platform::release_free_memory_soon();
  platform::log_info("PeltoPlayer::~PeltoPlayer exit");
}

void PeltoPlayer::notify(int msg, int param1, int param2) {
  if (QuvixListener* l = mListener.load()) l->notify(msg, param1, param2);
}

void PeltoPlayer::emit(int msg, int p1, int p2) {
  mOutbox.push_back(UMsg{msg, p1, p2});
  // Codes made on another thread are delivered by the message thread, in order with the rest.
  if (std::this_thread::get_id() != mMsgThreadId) postMessage(kMsgWakeUp, 0, 0);
}

void PeltoPlayer::setListener(QuvixListener* listener) {
  ULockGuard guard(mLock);
  mListener = listener;
}

void PeltoPlayer::setVideoInfoListener(QuvixVideoInfoListener* listener) {
  ULockGuard guard(mLock);
  mVideoInfoListener = listener;
}

int PeltoPlayer::setHardwareDecode(int flag) {
  ULockGuard guard(mLock);
  mHardwareDecode = flag != 0;
  return 0;
}

void PeltoPlayer::setAudioSink(std::shared_ptr<platform::AudioSink> sink) {
  if (mAudio) mAudio->setSink(std::move(sink));
}

// ---- pipeline slots ---------------------------------------------------------------------------

void PeltoPlayer::setSlot(QuvixPtr& slot, QuvixPtr value) {
  std::lock_guard<std::mutex> guard(mSlotsMutex);
  slot = std::move(value);
}

PeltoPlayer::QuvixPtr PeltoPlayer::takeSlot(QuvixPtr& slot) {
  std::lock_guard<std::mutex> guard(mSlotsMutex);
  return std::exchange(slot, nullptr);
}

PeltoPlayer::QuvixPtr PeltoPlayer::readSlot(const QuvixPtr& slot) {
  std::lock_guard<std::mutex> guard(mSlotsMutex);
  return slot;
}

bool PeltoPlayer::hasCurrent() { return mCurPlayer != nullptr; }

void PeltoPlayer::dropPipeline(QuvixPtr q) {
  if (!q) return;
  q->stop();
  q->release();
  // A getter may still hold it for a moment; its threads are already gone.
}

void PeltoPlayer::connectOutputs(Quvix* q) {
  disconnectOutputs();
  if (!q) return;
  if (mRender) mRender->connect(q);
  if (mAudio) mAudio->connect(q);
}

void PeltoPlayer::disconnectOutputs() {
  if (mAudio) mAudio->disconnect();
  if (mRender) mRender->disconnect();
}

int PeltoPlayer::pipelineCount() {
  std::lock_guard<std::mutex> guard(mSlotsMutex);
  return (mCurPlayer ? 1 : 0) + (mBackupPlayer ? 1 : 0) + (mPreloadPlayer ? 1 : 0) + (mMidPreloadPlayer ? 1 : 0) +
         (mCousinPlayer ? 1 : 0);
}

std::shared_ptr<Quvix> PeltoPlayer::currentPipeline() { return readSlot(mCurPlayer); }

// ---- data source ------------------------------------------------------------------------------

int PeltoPlayer::parseUrl(std::string input) {
  if (input.empty()) {
    platform::log_error("PeltoPlayer::parseUrl input url size is 0");
    return -1;
  }
  // A control character in a line could end up in a request line or split an address.
  if (hasControlCharacters(input)) {
    platform::log_error("PeltoPlayer::parseUrl control character in text");
    return -1;
  }
  // One copy of the text is kept: a long play's text runs to megabytes, and this runs on the thread
  // that starts the play.
  ParsesList list(std::move(input));
  if (list.parses() == 0) {
    platform::log_info("parses_list.parses() success");
    if (!list.text().empty()) mVideoText = std::make_shared<const std::string>(list.takeText());
    auto fill = [](AdGroup& g, const std::vector<std::pair<std::string, int>>& entries) {
      g = {};
      if (entries.size() > kMaxAdsPerGroup)
        platform::log_error("PeltoPlayer::parseUrl %zu ads in a group, the first %d are kept", entries.size(),
                            kMaxAdsPerGroup);
      const size_t n = std::min<size_t>(entries.size(), kMaxAdsPerGroup);
      for (size_t i = 0; i < n; ++i) {
        g.urls.push_back(entries[i].first);
        g.durations.push_back(entries[i].second);
        g.total += entries[i].second;
      }
    };
    if (!list.preAds().empty()) {
      fill(mPre, list.preAds());
      platform::log_info("all pre ad times %d", mPre.total);
    }
    if (!list.midAds().empty()) {
      mMidADFinished = false;
      fill(mMid, list.midAds());
      platform::log_info("all mid ad times %d", mMid.total);
    }
    if (list.startTime() > 0) mVideoStartMs = list.startTime();
  } else {
    // Not parsed: the text as it came.
    mVideoText = std::make_shared<const std::string>(list.takeText());
  }
  const std::string& video = *mVideoText;
  if (!video.empty() && video.find("#EXTINF:") != std::string::npos) {
    mNetworkPlaylist = video.find("http://") != std::string::npos || video.find("HTTP://") != std::string::npos ||
                       video.find("p2p://") != std::string::npos || video.find("P2P://") != std::string::npos;
  }
  return 0;
}

PeltoPlayer::QuvixPtr PeltoPlayer::createQuvix(std::shared_ptr<const std::string> text, int family, int index,
                                               bool prepare, int64_t startMs, int seconds) {
  const int id = ++gPipelineCounter;
  auto q = std::make_shared<Quvix>(id);
  q->setListener(std::make_unique<PeltoPlayerListener>(this, index, family));
  q->setHardwareDecode(mHardwareDecode);
  const bool live = mIsLive;
  // A live text is read as it is; any other's "http://" items through the stream cache.
  auto address = live ? nullptr : streamAddressOf(family, id);
  q->setItemAddress(address);
  q->setDataSource(
      std::function<std::shared_ptr<const std::string>()>(
          [text = std::move(text), address = std::move(address), seconds]() -> std::shared_ptr<const std::string> {
            auto items = isPlaylist(*text) ? text : std::make_shared<const std::string>(asPlaylist(*text, seconds));
            if (address) logPlaylist(*items, address);
            return items;
          }),
      live);
  // A start position from the text may exceed an int; cut down, it stays past the end instead of
  // wrapping to an early or negative time.
  if (startMs >= 1) q->seekTo(static_cast<int>(std::min<int64_t>(startMs, std::numeric_limits<int>::max())));
  if (prepare) q->prepareAsync();
  return q;
}

int PeltoPlayer::setDataSourceCommon(const char* text, int isLive) {
  return setDataSourceCommon(std::string(text ? text : ""), isLive);
}

int PeltoPlayer::setDataSourceCommon(std::string text, int isLive) {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::setDataSourceCommon enter");
  mIsLive = isLive != 0;
  if (parseUrl(std::move(text)) != 0) {
    platform::log_error("PeltoPlayer::setDataSourceCommon parseUrl failed");
    return -1;
  }
  if (mMid.count() > 0) {
    mPlayMode = 2;
    if (!mMidPreloadPlayer) {
      platform::log_info("PeltoPlayer::setDataSourceCommon PreAD Quvix setDataSource");
      mMidPreloadIndex = 0;
      setSlot(mMidPreloadPlayer, createQuvix(mMid.urls[0], kFamilyMidAd, 0, false, -1, mMid.durations[0]));
    }
  } else if (mPre.count() > 0) {
    mPlayMode = 1;
  } else if (!mVideoText->empty()) {
    mPlayMode = 3;
  }
  int result = -1;
  if (mPre.count() > 0 && !mPreloadPlayer) {
    platform::log_info("PeltoPlayer::setDataSourceCommon PreAD Quvix setDataSource");
    mNextType = kFamilyPreAd;
    mNextIndex = 0;
    setSlot(mPreloadPlayer, createQuvix(mPre.urls[0], kFamilyPreAd, 0, false, -1, mPre.durations[0]));
    result = 0;
  } else if (!mVideoText->empty() && !mPreloadPlayer) {
    platform::log_info("PeltoPlayer::setDataSourceCommon Video Quvix setDataSource");
    mNextType = kFamilyVideo;
    mNextIndex = 0;
    setSlot(mPreloadPlayer, createQuvix(mVideoText, kFamilyVideo, 0, false, mVideoStartMs));
    result = 0;
  }
  mState = 2;
  return result;
}

int PeltoPlayer::setMidADDataSourceCommon(const char* text) {
  ULockGuard guard(mLock);
  platform::log_info("url is %s", text ? text : "NULL");
  if (parseUrl(text ? text : "") != 0) {
    platform::log_error("PeltoPlayer::setMidADDataSourceCommon parseUrl failed");
    return -1;
  }
  return 0;
}

int PeltoPlayer::addPostADUrl(const char* url, int seconds) {
  ULockGuard guard(mLock);
  if (!url || !*url) {
    platform::log_error("PeltoPlayer::addPostADUrl input url size is 0");
    return -1;
  }
  if (mPost.count() >= kMaxAdsPerGroup) {
    platform::log_error("PeltoPlayer::addPostADUrl Not enough space in post url array");
    return -1;
  }
  // One address, one line: a line break would smuggle entries into the item's playlist.
  const std::string u(url);
  if (hasControlCharacters(u) || u.find_first_of("\r\n") != std::string::npos) {
    platform::log_error("PeltoPlayer::addPostADUrl control character in url");
    return -1;
  }
  mPost.urls.emplace_back(url);
  mPost.durations.push_back(seconds);
  mPost.total += seconds;
  return 0;
}

// ---- prepare, start, pause, stop --------------------------------------------------------------

int PeltoPlayer::prepareAsync() {
  ULockGuard guard(mLock);
  if (mState != 2) {
    platform::log_error("PeltoPlayer::prepareAsync state error (mState = %d) ", mState.load());
    return -1;
  }
  postMessage(kMsgPrepare, 0, 0);
  return 0;
}

void PeltoPlayer::armPrepareWatch() {
  mPrepareWatch = true;
  mPrepareWatchStartUs = platform::now_us();
}

void PeltoPlayer::prepare() {
  if (mState != 2) {
    platform::log_error("PeltoPlayer::prepare state error (mState = %d) ", mState.load());
    return;
  }
  if (mMidPreloadPlayer) platform::log_info("PeltoPlayer::prepare setMidADDataSource called before prepare");
  // Reports start afresh with every playback.
  mLastSpeed = 0;
  mSpeedTicks = 0;
  mLastBufferingSent = -1;
  mLastStallPosition = -1;
  mStallSinceUs = 0;
  if (mPreloadPlayer) {
    mPreloadPlayer->setVideoInfoListener(mVideoInfoListener.load());
    mPreloadPlayer->prepareAsync();
  }
  armPrepareWatch();
  mState = 3;
}

void PeltoPlayer::start() {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::start mCurADType=%d enter", mCurADType.load());
  // Started before the queued prepare request was handled: prepare now, so that the pipeline made
  // current is one that is being prepared (the queued request then finds nothing to do).
  if (mState == 2) prepare();
  if (mCurPlayer) {
    // A live current pipeline is only resumed: promoting the preload over it would drop it.
    if (mCurPlayer->getState() == QUVIX_PAUSED) {
      mCurPlayer->start();
      if (mAudio) mAudio->playStateChanged();
    }
  } else if (mPreloadPlayer && mPlayMode != 2) {
    mCurADType = mNextType;
    mCurIndex = mNextIndex;
    mNextType = -1;
    setSlot(mCurPlayer, takeSlot(mPreloadPlayer));
    switchVideo(mCurADType);
  }
  mState = 5;
  platform::log_info("PeltoPlayer::start exit");
}

void PeltoPlayer::switchVideo(int family) {
  Quvix* cur = mCurPlayer.get();
  if (!cur) return;
  if (cur->getState() == QUVIX_PREPARED) {
    platform::log_info("PeltoPlayer::switchVideo Start Quvix (type = %d)", family);
    if (family == kFamilyMidAd && mPendingMidSeek >= 1) {
      cur->seekTo(mPendingMidSeek);
      mPendingMidSeek = -1;
    }
    if (family == kFamilyVideo && mPendingVideoSeek >= 1) {
      cur->seekTo(mPendingVideoSeek);
      mPendingVideoSeek = -1;
    }
    cur->setVideoInfoListener(mVideoInfoListener.load());
    cur->start();
    mLoadingSkip = 1;
    connectOutputs(cur);
    notifyConnectDelay(cur);
  } else {
    platform::log_info("PeltoPlayer::startVideoIfPrepared mCurPlayer not prepared");
    armPrepareWatch();
  }
}

void PeltoPlayer::notifyConnectDelay(Quvix* q) {
  const int delay = q->mConnectDelay.load();
  if (delay < 0) return;
  emit(mCurADType == kFamilyVideo ? MEDIA_INFO_VIDEO_CONNECT_DELAY : MEDIA_INFO_AD_CONNECT_DELAY, delay);
  platform::log_info("notify MEDIA_INFO_AD_CONNECT_DELAY %d", delay);
  q->mConnectDelay = -1;
}

void PeltoPlayer::pause() {
  ULockGuard guard(mLock);
  if (mCurPlayer && mCurPlayer->pause() == 1) {
    mState = 6;
    if (mAudio) mAudio->playStateChanged();
  }
}

void PeltoPlayer::stop() {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::stop mCurADType=%d enter", mCurADType.load());
  if (mCurADType >= kFamilyPreAd) {
    platform::log_error("PeltoPlayer::stop AD player can not be stopped");
  } else if (mCurPlayer) {
    // The output threads let go first: a stopped pipeline frees what they read.
    disconnectOutputs();
    mCurPlayer->stop();
  }
  mState = 7;
}

void PeltoPlayer::freeze() {
  ULockGuard guard(mLock);
  if (mCurPlayer) mCurPlayer->freeze();
}

void PeltoPlayer::unfreeze() {
  ULockGuard guard(mLock);
  if (mCurPlayer) mCurPlayer->unfreeze();
}

void PeltoPlayer::release() {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::release mCurADType=%d enter", mCurADType.load());
  for (Quvix* q : {mCurPlayer.get(), mPreloadPlayer.get(), mMidPreloadPlayer.get(), mCousinPlayer.get()})
    if (q) q->abort();
  postMessage(kMsgReset, 0, 0);
}

void PeltoPlayer::reset() {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::reset mCurADType=%d enter", mCurADType.load());
  disconnectOutputs();
  if (mSwitchTimerOn && mSwitchTimer) mSwitchTimer->stop();
  mSwitchTimerOn = false;
  mSwitching = false;
  if (mPreloadPlayer && mPreloadPlayer == mBackupPlayer) {
    platform::log_info("PeltoPlayer::reset wrong state");
    takeSlot(mBackupPlayer);
  }
  // Abort first, so that every pipeline still opening gives up at once and the joins are short.
  for (Quvix* q : {mCousinPlayer.get(), mPreloadPlayer.get(), mMidPreloadPlayer.get(), mCurPlayer.get(),
                   mBackupPlayer.get()})
    if (q) q->abort();
  dropPipeline(takeSlot(mCousinPlayer));
  dropPipeline(takeSlot(mPreloadPlayer));
  dropPipeline(takeSlot(mMidPreloadPlayer));
  dropPipeline(takeSlot(mCurPlayer));
  dropPipeline(takeSlot(mBackupPlayer));
  mCurADType = -1;
  if (mState < 8) mState = 8;
  platform::log_info("PeltoPlayer::reset exit");
}

// ---- getters (any thread; the slot mutex only) ------------------------------------------------

// The size is written by a pipeline's prepare and cleared by its release, both of which happen
// under the controller lock or before the pipeline is reachable; so the size is read under it too.
void PeltoPlayer::getVideoWidth(int* out) {
  if (!out) return;
  ULockGuard guard(mLock);
  Quvix* q = mCurPlayer ? mCurPlayer.get() : mPreloadPlayer.get();
  if (q && q->getState() >= QUVIX_PREPARED && q->getState() <= QUVIX_PAUSED) *out = q->videoWidth();
}

void PeltoPlayer::getVideoHeight(int* out) {
  if (!out) return;
  ULockGuard guard(mLock);
  Quvix* q = mCurPlayer ? mCurPlayer.get() : mPreloadPlayer.get();
  if (q && q->getState() >= QUVIX_PREPARED && q->getState() <= QUVIX_PAUSED) *out = q->videoHeight();
}

void PeltoPlayer::getDuration(int* out) {
  if (!out) return;
  QuvixPtr q = readSlot(mCurPlayer);
  *out = q ? static_cast<int>(q->getDuration()) : 0;
}

int PeltoPlayer::positionOf(Quvix* q) {
  if (!q) return 0;
  const int64_t target = q->mSeekTarget.load();
  if (target >= 0) return static_cast<int>(target);
  return static_cast<int>(std::max<int64_t>(0, q->mPosition.load()));
}

void PeltoPlayer::getCurrentPosition(int* out) {
  if (!out) return;
  QuvixPtr q = readSlot(mCurPlayer);
  *out = positionOf(q.get());
}

void PeltoPlayer::getBufferedPosition(int* out) {
  if (!out) return;
  QuvixPtr q = readSlot(mCurPlayer);
  *out = q ? static_cast<int>(q->getReadPosition()) : 0;
}

bool PeltoPlayer::isPlaying() {
  QuvixPtr q = readSlot(mCurPlayer);
  return q && q->getState() == QUVIX_STARTED;
}

bool PeltoPlayer::isStarted() { return mState == 5; }

int PeltoPlayer::getCurADType() { return mCurADType.load(); }

int PeltoPlayer::playMode() {
  ULockGuard guard(mLock);
  return mPlayMode;
}

int64_t PeltoPlayer::framesDrawn() {
  ULockGuard guard(mLock);
  return mRender ? mRender->framesDrawn() : 0;
}

double PeltoPlayer::lastFrameTimeMs() {
  URenderByEgl* r = mRenderNow.load();
  return r ? r->lastFrameTimeMs() : -1;
}

double PeltoPlayer::audioPlayedUntilMs() { return mAudio ? mAudio->playedUntilMs() : -1; }

int64_t PeltoPlayer::audioFramesPlayed() { return mAudio ? mAudio->framesPlayed() : 0; }

int PeltoPlayer::audioFramesHeld() { return mAudio ? mAudio->framesHeld() : 0; }

// ---- output settings --------------------------------------------------------------------------

void PeltoPlayer::setVolume(float volume) {
  ULockGuard guard(mLock);
  if (mCurPlayer && mAudio) mAudio->setVolume(volume);
}

void PeltoPlayer::setSpheer(int mode) {
  ULockGuard guard(mLock);
  platform::log_info("Switch player to  %d mode ", mode);
  if ((mode != 0 && mode != 1) || mode == mSpheerMode.load()) return;
  Quvix* shown = mRender ? mRender->getPlayer() : nullptr;
  mRenderNow = nullptr;
  std::erase_if(mRetiredRenders, [](const std::unique_ptr<URenderByEgl>& r) { return r->ended(); });
  if (mRender) {
    mRender->disconnect();
    mRender->stop();
    // A thread that has begun its turns may hold the view's context: it ends, letting go of it,
    // before the next one starts. One that has not (right after the player is made it is still
    // loading the GL driver, a fraction of a second, seconds on a loaded machine) never will take
    // it, and the caller, the main thread, does not wait for its load: it is joined later.
    if (mRender->turnsBegun())
      mRender.reset();
    else
      mRetiredRenders.push_back(std::move(mRender));
  }
  mRender = std::make_unique<URenderByEgl>("render", this, mode == 1 ? URENDER_MODE_PANORAMIC : URENDER_MODE_NORMAL);
  // The new thread's first picture faces the way the old one was told to.
  if (mAttitude) mRender->setRotationMatrix(16, mAttitude->data());
  // Started before it is connected: a thread that could not be made draws nothing, and the sound
  // of the pipeline shown must not wait for it.
  mRender->start();
  if (shown) mRender->connect(shown);
  mRenderNow = mRender.get();
  mSpheerMode = mode;
}

void PeltoPlayer::setSplitSight(bool on) {
  ULockGuard guard(mLock);
  if (mRender) mRender->setSplitSight(on);
}

int PeltoPlayer::setRotationMatrix(int length, const float* matrix) {
  ULockGuard guard(mLock);
  if (matrix != nullptr && length >= 16) {
    mAttitude.emplace();
    std::copy(matrix, matrix + 16, mAttitude->begin());
  }
  return mRender ? mRender->setRotationMatrix(length, matrix) : -1;
}

void PeltoPlayer::setInterfaceOrientation(int degrees) {
  ULockGuard guard(mLock);
  if (mRender) mRender->setInterfaceOrientation(degrees);
}

void PeltoPlayer::setGyroscope(bool on) {
  ULockGuard guard(mLock);
  if (mRender) mRender->setGyroscope(on);
}

void PeltoPlayer::panGesture(int state, float xOff, float yOff) {
  ULockGuard guard(mLock);
  if (mRender && mCurADType == kFamilyVideo) mRender->panGesture(state, xOff, yOff);
}

void PeltoPlayer::pinchGesture(int state, float ratio) {
  ULockGuard guard(mLock);
  if (mRender && mCurADType == kFamilyVideo) mRender->pinchGesture(state, ratio);
}

void PeltoPlayer::setGyroAngles(float a, float b, float c, float d) {
  ULockGuard guard(mLock);
  if (mRender && mCurADType == kFamilyVideo) {
    mAttitude = EglDisplayProgramPanoramic::gyroAttitude(a, b, c, d);
    mRender->setGyroAngles(a, b, c, d);
  }
}

void PeltoPlayer::resetPanoramic(int flag) {
  ULockGuard guard(mLock);
  if (mRender && mCurADType == kFamilyVideo) {
    if (flag != 0) mAttitude.reset();
    mRender->resetPanoramic(flag);
  }
}

void PeltoPlayer::setEnhanceMode(int isEnhance, float linePos, float ratio) {
  ULockGuard guard(mLock);
  if (mCurADType != kFamilyVideo || !mCurPlayer) return;
  mIsEnhance = isEnhance != 0;
  if (linePos >= 0) mLinePos = linePos;
  if (mRender) mRender->setEnhanceMode(isEnhance, mLinePos.load(), ratio);
}

void PeltoPlayer::setEnhanceLineColor(int color) {
  ULockGuard guard(mLock);
  mEnhanceLineColor = color;
}

void PeltoPlayer::renderFrame() {
  if (URenderByEgl* r = mRenderNow.load()) r->renderFrame();
}

// ---- captures ---------------------------------------------------------------------------------

int PeltoPlayer::screenShotOneFrame(const char* outPath, int width, int height, int format, const char* logoPath,
                                    int logoWidth, int logoHeight, int logoX, int logoY) {
  QuvixPtr q;
  {
    ULockGuard guard(mLock);
    platform::log_info("PeltoPlayer::screenShotOneFrame out_path %s, logo_path %s", outPath ? outPath : "NULL",
                       logoPath ? logoPath : "NULL");
    if (mCurADType != kFamilyVideo || !mCurPlayer) return -1;
    q = mCurPlayer;
    const int r = q->screenShotOneFrame(outPath, width, height, format, logoPath, logoWidth, logoHeight, logoX, logoY);
    if (r != 0) return r;
    if (mRender) mRender->requestSnapshot();
  }
  // The wait is bounded by the capture itself and made without the controller lock, so events and
  // the SDK's other calls go on while the picture is encoded.
  return q->screenShotFramesEnd();
}

int PeltoPlayer::screenShotFrames(const char* outPath, int width, int height, int type, const char* logoPath,
                                  int logoWidth, int logoHeight, int logoX, int logoY) {
  ULockGuard guard(mLock);
  if (!mCurPlayer) return -1;
  return mCurPlayer->screenShotFrames(outPath, width, height, type, logoPath, logoWidth, logoHeight, logoX, logoY);
}

int PeltoPlayer::screenShotWait() {
  QuvixPtr q = readSlot(mCurPlayer);
  return q ? q->screenShotFramesEnd() : -1;
}

int PeltoPlayer::onSnapshotData(SnapshotPixels pixels, int width, int height) {
  QuvixPtr q = readSlot(mCurPlayer);
  if (!q) return -1;
  return q->postSnapshot(pixels.get(), width, height);
}

// ---- trash ring and class-level helpers -------------------------------------------------------

void PeltoPlayer::setTrashCache(const char* url) {
  if (!url) return;
  const int slot = (++mTrashCounter) % kTrashSlots;
  std::lock_guard<std::mutex> guard(mTrashMutex);
  platform::log_info("PeltoPlayer::setTrashCache add trash %d", slot);
  mTrash[slot] = url;
}

int PeltoPlayer::initStreamCache(const char* home, int diskMb, int memoryMb) {
  return rwstream_init(home, diskMb, memoryMb);
}

int PeltoPlayer::cacheVideoAd(const char* fileId, const char* path) { return rwstream_copy_cached(fileId, path); }

int PeltoPlayer::getNetworkSpeedInfo(int* average, int* maximum, int* minimum) {
  if (!average || !maximum || !minimum) return -1;
  int64_t a = 0, mx = 0, mn = 0;
  rwstream_get_speed_stats(&a, &mx, &mn);
  *average = static_cast<int>(a);
  *maximum = static_cast<int>(mx);
  *minimum = static_cast<int>(mn);
  rwstream_reset_speed_stats();
  return 0;
}

int PeltoPlayer::setUserAgent(const char* userAgent) {
  ff_http_set_user_agent(userAgent);
  return 0;
}
