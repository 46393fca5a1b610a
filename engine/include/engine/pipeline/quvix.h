// One media pipeline: plays one playlist text from open to end. Opens the text through the
// playlist reader, picks one audio and one video stream, and runs the stage threads: the parser
// ("uparser"), the audio decoder, the video decoder and the capture thread. The render and audio
// threads pull frames through getVideoFrame / getAudioFrame; the audio clock decides when a video
// frame is due. Every event goes to the pipeline's own listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/quvix_constants.h"
#include "engine/pipeline/quvix_listener.h"
#include "engine/pipeline/udecoder.h"
#include "engine/core/ulock.h"
#include "engine/pipeline/uparser.h"
#include "engine/core/uqueue.h"
#include "engine/capture/uscreenshoter.h"
#include "engine/core/usemaphore.h"
#include "engine/core/video_frame_info.h"

struct AVCodecContext;
struct AVFormatContext;
namespace ffmpeg_additions {
class PlaylistReader;
}

class Quvix {
 public:
  explicit Quvix(int id);
  ~Quvix();
  Quvix(const Quvix&) = delete;
  Quvix& operator=(const Quvix&) = delete;

  // Process-wide: the interrupt table and the FFmpeg/stream-cache interrupt callbacks.
  static bool isInterrupted(int opaque);
  static int interruptCallback(void* opaque);  // AVIOInterruptCB form
  static int cacheInterruptCallback(int playerId);  // stream-cache form
  static int interruptSlot(int id);  // the value in id's slot (tests)

  void setListener(std::unique_ptr<QuvixListener> listener);
  void setHardwareDecode(bool on);
  void setVideoInfoListener(QuvixVideoInfoListener* listener);
  QuvixVideoInfoListener* videoInfoListener();
  int setEGL(bool, void*, int) { return -1; }
  // Local file items are opened only when the caller plays a local item.
  void setAllowLocalFiles(bool on);
  // Decoder threads per codec (0: FFmpeg's choice). Set before prepareAsync.
  void setDecoderThreads(int n);

  int setDataSource(const char* text, bool isLive);
  int setDataSource(std::string text, bool isLive);
  // The text made by `source` on the pipeline's own thread when it prepares, just before it is
  // read: a long play's text runs to megabytes, and the source is set where the play starts.
  int setDataSource(std::function<std::string()> source, bool isLive);
  // The same with a text that is shared, not copied (a long play's text stays one text however
  // many pipelines read it).
  int setDataSource(std::function<std::shared_ptr<const std::string>()> source, bool isLive);
  // The address an item of the text is opened by (and named by in urlTable), made from its line
  // when it is opened; none: the line itself. Set before prepareAsync.
  void setItemAddress(std::function<std::string(const std::string& line)> address);
  int prepareAsync();
  int prepare();
  // The state it started from: QUVIX_PREPARED (started), QUVIX_PAUSED (resumed) or QUVIX_STARTED.
  // Any other state is refused with MEDIA_INFO_PLAYERROR and returned; a stage thread the system
  // would not make leaves the pipeline failed (QUVIX_ERROR, returned), its other threads stopped.
  int start();
  int pause();
  void stop();
  void release();
  int seekTo(int ms);
  bool isSeeking();
  int reseekTo(int ms);
  void freeze();
  void unfreeze();
  void abort();

  int64_t getDuration();
  int64_t getReadPosition();
  int isBufferEnough(int seconds);
  int getReadKB();
  int getState() const { return mState.load(); }
  int getErrorCode() const { return mErrorCode.load(); }

  ULink* getVideoFrame(VideoFrameInfo* info, bool force);
  // The render thread is setting up to draw this pipeline (its surface, its programs) and will ask
  // for pictures: the sound waits for the first one to be shown, as when it asks.
  void expectRenderThread() { mPicturesAsked.store(true, std::memory_order_relaxed); }
  // A render thread was connected to draw this pipeline. Its first turn may come seconds later (it
  // loads the GL driver, makes its device, waits for its view): meanwhile the sound waits for the
  // first picture as if it drew, until it draws (expectRenderThread) or lets go.
  void renderConnected() { mRenderConnected.store(true, std::memory_order_relaxed); }
  // The connected render thread will not draw this pipeline after all (its view let a turn pass
  // without drawing: inactive, out of its window, without a listener), or was disconnected: the
  // sound no longer waits for it, unless it has already set up or asked for pictures.
  void renderLetGo() { mRenderConnected.store(false, std::memory_order_relaxed); }
  void putVideoFrame(ULink* link);
  ULink* getAudioFrame(void* unused, bool block);
  void putAudioFrame(ULink* link);
  int synchronizeVideo(double videoMs);

