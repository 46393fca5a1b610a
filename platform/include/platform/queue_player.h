// The platform's queue player: items made from URLs (any input libavformat opens, "m3u8" addresses
// through FFmpeg's own HLS demuxer), played one after another. Sound goes through an audio output
// queue (which is also the clock); pictures are decoded to RGBA and shown by a `PlayerLayer` on a
// GL layer.
//
// Threads: every public call is made on the main thread. Each item that plays has one loading
// thread ("player item") that reads, decodes and feeds the audio queue. Every observation, time
// observer and notification arrives on the main run loop (posted there), never on a loader thread.
//
// Observation keys: the player's "currentItem" (old and new item; the initial value on request),
// "rate" and "status"; an item's "status", "loadedTimeRanges", "playbackBufferEmpty",
// "playbackLikelyToKeepUp" and "presentationSize". Notifications (NotificationCenter, sender = the
// item): did-play-to-end, failed-to-play-to-end, playback-stalled and time-jumped (a seek finished).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_queue.h"

namespace platform {

class GlLayer;
class QueuePlayer;

inline constexpr const char* kPlayerItemDidPlayToEndTimeNotification = "PlayerItemDidPlayToEndTimeNotification";
inline constexpr const char* kPlayerItemFailedToPlayToEndTimeNotification = "PlayerItemFailedToPlayToEndTimeNotification";
inline constexpr const char* kPlayerItemPlaybackStalledNotification = "PlayerItemPlaybackStalledNotification";
inline constexpr const char* kPlayerItemTimeJumpedNotification = "PlayerItemTimeJumpedNotification";

enum class PlayerStatus { kUnknown = 0, kReadyToPlay = 1, kFailed = 2 };

struct TimeRange {
  double start = 0;
  double duration = 0;
};

class PlayerItem;

struct KeyChange {
  std::string keyPath;
  bool initial = false;
  std::shared_ptr<PlayerItem> oldItem, newItem;  // "currentItem"
  double number = 0;                             // "rate", "status" (as a number)
  bool flag = false;                             // buffer flags
};
using KeyObserver = std::function<void(const KeyChange&)>;
using ObservationId = uint64_t;

class PlayerItem : public std::enable_shared_from_this<PlayerItem> {
 public:
  // Null for an empty URL. Loading starts when the item becomes a player's current item.
  static std::shared_ptr<PlayerItem> create(const std::string& url);
  ~PlayerItem();
  PlayerItem(const PlayerItem&) = delete;
  PlayerItem& operator=(const PlayerItem&) = delete;

  const std::string& url() const;
  PlayerStatus status() const;
  std::string errorText() const;
  double duration() const;     // seconds; NaN while unknown
  double currentTime() const;  // seconds on the item's time line (0 at its start)
  std::vector<TimeRange> loadedTimeRanges() const;
  bool playbackBufferEmpty() const;
  bool playbackLikelyToKeepUp() const;
  int presentationWidth() const;
  int presentationHeight() const;

  // Seeks within the tolerances (seconds before and after the target; 0 and 0: exactly there).
  // `done(true)` on the main loop once the item shows the new place; `done(false)` when another seek
  // or cancelPendingSeeks replaced it.
  void seekToTime(double seconds, double toleranceBefore, double toleranceAfter, std::function<void(bool)> done);
  void cancelPendingSeeks();

  ObservationId addObserver(const std::string& keyPath, KeyObserver observer);
  void removeObserver(ObservationId id);

  // The picture shown now (RGBA, top row first); false when there is none yet.
  bool copyCurrentPicture(std::vector<uint8_t>& rgba, int& width, int& height) const;

  struct Impl;

 private:
  friend class QueuePlayer;
  PlayerItem();
  std::unique_ptr<Impl> d;
};

class QueuePlayer : public std::enable_shared_from_this<QueuePlayer> {
 public:
  // The first item becomes current at once. `sink`: where sound goes (the default sink when null).
  static std::shared_ptr<QueuePlayer> create(const std::vector<std::shared_ptr<PlayerItem>>& items,
                                             std::shared_ptr<AudioSink> sink = nullptr);
  ~QueuePlayer();  // stops every loading thread
  QueuePlayer(const QueuePlayer&) = delete;
  QueuePlayer& operator=(const QueuePlayer&) = delete;

  std::vector<std::shared_ptr<PlayerItem>> items() const;
  std::shared_ptr<PlayerItem> currentItem() const;
  // An item may be queued once, and never while it is queued already.
  bool canInsertItem(const std::shared_ptr<PlayerItem>& item, const std::shared_ptr<PlayerItem>& after) const;
  // After `after` (null: at the end).
  void insertItem(const std::shared_ptr<PlayerItem>& item, const std::shared_ptr<PlayerItem>& after);
  void advanceToNextItem();
  void removeItem(const std::shared_ptr<PlayerItem>& item);
  void removeAllItems();

  PlayerStatus status() const;
  float rate() const;
  void setRate(float rate);  // 0 pauses; any other value plays at normal speed
  void play() { setRate(1); }
  void pause() { setRate(0); }
  float volume() const;
  void setVolume(float volume);
  double currentTime() const;  // the current item's, 0 without one
  void seekToTime(double seconds, double toleranceBefore, double toleranceAfter, std::function<void(bool)> done);

  // "currentItem", "rate", "status"; `initial`: called once at once with the current value.
  ObservationId addObserver(const std::string& keyPath, KeyObserver observer, bool initial = false);
  void removeObserver(ObservationId id);
  // Every `interval` seconds of real time on the main loop, with the current item's time.
  ObservationId addPeriodicTimeObserver(double interval, std::function<void(double)> callback);
  // When the current item's time passes one of `times`.
  ObservationId addBoundaryTimeObserver(std::vector<double> times, std::function<void()> callback);
  void removeTimeObserver(ObservationId id);

  struct Impl;

 private:
  QueuePlayer();
  void makeCurrent(std::shared_ptr<PlayerItem> next);
  void itemEnded(PlayerItem* item);
  std::shared_ptr<Impl> d;
};

enum class VideoGravity { kResize = 0, kResizeAspect = 1 };

// Shows the current picture of a player's current item on a GL layer.
class PlayerLayer {
 public:
  PlayerLayer() = default;
  void setPlayer(std::shared_ptr<QueuePlayer> player) { player_ = std::move(player); }
  std::shared_ptr<QueuePlayer> player() const { return player_; }
  void setVideoGravity(VideoGravity g) { gravity_ = g; }
  VideoGravity videoGravity() const { return gravity_; }
  // Draws into the layer's drawable (its context current on this thread) and presents it: black,
  // and the picture stretched (resize) or fitted with its aspect ratio kept (resize aspect). 0, or
  // -1 when GL failed. Pictures drawn so far: presentedPictures().
  int render(GlLayer& layer);
  uint64_t presentedPictures() const { return presented_; }
  ~PlayerLayer();

 private:
  std::shared_ptr<QueuePlayer> player_;
  VideoGravity gravity_ = VideoGravity::kResizeAspect;
  unsigned program_ = 0, texture_ = 0;
  uint64_t presented_ = 0;
};

}  // namespace platform
