// Scheme 2: the item's streams remuxed into local HLS and played on the platform's queue player.
//
// At creation the player starts one remux job per stream (each pre-roll, then the video) in a
// `PeltoPlayer_IOS`, whose loopback server answers on 127.0.0.1 at the port of the setting
// "LocalHlsServerPort" (8080 when unset), and then plays the jobs' local playlists through a scheme 3
// player (`DVCoreAVPlayer`). Players that run at the same time share that server, each with job
// numbers of its own. Every event of that player is passed on with this player as the sender,
// so its delegate sees one scheme player.
//
// Job i remuxes stream i with its own segment list: pre-roll i with the `m3u8FilePath` of pre-roll i,
// the video (its segments as one playlist text) with the `m3u8FilePath` of its first segment that has
// one. The caller's records are never written to: the played item holds copies whose addresses point
// at the loopback server.
//
// When the port is held by a socket of someone else the player is made but refuses to play: it reports stop
// code 1007 with ["1007", "98"] (98: the address is in use) once it has a delegate, and runs nothing.
//
// Threads: created and driven on the main thread, like the scheme 3 player it plays through. The
// server's and the jobs' threads are stopped and joined by deinit and by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/dv_core_av_player.h"
#include "sdk/dv_core_scheme_player.h"

class PeltoPlayer_IOS;

// A segment record of the played item (the loopback addresses live here, not in the caller's).
class DVCoreTranscodingPlayerURLItem : public dvcore_detail::SchemeURLFields<DVCoreSchemeURLItem> {
 public:
  static std::shared_ptr<DVCoreTranscodingPlayerURLItem> create() {
    return std::make_shared<DVCoreTranscodingPlayerURLItem>();
  }
  // A record with the six fields of `from`.
  static std::shared_ptr<DVCoreTranscodingPlayerURLItem> copyOf(const DVCoreSchemeURLItem& from);
};

class DVCoreTranscodingPlayer : public DVCoreSchemePlayerFeature,
                                public std::enable_shared_from_this<DVCoreTranscodingPlayer> {
  struct Key {};

 public:
  // The stop code and information of a player whose port is taken.
  static constexpr uint64_t kPortTakenStopCode = DVCorePlayerErrorCodePrepareError;

  // Null when the item is null, when a pre-roll or the video has no segment list, when the item
  // gives no playlist text, when the jobs cannot be set up, or when the played item gives the
  // platform player nothing to play. A taken port gives a refusing player (above). The scheme is
  // not used.
  static std::shared_ptr<DVCoreTranscodingPlayer> create(const std::shared_ptr<DVCoreSchemePlayerItem>& item,
                                                         uint64_t scheme,
                                                         std::optional<DVCoreAVPlayerTiming> timing = std::nullopt);

  DVCoreTranscodingPlayer(Key, DVCoreAVPlayerTiming timing);
  ~DVCoreTranscodingPlayer() override;

  // The jobs' owner, with the document root "<app data dir>/Documents/". false when that
  // directory cannot be made.
  bool createServer();
  // Stops and joins the server and every job, and lets them go.
  void destroyServer();
  // Segment lists, playlist text, jobs started and the server bound. false when any step failed
  // (portTaken() tells a taken port apart).
  bool prepareServer(const DVCoreSchemePlayerItem& item);
  // The pre-rolls' `m3u8FilePath` in order, then that of the first video segment that has one.
  // nullopt when a pre-roll has none or no video segment has one: a stream without its own list
  // would be paired with another stream's.
  static std::optional<std::vector<std::string>> m3u8FilePathsFromPlayerItem(const DVCoreSchemePlayerItem& item);
  // The item to play: copies of the pre-rolls pointing at their jobs' playlists, the mid-rolls and
  // post-rolls as given, and one video record (itemid 1, the summed seconds) pointing at the video
  // job's playlist.
  std::shared_ptr<DVCoreSchemePlayerItem> transcodingPlayerItemFromItem(const DVCoreSchemePlayerItem& item) const;

  bool portTaken() const { return mPortTaken_; }
  int64_t pathsCount() const { return mPathsCount_; }
  std::shared_ptr<DVCoreSchemePlayerItem> transcodingPlayerItem() const { return mTranscodingPlayerItem_; }
  std::shared_ptr<DVCoreAVPlayer> avPlayer() const { return mAVPlayer_; }
  PeltoPlayer_IOS* server() const { return mServer_.get(); }
  bool isDeinit() const { return mIsDeinit_; }

  // DVCoreSchemePlayerFeature
  void deinit() override;
  void prepare() override;
  void play() override;
  void pause() override;
  bool pause2() override;
  bool isPlaying() override;
  bool isSeeking() override;
  bool isPausing() override;
  void pauseVideoRender() override;
  void continueVideoRender() override;
  double duration() override;
  double currentTime() override;
  double loadedTime() override;
  void seekToTime(double seconds) override;
  // The scheme 3 player's answer; a player without one (its port was taken, or it is ended)
  // answers false from the loop.
  void seekToTime(double seconds, std::function<void(bool)> completionHandler) override;
  void setEnableLoadData(bool on) override;
  void skipCurrentVideo() override;
  // The played item is fixed when the jobs start: no advertisement can join later.
  bool addPostAdURLItems(const DVCoreSchemeURLItemList&) override { return false; }
  bool addMidAdURLItems(const DVCoreSchemeURLItemList&) override { return false; }
  void playMidAdFromVideoPlayedTime(double, int64_t) override {}
  int64_t currentReadSize() override;
  void setHttpUserAgent(const std::string& userAgent) override;
  std::shared_ptr<DVCoreSchemePlayerView> view() override;
  std::shared_ptr<DVCoreSchemePlayerDelegate> delegate() override { return mDelegate_.lock(); }
  void setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) override;
  float rate() override;
  void setRate(float rate) override;
  float volume() override;
  void setVolume(float volume) override;
  bool spheer() override { return false; }
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() override { return nullptr; }
  bool spheerNormalized() override { return false; }
  bool lockScreen() override { return false; }
  bool needSightEnhance() override { return false; }
  bool needSightEnhanceStatus() override { return false; }
  bool yellowLine() override { return false; }
  bool localPlay() override;
  void setLocalPlay(bool on) override;
  bool backgroundAudioPlaying() override;
  void setBackgroundAudioPlaying(bool on) override;
  uint64_t currentShowType() override;

 private:
  class Relay;
  friend class Relay;

  // The refusal of a player whose port is taken, once, on the main loop.
  void reportRefusal();

  const DVCoreAVPlayerTiming timing_;
  std::unique_ptr<PeltoPlayer_IOS> mServer_;
  std::shared_ptr<DVCoreSchemePlayerItem> mTranscodingPlayerItem_;
  int64_t mPathsCount_ = 0;
  std::shared_ptr<DVCoreAVPlayer> mAVPlayer_;
  std::shared_ptr<Relay> mRelay_;
  std::shared_ptr<DVCoreSchemePlayerView> mEmptyView_;  // the view of a player without a scheme 3 player
  std::weak_ptr<DVCoreSchemePlayerDelegate> mDelegate_;
  bool mPortTaken_ = false;
  bool mRefusalPosted_ = false;
  bool mIsDeinit_ = false;
  bool localPlay_ = false;
  bool backgroundAudioPlaying_ = false;
};