  // Decoders' access to the parser's queues.
  ULink* getVideoPacket(bool block);
  ULink* getAudioPacket(bool block);
  void putPacket(ULink* link);

  // Captures (the capture thread's set-up arguments): a still of the next read-back picture, or
  // GIF (type 2) and clip (type 3) captures of the frames handed out until screenShotFramesEnd.
  int screenShotOneFrame(const char* outPath, int width, int height, int format, const char* logoPath,
                         int logoWidth, int logoHeight, int logoX, int logoY);
  int screenShotFrames(const char* outPath, int width, int height, int type, const char* logoPath, int logoWidth,
                       int logoHeight, int logoX, int logoY);
  int screenShotFramesEnd();
  // A read-back picture (RGBA, tightly packed rows) for the running still capture.
  int postSnapshot(const uint8_t* rgba, int width, int height);

  void notify(int msg, int param1, int param2);
  void onFatal(int type, int index);

  // Decoder-side seeks and skips (on the decoder threads).
  int doSeekVideo(int64_t ms);
  int doSeekAudio(int64_t ms);
  void skipVideoFrames(int64_t ms);
  void skipAudioFrames(int64_t ms);

  // Playlist item callback: this pipeline's segment-open event, to its own listener.
  void onPlaylistItemOpened(int a, int b);

