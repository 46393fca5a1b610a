// The hardware video decoder ("video decoder ios"): H.264 packets go to the platform's
// decompression session; the NV12 pictures it hands back are copied into one contiguous buffer,
// put in presentation order by a 5-deep reorder queue and then offered to the render thread.
//
// The session is made lazily from the stream's avcC record at the first packet, and made again
// after a seek once `onReseek` asked for it (a session the system took away while the application
// was in the background only comes back that way). It starts on two frame threads (or the one
// asked for). Once pictures come out of the session with less than a frame to spare before the
// sound, pictures nothing refers to are passed over before they are decoded until pictures come
// out well ahead again; and should that last a few pictures, or the pictures fall so far behind
// that the pipeline skips to the next key packet, the session is made anew at a key packet with
// all the threads asked for; should the system refuse them, the session in use plays on. Until
// the first picture is given back, no more pictures are decoded than the sound waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/pipeline/udecoder.h"
#include "platform/h264_session.h"

struct AVPacket;

class UDecoderVideoIOS : public UDecoder {
 public:
  UDecoderVideoIOS(const char* name, Quvix* player);
  ~UDecoderVideoIOS() override;

  // Invalidates the session first, so that no output callback runs once the thread is joined.
  void stop() override;
  int init() override;
  ULink* peekFrame() override;
  bool peekFrameTime(double* time) override;
  int framesReady() override;
  ULink* getFrame(VideoFrameInfo* info, bool block) override;
  void putFrame(ULink* link) override;
  void requestSeek(int64_t ms) override;
  void flush() override;
  void requestSkip(int64_t ms) override;
  void release() override;
  void onReseek(int ms) override;
  int decode() override;

  // The parameter sets of an avcC record that holds exactly one SPS and one PPS with 4-byte NAL
  // lengths; every length is checked against the record's size.
  struct ParameterSets {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
  };
  static bool parseAvcC(const uint8_t* data, int size, ParameterSets* out);

  // Test hook: the session behaves as one the system took away, from the decoder's next turn on.
  void simulateSessionLoss() { mLossRequested = true; }
  // Pictures handed to the output queue since start; sessions made so far.
  int64_t framesOut() const { return mFramesOut.load(); }
  // Pictures more than two frames behind the sound, dropped before they were converted.
  int64_t lateDropped() const { return mLateDropped.load(); }
  int sessionsBuilt() const { return mSessionsBuilt.load(); }
  // Decoder threads of the session made last as asked of the platform (0: its own choice).
  int sessionThreads() const { return mSessionThreads.load(); }
  // Times the pictures came out of the session too close to the sound, so that pictures nothing
  // refers to were passed over from then on; whether they are now.
  int64_t behindSpells() const { return mBehindSpells.load(); }
  bool passingOverNonReference() const { return mPassingOver.load(); }

  // Frames held for reordering before the oldest one is released, for a session whose output is
  // not in presentation order; behind one that is, each picture is released as it arrives.
  static constexpr int kReorderDepth = 5;
  static constexpr int reorderDepth() {
    return platform::DecompressionSession::emitsInPresentationOrder() ? 1 : kReorderDepth;
  }

 private:
  // From `avcc`, or the codec's own record when null. `keepOnFailure`: the session in use, if
  // any, goes only once the new one is made, and stays (no error reported) when it cannot be.
  // `reportFailure` false: a failure is left to the caller, which tries otherwise.
  int buildSession(const uint8_t* avcc = nullptr, int avccSize = 0, bool keepOnFailure = false,
                   bool reportFailure = true);
  void decodePacket(ULink* packetLink);
  // One packet into the session.
  void sendPacket(AVPacket* pkt);
  bool timingOf(const AVPacket* pkt, platform::SampleTiming* timing) const;
  // All the decoder threads asked for (the platform's choice when none was).
  int wideThreads() const;
  void drainAtEnd();
  void onOutput(int status, platform::PixelBuffer* image, int64_t presentationUs, int64_t durationUs);
  // The session converts each picture straight into a reorder slot's buffer (see onOutput).
  std::shared_ptr<platform::PixelBuffer> provideImage(int width, int height, platform::PixelRange range);
  // A slot provided to the session whose picture did not come back goes back to its pool.
  void returnProvidedSlot();
  // Moves the reorder queue's head into the output queue; false when the frame was abandoned.
  bool releaseHead();
  ULink* takeOutputSlot();
  bool abandoning() const;
  bool holdsForTheFirstPicture() const;

