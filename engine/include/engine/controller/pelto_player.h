// The playlist controller: takes the internal playlist text, splits it into pre-roll, mid-roll and
// post-roll ads and the video, and plays them as a sequence of items, each on its own pipeline (at
// most five at a time: current, next, next mid-roll, the video parked during mid-rolls, and the new
// quality of a smooth switch). It owns the render and audio threads and connects them to whichever
// pipeline plays. Pipeline events are queued and handled on the controller's message thread, which
// also serves the 0.5 s tick and the switch check; every code goes to one QuvixListener, always
// from the message thread and never while the controller lock is held.
//
// Locks: the controller lock (recursive) guards the whole controller state; the slot mutex guards
// only the pipeline slots for readers that must not wait for the controller lock (getters, the
// render thread's read-back). Order: controller lock, then slot mutex, then a pipeline's or an
// output thread's own locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/controller/controller_codes.h"
#include "engine/core/ulock.h"
#include "engine/core/umsgqueue.h"
#include "engine/core/utimer.h"
#include "engine/output/urender.h"
#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_listener.h"

namespace platform {
class AudioSink;
}
class URenderAudioQueue;
class URenderByEgl;
class PeltoPlayer;

// One per pipeline (the pipeline owns it): adds the family offset and the item index to each event
// and posts it into the owner's queue.
class PeltoPlayerListener : public QuvixListener {
 public:
  PeltoPlayerListener(PeltoPlayer* owner, int index, int family) : mPlayer(owner), mIndex(index), mType(family) {}
  void notify(int msg, int param1, int param2) override;
  void onFatal(int type, int value, const char* opaque) override;

  // The message word for an event of a pipeline of (family, index); 0 for an unknown family.
  static uint32_t messageWord(int msg, int family, int index);

 private:
  PeltoPlayer* mPlayer;
  int mIndex;
  int mType;
};

class PeltoPlayer : public URenderOwner {
 public:
  // Process-wide limits and timer periods. Defaults are the system's; tests may shorten them before
  // a controller is made (each controller reads them at construction and at prepare).
  struct Limits {
    std::atomic<int64_t> prepareTimeoutUs{10000000};
    std::atomic<int64_t> stallLimitUs{30000000};
    std::atomic<int> bufferThreshold{5};  // seconds, for the pipeline's buffer check
    std::atomic<unsigned> tickPeriodUs{500000};
    std::atomic<unsigned> switchPeriodUs{55000};
    std::atomic<int> switchChecks{181};  // not-ready switch checks before the switch is given up
  };
  static Limits& limits();
  static void resetLimits();

  PeltoPlayer();
  ~PeltoPlayer() override;
  PeltoPlayer(const PeltoPlayer&) = delete;
  PeltoPlayer& operator=(const PeltoPlayer&) = delete;

  // Forwards to the listener (when one is set).
  virtual void notify(int msg, int param1, int param2);

  void setListener(QuvixListener* listener);
  void setVideoInfoListener(QuvixVideoInfoListener* listener);
  int setHardwareDecode(int flag);
  int setDataSourceCommon(const char* text, int isLive);
  // The same, taking the text over: a long play's text runs to megabytes.
  int setDataSourceCommon(std::string text, int isLive);
  int setMidADDataSourceCommon(const char* text);
  int addPostADUrl(const char* url, int seconds);
  int prepareAsync();
  void start();
  void pause();
  void stop();
  void freeze();
  void unfreeze();
  void seekTo(int msec);
  void reseekTo(int msec);
  void release();
  void skipCurPreAd();
  int prepareMidAD();
  void playMidADConfirm(int videoTimeMs, int adTimeMs);
  int switchDataSource(const char* text);
  void cancelSwitchDataSource();

  void getVideoWidth(int* out);
  void getVideoHeight(int* out);
  void getDuration(int* out);
  void getCurrentPosition(int* out);
  void getBufferedPosition(int* out);
  bool isPlaying();
  bool isStarted();
  int getCurADType();
  int state() const { return mState.load(); }
  int playMode();