  // Read by the stage threads.
  bool stopRequested() const { return mStop.load(); }
  bool isPaused() const { return mState.load() == QUVIX_PAUSED; }
  bool frozen() const { return mFreeze.load(); }
  int id() const { return mId; }
  ffmpeg_additions::PlaylistReader* reader() const { return mMediaFile.get(); }
  AVCodecContext* audioCodec() const { return mAudioCodecCtx; }
  AVCodecContext* videoCodec() const { return mVideoCodecCtx; }
  // The decoder threads set before preparing (0: each decoder's own choice).
  int decoderThreads() const { return mDecoderThreads; }
  int audioStreamIndex() const { return mAudioStreamIndex; }
  int videoStreamIndex() const { return mVideoStreamIndex; }
  int seekStreamIndex() const { return mSeekStreamIndex; }
  double timeBase(int stream) const;  // seconds per tick, 0 when unknown
  float frameRate() const { return mFrameRate; }
  int videoWidth() const { return mVideoWidth; }
  int videoHeight() const { return mVideoHeight; }
  int channels() const { return mChannels; }
  int sampleRate() const { return mSampleRate; }
  int sampleFmt() const { return mSampleFmt; }
  bool isLive() const { return mIsLive; }
  UParser* parser() const { return mParser; }
  UDecoder* videoDecoder() const { return mVideoDecoder; }
  UDecoder* audioDecoder() const { return mAudioDecoder; }
  UScreenShoter* screenShoter() const { return mScreenShoter; }
  std::vector<std::string> urlTable() const;
  void setErrorCode(int code) { mErrorCode = code; }
  void setLastAudioTime(int64_t ms) { mLastAudioTime = ms; }
  // The sound as heard (audio thread): the device has just played media time `untilMs`, its
  // latency counted, at the end of a buffer lasting `stepMs`. `seeks` is soundSeeks() when that
  // sound was taken: sound of a position left by a seek since is not heard any more.
  void noteSoundHeard(uint64_t seeks, double untilMs, double stepMs);
  // Bumped each time the sound decoder is flushed for a seek: the output drops what it holds of the
  // old position when it sees this change.
  uint64_t soundSeeks() const { return mSoundSeeks.load(); }
  // What pictures are timed against: the media time heard now (the last played report moved on by
  // the engine clock, at most by the buffer's length); before anything is heard, where the sound
  // starts; without either, the last sound taken (-1 before any).
  double soundClockMs() const;
  // Whether the sound decoded so far has been heard (parser thread, at the end of the data): the
  // item completes only then, as completing stops the output and drops what it holds. True at
  // once without sound, without an output that reports what it played, or when its reports stopped
  // for kSoundPlayingReportUs.
  bool soundPlayedOut() const;
  // How far ahead of the sound clock a picture is shown at once: half a frame (kVideoDueMs at most).
  int64_t pictureDueMs() const;
  // When the last video frame was handed out (engine clock, microseconds).
  void setLastRenderTime(int64_t us) { mLastRenderTime = us; }
  // Media time (ms) of the last video frame handed out, -1 before the first and after a seek
  // until the first picture decoded since.
  int64_t lastVideoTime() const { return mLastVideoTime.load(); }
  // Test hooks, run outside every lock of the pipeline: once a sound seek has dropped what was
  // heard of the old position (audio decoder thread); once getVideoFrame has taken the picture it
  // hands out, before it records that picture's time (render thread). Set while the thread that
  // runs it is not inside that step.
  void setSoundForgottenHook(std::function<void()> hook) { mSoundForgottenHook = std::move(hook); }
  void setPictureTakenHook(std::function<void(const ULink*)> hook) { mPictureTakenHook = std::move(hook); }
  void setReadPosition(int64_t ms) { mReadPosition = ms; }
  void noteFirstPacket(int64_t ms);
  void seekDone(int result) { mSeekResult = result; }
  int seekResult() const { return mSeekResult.load(); }
  USemaphore& audioSeekSem() { return mAudioSeekSem; }
  USemaphore& videoSeekSem() { return mVideoSeekSem; }
  // Late video: the discard level the video decoder applies at its next packet (AVDiscard).
  int wantedVideoDiscard() const { return mWantedDiscard.load(); }
  // True when a picture of media time `ms` is more than `frames` frames behind the sound heard
  // (soundClockMs; a negative count: less than that many ahead of it), never without sound or before
  // the sound starts. Two frames behind, a picture is not worth showing.
  bool videoTimeIsLate(double ms, double frames = 2.0) const;
  // Pictures passed over because a later one was already due (render thread).
  uint64_t lateFramesDropped() const { return mLateFramesDropped.load(); }
  // Whether the sound is held back at the start (audio and render threads): when a render thread
  // draws the pipeline (or is connected to and has not yet had its first turn), until it has drawn
  // the first picture and given it back and kStartPicturesAhead more are decoded; without one,
  // until the first is decoded. At most kFirstPictureWaitUs after the start; once over, it stays
  // over.
  bool soundWaitsForPicture();
  // Whether the pipeline has started (and is not paused) and its first picture is still to be shown (given back by
  // the render thread, or taken by the sound's start), for at most kFirstPictureWaitUs after the
  // start (parser thread).
  bool firstPictureDue() const;
  void applyPositionRule(int64_t t);
  void clearSeekTarget() { mSeekTarget = -1; }

  // Read directly by the controller.
  std::atomic<int64_t> mPosition{-1};
  std::atomic<int64_t> mSeekTarget{-1};
  std::atomic<int> mConnectDelay{-1};
  std::atomic<int64_t> mFirstPacketTime{-1};

 private:
  // Under mLock: an idle pipeline takes the source given (false when none is) and is then
  // initialized; otherwise it reports the data source error and is in error.
  bool takeSource(bool given, bool isLive);
  void reset();
  // Drops what was heard; `newPosition` (a seek) also makes every report of sound taken before it
  // stale (soundSeeks), in the same step, so that no such report is kept after it.
  void forgetSoundHeard(bool newPosition);
  int prepareAudio();
  int prepareVideo();
  int openCodec(int streamIndex, AVCodecContext** out);
  void prepareFailed(int cacheError, int openResult);
  // A handed-out picture for the running GIF or clip capture.
  void captureVideoFrame(const ULink* frame);

