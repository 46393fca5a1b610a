// The item the playback screen hands to the player: the decrypted play answer read through
// PlayInfo, its segment lists turned into segment records per quality. A quality the answer lacks
// falls back to the next lower one (hd3 -> 3gphd -> hd2 -> mp4 -> flvhd).
//
// `PlayerItem` is the same item made straight from a PlayInfo; it carries no audio stream. The
// playback screen uses `VRPlayItem`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/play_info.h"
#include "app/utils/object.h"
#include "sdk/dv_core_player_item.h"

// The ad lists and times both items keep as they are written.
class PlayItemTimes : public DVCorePlayerItem {
 public:
  DVCoreURLItemList preAdURLs() const override { return preAd_; }
  void setPreAdURLs(DVCoreURLItemList urls) override { preAd_ = std::move(urls); }
  DVCoreURLItemList midAdURLs() const override { return midAd_; }
  void setMidAdURLs(DVCoreURLItemList urls) override { midAd_ = std::move(urls); }
  DVCoreURLItemList postAdURLs() const override { return postAd_; }
  void setPostAdURLs(DVCoreURLItemList urls) override { postAd_ = std::move(urls); }
  double startTime() const override { return startTime_; }
  void setStartTime(double s) override { startTime_ = s; }
  double head() const override { return head_; }
  void setHead(double s) override { head_ = s; }
  double tail() const override { return tail_; }
  void setTail(double s) override { tail_ = s; }

 private:
  DVCoreURLItemList preAd_, midAd_, postAd_;
  double startTime_ = 0, head_ = 0, tail_ = 0;
};

class VRPlayItem : public PlayItemTimes {
 public:
  // `videoInfo` may be none or not a play answer: the item then has no segments.
  explicit VRPlayItem(const std::optional<apputils::Json>& videoInfo);
  // The answer it read is let go on the play answers' worker.
  ~VRPlayItem() override;

  // Makes the records of every stream type now (each address takes a token to make, and a long
  // play has tens of thousands of them), so that `videoURLsWithQuality` later only hands them
  // out: the prepared item's records are the same at every call. Called once, before the item is
  // shared.
  void prepare();
  // The item of `videoInfo` prepared, as the play answer's worker makes the item the screen takes:
  // the records are made from the answer's lists where they lie, and the item keeps the answer's
  // other members only (its records stand for the lists), so that a segment is not held a second
  // time as a copy of the answer.
  static std::shared_ptr<VRPlayItem> preparedFrom(const std::optional<apputils::Json>& videoInfo);
  // The same of an answer read with its lists apart (appservices::playAnswerFromPlayData with
  // `streamTypes`): each list is read once, from where it lies, straight into the records.
  static std::shared_ptr<VRPlayItem> preparedFrom(const appservices::PlayAnswer& answer);

  // The stream types of the qualities 0..4, in that order.
  static const std::vector<std::string>& streamTypes();

  // The stream type of a quality number, or nullptr outside 0..4.
  static const char* streamType(DVCorePlayerQuality quality);

  std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality quality) override;
  // Prepared: the lists made and checked for the player by `prepare`, handed out as they are.
  std::shared_ptr<const DVCoreVideoSegments> videoSegmentsWithQuality(DVCorePlayerQuality quality) override;

  // The segment rule both items follow: the segments of `quality`'s stream type, else of the next
  // lower quality; none without `playInfo` or outside 0..4.
  static std::optional<DVCoreURLItemList> segmentsOf(const std::shared_ptr<PlayInfo>& playInfo,
                                                     DVCorePlayerQuality quality);

  const std::optional<std::string>& audioUrl() const override { return audioUrl_; }
  void setAudioUrl(std::optional<std::string> url) override { audioUrl_ = std::move(url); }

  const std::shared_ptr<PlayInfo>& playInfo() const { return playInfo_; }

 private:
  // A stream type's records, as the app and as the player takes them.
  struct Records {
    DVCoreURLItemList list;
    std::shared_ptr<const DVCoreVideoSegments> segments;
  };
  using Segments = std::map<std::string, std::optional<Records>>;
  static DVCoreURLItemList records(std::vector<appservices::PlaySegment>&& segments);
  // The records of every stream type, each list from `listOf(type)` (nothing: the type has none).
  template <class ListOf>
  void prepareFrom(ListOf&& listOf);
  // The prepared records of `quality`, else of the next lower quality; nullptr when none.
  const Records* preparedFor(DVCorePlayerQuality quality) const;

  std::shared_ptr<PlayInfo> playInfo_;
  std::shared_ptr<const Segments> prepared_;  // by stream type, once prepared
  std::optional<std::string> audioUrl_;
};

class PlayerItem : public PlayItemTimes {
 public:
  // `playInfo` may be none: the item then has no segments.
  explicit PlayerItem(std::shared_ptr<PlayInfo> playInfo) : playInfo_(std::move(playInfo)) {}

  std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality quality) override {
    return VRPlayItem::segmentsOf(playInfo_, quality);
  }

  // No audio stream: always none, whatever is written.
  const std::optional<std::string>& audioUrl() const override { return noAudio_; }
  void setAudioUrl(std::optional<std::string>) override {}

  const std::shared_ptr<PlayInfo>& playInfo() const { return playInfo_; }

 private:
  static inline const std::optional<std::string> noAudio_{};
  std::shared_ptr<PlayInfo> playInfo_;
};