  UQueue* mOutPool = nullptr;
  UQueue* mOutQueue = nullptr;
  UQueue* mReorderPool = nullptr;
  UQueue* mReorderQueue = nullptr;
  bool mInited = false;

  // The session and its description; the decoder thread replaces them, stop() invalidates them.
  std::mutex mSessionMutex;
  std::shared_ptr<const platform::H264FormatDescription> mDescription;
  std::unique_ptr<platform::DecompressionSession> mSession;
  ParameterSets mParams;
  bool mSetupTried = false;  // a failed set-up is reported once, not at every packet
  bool mSessionUp = false;
  int mBytesPerRow = 0;      // of the last output's luma plane
  int mHeight = 0;           // of the last output
  ULink* mProvidedSlot = nullptr;  // decoder thread only: the slot the session converts into
  int mSourceFormat = -1;
  double mTimeBase = 0;      // seconds per tick of the video stream
  int mThreads = 0;          // the session's decoder threads, as the player was set (0: its choice)
  bool mWide = false;             // decoder thread: sessions take all the threads asked for
  bool mCrowded = false;          // decoder thread: started on a machine crowded with threads
  std::vector<uint8_t> mRecord;  // decoder thread: the avcC record the session was made from

  std::atomic<bool> mRebuild{false};
  std::atomic<bool> mSeekPending{false};
  std::atomic<int64_t> mSeekTarget{0};
  std::atomic<bool> mSkipPending{false};
  std::atomic<int64_t> mSkipTarget{0};
  std::atomic<bool> mLossRequested{false};
  std::atomic<bool> mStopping{false};
  bool mDiscardOutput = false;  // pictures flushed out of the session by a seek are dropped
  bool mDrained = false;
  std::atomic<int64_t> mFramesOut{0};
  std::atomic<int64_t> mFramesBack{0};  // pictures given back (drawn) since start
  std::atomic<int> mSessionsBuilt{0};
  std::atomic<int> mSessionThreads{-1};
  bool mSkippingNonReference = false;  // decoder thread only
  bool dropLatePicture(int64_t presentationUs);  // the session's drop filter (decoder thread)
  // Follows how far ahead of the sound the pictures come out (decoder thread): sets mBehind and
  // mWidenAtKey.
  void noteLead(double ms);
  // At a key packet: the session in use gives back what it holds, and one with all the threads
  // takes over from this packet on (the one in use plays on if the system refuses them).
  void widenAtKey();
  int mLateRun = 0;
  bool mBehind = false;      // decoder thread: non-reference pictures are passed over
  int mBehindRun = 0;        // decoder thread: pictures out in a row while behind
  bool mWidenAtKey = false;  // decoder thread: all the threads from the next key packet
  std::atomic<int64_t> mBehindSpells{0};
  std::atomic<bool> mPassingOver{false};
  bool mKeepNextPicture = false;  // decoder thread: a seek's landing picture is never dropped
  std::atomic<int64_t> mLateDropped{0};
  // Picture buffers not held by a picture, the last one given back on top: a slot taken from a
  // pool takes one of these (or a new one), and gives it back when it returns to its pool. So only
  // as many buffers exist as pictures were held at once, not one for each of the 16 slots.
  std::mutex mSpareMutex;
  std::vector<std::pair<void*, int>> mSpareBuffers;
  bool attachBuffer(ULink* slot, int bytes);
  void detachBuffer(ULink* slot);
  void freeSpareBuffers();
};