  const int mId;
  std::atomic<int> mErrorCode{0};
  ULock mLock;
  std::unique_ptr<QuvixListener> mListener;
  std::atomic<bool> mStop{true};
  int mStreamFlags = 0;
  std::shared_ptr<const std::string> mUrl;
  std::function<std::shared_ptr<const std::string>()> mSource;  // makes mUrl when the pipeline prepares
  std::function<std::string(const std::string&)> mItemAddress;
  bool mIsLive = false;
  bool mPrepareThreadStarted = false;
  std::thread mPrepareThread;
  std::unique_ptr<ffmpeg_additions::PlaylistReader> mMediaFile;
  std::vector<std::pair<int, int>> mTimeBases;
  AVCodecContext* mAudioCodecCtx = nullptr;
  AVCodecContext* mVideoCodecCtx = nullptr;
  int mAudioStreamIndex = -1;
  int mVideoStreamIndex = -1;
  int mClockStreamIndex = -1;
  int mSeekStreamIndex = -1;
  int mChannels = 0;
  int mSampleRate = 0;
  int64_t mChannelLyt = 0;
  int mSampleFmt = -1;
  int mVideoWidth = -1;
  int mVideoHeight = -1;
  int mPixFmt = -1;
  float mFrameRate = -1.0f;
  int64_t mDuration = 0;
  std::atomic<int64_t> mLastAudioTime{-1};
  // The sound clock (soundClockMs): the output hands sound to the device well ahead of what is
  // heard, so the newest sound taken runs ahead of the ear by the device's buffer.
  mutable std::mutex mHeardLock;
  double mHeardMs = -1;      // under mHeardLock: media time heard at mHeardAtUs
  int64_t mHeardAtUs = -1;   // under mHeardLock: engine clock
  double mHeardStepMs = 0;   // under mHeardLock: how far the clock may run on past mHeardMs
  std::atomic<int64_t> mSoundStartMs{-1};  // the first sound taken since the start or a seek
  std::atomic<uint64_t> mSoundSeeks{0};
  // Written under mVideoTimeLock, with mVideoSeeks: a picture taken before a seek flushed the
  // decoder does not record its time after the seek reset it.
  std::mutex mVideoTimeLock;
  std::atomic<int64_t> mLastVideoTime{-1};
  uint64_t mVideoSeeks = 0;  // under mVideoTimeLock: seeks whose flush reset mLastVideoTime
  std::function<void()> mSoundForgottenHook;
  std::function<void(const ULink*)> mPictureTakenHook;
  std::atomic<int64_t> mReadPosition{-1};
  USemaphore mAudioSeekSem{0};
  USemaphore mVideoSeekSem{0};
  std::atomic<int> mSeekResult{0};
  UParser* mParser = nullptr;
  UDecoder* mVideoDecoder = nullptr;
  UDecoder* mAudioDecoder = nullptr;
  std::atomic<int64_t> mLastRenderTime{-1};
  std::atomic<uint64_t> mLateFramesDropped{0};
  // The sound starts with the first picture (or after kFirstPictureWaitUs without one), so that a
  // picture slow to decode or to draw does not start behind the sound (see soundWaitsForPicture).
  std::atomic<bool> mFirstPictureReady{false};
  std::atomic<bool> mPicturesAsked{false};       // a render thread draws (or asked for a picture)
  // A render thread is connected to draw and its first turn did not find its view declining: it is
  // counted on as if it drew. Set and cleared by the render thread's connection, not by reset.
  std::atomic<bool> mRenderConnected{false};
  std::atomic<bool> mFirstPictureShown{false};   // the render thread gave a picture back
  std::atomic<int64_t> mStartedUs{-1};  // engine clock at the start from prepared
  // Set by a seek until the sound hands out a frame again: the sound time meanwhile belongs to the
  // old position and says nothing about whether a picture is late.
  std::atomic<bool> mSoundTimeStale{false};
  // The first picture after a seek is where the seek landed: it is shown even when the sound ran ahead.
  std::atomic<bool> mKeepNextPicture{false};
  int mHttpRedirDelay = 0;
  int64_t mStartTime = -1;
  std::atomic<bool> mFreeze{false};
  UScreenShoter* mScreenShoter = nullptr;
  std::atomic<bool> mCaptureClip{false};
  std::atomic<bool> mCaptureGif{false};
  int mSkipCounter = -1;
  std::atomic<int> mState{QUVIX_IDLE};
  QuvixVideoInfoListener* mVideoInfoListener = nullptr;
  bool mHardwareDecode = false;
  bool mAllowLocalFiles = false;
  int mDecoderThreads = 0;
  std::atomic<int> mWantedDiscard{0};
  // The render and audio threads' calls (frames, positions, captures) run inside these gates, so
  // that stop, reset and prepare never free or replace the decoders, the parser or the capture
  // thread under them: the frame gate guards the decoders and the parser, the capture gate the
  // capture thread.
  UUseGate mFrameGate;
  UUseGate mCaptureGate;
};
