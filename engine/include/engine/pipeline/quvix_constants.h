// The media pipeline's states, error codes and notification codes.
#pragma once

#include <cstdint>

// Pipeline states (Quvix::mState).
enum QuvixState : int {
  QUVIX_ERROR = 0,
  QUVIX_IDLE = 1,
  QUVIX_INITIALIZED = 2,
  QUVIX_PREPARING = 4,
  QUVIX_PREPARED = 8,
  QUVIX_STARTED = 32,
  QUVIX_PAUSED = 64,
  QUVIX_STOPPED = 128,
};

// Error codes (Quvix::mErrorCode).
inline constexpr int QUVIX_ERR_BAD_STATE = 101;         // prepare outside QUVIX_INITIALIZED
inline constexpr int QUVIX_ERR_ALREADY_OPEN = 13;       // input already open; decoder without queues
inline constexpr int QUVIX_ERR_NO_MEMORY = 11;          // the input could not be allocated
inline constexpr int QUVIX_ERR_OPEN_FAILED = 301;       // the source could not be opened
inline constexpr int QUVIX_ERR_HTTP = 109;              // the open failed with an HTTP 4xx/5xx
inline constexpr int QUVIX_ERR_NO_STREAM = 221;         // neither audio nor video usable
inline constexpr int QUVIX_ERR_AUDIO_DECODE = 295;      // fourth audio decode error; resampler
inline constexpr int QUVIX_ERR_SEEK = 401;              // seeking the source failed

// Notifications (QuvixListener::notify msg).
inline constexpr int MEDIA_INFO_SEEK_COMPLETE = 4;
inline constexpr int MEDIA_INFO_PREPARED = 1000;
inline constexpr int MEDIA_INFO_COMPLETED = 1001;
inline constexpr int MEDIA_INFO_PLAYERROR = 1002;
inline constexpr int MEDIA_INFO_DATA_SOURCE_ERROR = 1006;
inline constexpr int MEDIA_INFO_PREPARE_ERROR = 1007;
inline constexpr int MEDIA_INFO_SEEK_ERROR = 1009;
inline constexpr int MEDIA_INFO_VIDEO_START = 1017;
inline constexpr int MEDIA_INFO_VIDEO_SIZE = 1030;
inline constexpr int MEDIA_INFO_HTTP_VIDEO_302_DELAY = 1101;
inline constexpr int MEDIA_INFO_HTTP_ERROR = 1112;
inline constexpr int MEDIA_INFO_INDEX_AND_CDN_IP = 2008;

// onFatal types.
inline constexpr int QUVIX_ONFATAL_TRASHCACHE = 0;

// Process-wide interrupt table: a pipeline's slot is its id modulo this size.
inline constexpr int kQuvixInterruptSlots = 1024;

// Queue sizes (nodes).
inline constexpr int kParserPacketSlots = 4096;
inline constexpr int kAudioFrameSlots = 4;
inline constexpr int kVideoFrameSlots = 8;
inline constexpr int kCaptureSlots = 1024;

// Idle waits, microseconds.
inline constexpr int64_t kParserIdleUs = 100000;
// The parser's wait while the first picture is due: it reads on soon after the picture is shown.
inline constexpr int64_t kParserStartHoldUs = 10000;
inline constexpr int64_t kDecoderIdleUs = 10000;
inline constexpr int64_t kDecoderPausedUs = 30000;

// A picture up to half a frame ahead of the sound heard is shown at once (so the one on screen is
// the one nearest the sound), and never one more than this many milliseconds ahead.
inline constexpr int64_t kVideoDueMs = 100;
// A sound output that has not reported sound heard for this long is no longer playing (the end
// of an item waits for its sound to be heard only while it plays).
inline constexpr int64_t kSoundPlayingReportUs = 500000;
// The longest the sound waits at the start for the first picture: a render thread setting up its
// surface and programs, or a first picture slow to decode, on a loaded machine.
inline constexpr int64_t kFirstPictureWaitUs = 10000000;
// Pictures the decoder has ready, besides the first one shown, before the sound starts: the first
// pictures of a large video decode slowly (fresh buffers), and the sound does not run ahead of them.
inline constexpr int kStartPicturesAhead = 3;
// Packets of each stream queued ahead of its decoder, at least, while the first picture is due:
// a second of video at 30 frames per second, more than the first pictures need.
inline constexpr int kStartPacketsQueued = 30;

// A decoder-side seek target later than any media time: every queued packet is passed.
inline constexpr int64_t kSeekPastEverythingMs = 0xFFFFFFFFFFLL;
// Audio decode errors that are only logged before the item is reported.
inline constexpr int kAudioErrorsTolerated = 3;