  void setVolume(float volume);
  void setSpheer(int mode);
  void setSplitSight(bool on);
  int setRotationMatrix(int length, const float* matrix);
  void setInterfaceOrientation(int degrees);
  void setGyroscope(bool on);
  void panGesture(int state, float xOff, float yOff);
  void pinchGesture(int state, float ratio);
  void setGyroAngles(float a, float b, float c, float d);
  void resetPanoramic(int flag);
  void setEnhanceMode(int isEnhance, float linePos, float ratio);
  void setEnhanceLineColor(int color);
  void setRenderEnable(bool on) { mRenderEnabled = on; }
  // Draws one frame on the calling render thread (the view's drawing answer).
  void renderFrame();

  // URenderOwner.
  bool isRenderEnabled() override { return mRenderEnabled.load(); }
  int onSnapshotData(SnapshotPixels pixels, int width, int height) override;
  bool isEnhance() override { return mIsEnhance.load(); }
  float linePos() override { return mLinePos.load(); }
  int enhanceLineColor() override { return mEnhanceLineColor.load(); }
  QuvixVideoInfoListener* videoInfoListener() override { return mVideoInfoListener.load(); }

  // Captures (arguments passed through to the current pipeline).
  int screenShotOneFrame(const char* outPath, int width, int height, int format, const char* logoPath,
                         int logoWidth, int logoHeight, int logoX, int logoY);
  int screenShotFrames(const char* outPath, int width, int height, int type, const char* logoPath, int logoWidth,
                       int logoHeight, int logoX, int logoY);
  int screenShotWait();

  // From a pipeline's listener, on any thread.
  void setTrashCache(const char* url);
  // Posts a message word into the queue (the listeners' path; tests post codes directly).
  void postMessage(uint32_t word, int p1, int p2);

  // Class-level helpers of the stream cache and FFmpeg.
  static int initStreamCache(const char* home, int diskMb, int memoryMb);
  static int cacheVideoAd(const char* fileId, const char* path);
  static int getNetworkSpeedInfo(int* average, int* maximum, int* minimum);
  static int setUserAgent(const char* userAgent);

  // For tests, the demo and benchmarks: where sound plays (before the first start), and the output
  // threads' counters.
  void setAudioSink(std::shared_ptr<platform::AudioSink> sink);
  int64_t framesDrawn();
  double lastFrameTimeMs();
  double audioPlayedUntilMs();
  int64_t audioFramesPlayed();
  // PCM frames the audio thread took from a pipeline and has not handed back.
  int audioFramesHeld();
  int pipelineCount();
  // The pipeline that plays now (null when none); held by the caller only briefly.
  std::shared_ptr<Quvix> currentPipeline();
  // The process-wide pipeline counter (the id of the pipeline made last).
  static int lastPipelineId();

 private:
  using QuvixPtr = std::shared_ptr<Quvix>;

  static void onTickTimer(void* opaque);
  static void onSwitchTimer(void* opaque);
  void msgThread();
  void dispatch(uint32_t word, int p1, int p2, bool* sleepAfter);
  void flushOutbox();
  void emit(int msg, int p1 = 0, int p2 = 0);

  int parseUrl(std::string text);
  // A pipeline for `text`, whose source the pipeline makes from it on its own thread when it
  // prepares (a long play's text runs to megabytes): the text is shared, not copied.
  QuvixPtr createQuvix(std::shared_ptr<const std::string> text, int family, int index, bool prepare, int64_t startMs,
                       int seconds = 0);
  QuvixPtr createQuvix(const std::string& text, int family, int index, bool prepare, int64_t startMs,
                       int seconds = 0) {
    return createQuvix(std::make_shared<const std::string>(text), family, index, prepare, startMs, seconds);
  }
  void setSlot(QuvixPtr& slot, QuvixPtr value);
  QuvixPtr takeSlot(QuvixPtr& slot);
  QuvixPtr readSlot(const QuvixPtr& slot);
  void dropPipeline(QuvixPtr q);
  void connectOutputs(Quvix* q);
  void disconnectOutputs();

  void prepare();
  void reset();
  void quvixPreparedHandle(int family, int index);
  void switchVideo(int family);
  void notifyConnectDelay(Quvix* q);
  void preloadNext();
  void preloadVideoCheck();
  void onItemCompleted(int family);
  void changeToNextVideo();
  int getItemErrorCode(int family, int index);
  void onSeekComplete(int code, bool* sleepAfter);
  void send_video_start(bool* sleepAfter);
  void onTick();
  void prepareTimeoutCheck();
  void reportBufferingAndPosition();
  void reportSpeed();
  void networkStallCheck();
  void reportAdCountdown();
  void loadingCheck();
  void switchCheck();
  void switchToPrepared();
  void resumeBackupVideo();
  void startLoading(int family);
  void endLoading(int family);
  void stopSwitch(bool dropCousin);
  int positionOf(Quvix* q);
  void armPrepareWatch();
  bool hasCurrent();

  // Sight-enhance settings read by the render thread.
  std::atomic<bool> mIsEnhance{false};
  std::atomic<float> mLinePos{1.1f};
  std::atomic<int> mSpheerMode{0};
  std::atomic<int> mEnhanceLineColor{0};

  // Everything below is under mLock unless it is atomic.
  bool mPrepareWatch = false;
  int64_t mPrepareWatchStartUs = 0;  // monotonic
  int mPendingVideoSeek = -1;
  int mPendingMidSeek = -1;
  bool mLoading = false;
  bool mSeeking = false;
  std::atomic<bool> mSwitching{false};
  bool mWaitingBuffer = false;
  int mSwitchCheckCount = 0;
  int mLoadingSkip = 0;
  bool mSwitchTimerOn = false;

  std::unique_ptr<UTimer> mTickTimer;
  std::unique_ptr<UTimer> mSwitchTimer;
  ULock mLock{ULock::kRecursive};
  std::thread mMsgThread;
  bool mMsgThreadStarted = false;
  std::thread::id mMsgThreadId;
  // Set by the destructor: a handler that changes mState meanwhile must not keep the thread alive.
  std::atomic<bool> mQuit{false};
  std::unique_ptr<UMsgQueue> mQueue;
  std::atomic<QuvixListener*> mListener{nullptr};
  std::vector<UMsg> mOutbox;  // codes waiting for the message thread to deliver them

  int mPlayMode = 0;
  std::atomic<int> mCurADType{-1};
  int mCurIndex = 0;
  int mMidPreloadIndex = 0;
  int mNextType = -1;
  int mNextIndex = 0;
  int mCousinType = -1;  // the cousin is always the video; kept apart from the preload's record
  bool mMidADFinished = true;
  bool mHeldDataSourceError = false;

  struct AdGroup {
    std::vector<std::string> urls;
    std::vector<int> durations;
    int total = 0;
    int count() const { return static_cast<int>(urls.size()); }
  };
  AdGroup mPre, mPost, mMid;
  // The video's text, shared with its pipelines; never null.
  std::shared_ptr<const std::string> mVideoText = std::make_shared<const std::string>();
  bool mNetworkPlaylist = false;
  int64_t mVideoStartMs = -1;

  std::atomic<int> mState{0};
  bool mIsLive = false;

  std::mutex mSlotsMutex;  // the five slots, for readers without the controller lock
  QuvixPtr mCurPlayer, mBackupPlayer, mPreloadPlayer, mMidPreloadPlayer, mCousinPlayer;

  std::unique_ptr<URenderAudioQueue> mAudio;
  std::unique_ptr<URenderByEgl> mRender;
  // Render threads replaced by a sphere toggle while they still ran (one may still be loading the
  // GL driver): stopped, joined once they have ended or with the controller, never by the toggle.
  std::vector<std::unique_ptr<URenderByEgl>> mRetiredRenders;
  std::atomic<URenderByEgl*> mRenderNow{nullptr};  // what renderFrame draws with
  // The attitude set last (under mLock), given to the render thread a sphere toggle makes.
  std::optional<std::array<float, 16>> mAttitude;

  // Report state of this controller (reset at prepare).
  int mLastSpeed = 0;
  int mSpeedTicks = 0;
  int mLastBufferingSent = -1;
  int mLastStallPosition = -1;
  int64_t mStallSinceUs = 0;

  std::atomic<int> mTrashCounter{0};
  std::mutex mTrashMutex;
  std::string mTrash[kTrashSlots];

  std::atomic<bool> mRenderEnabled{true};
  bool mHardwareDecode = false;
  std::atomic<QuvixVideoInfoListener*> mVideoInfoListener{nullptr};
};
