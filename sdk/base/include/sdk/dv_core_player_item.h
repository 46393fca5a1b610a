// The item the application plays (DVCorePlayerItem, implemented by the application) and the
// record the public player builds from it for the scheme players (DVCorePlayerItemInternal).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/dv_core_codes.h"
#include "sdk/dv_core_url_item.h"

// A quality's video segments as one list that the item which made it and the players it is handed
// to share, never copied, with what the playlist writer finds of them, found once. A long play has
// tens of thousands of segments: an item that makes its lists on a worker has them checked there
// (DVCoreCheckVideoSegments), so that handing them to a player costs the main thread the same for
// a long play as for a short one. The verdict follows the records: a listed record whose address or
// duration is set again (a change of source gives every segment another address) makes every
// list's verdict found before that be found again at its next ask, from the records as they are
// then, so a player is refused when it is made, not later on its source thread.
class DVCoreVideoSegments {
 public:
  // What the playlist writer finds of the segments.
  struct Check {
    std::optional<size_t> refused;  // the first segment it cannot write
    int64_t wholeSeconds = 0;       // the whole seconds of the segments' entries, summed
    double seconds = 0;             // their durations, summed
    size_t urlBytes = 0;            // the lengths of their addresses, summed
  };

  explicit DVCoreVideoSegments(DVCoreSchemeURLItemList items) : items_(std::move(items)) {
    for (const auto& u : items_)
      if (u) u->setListed();
  }
  // The records of `items` that are not null.
  static std::shared_ptr<const DVCoreVideoSegments> of(const DVCoreURLItemList& items) {
    DVCoreSchemeURLItemList records;
    records.reserve(items.size());
    for (const auto& u : items)
      if (u) records.push_back(u);
    return std::make_shared<const DVCoreVideoSegments>(std::move(records));
  }

  const DVCoreSchemeURLItemList& items() const { return items_; }
  // `check(items())`, run by the first caller, and again by the first caller after a listed record
  // was rewritten; a caller meanwhile waits for it.
  template <class Checker>
  Check checked(Checker&& check) const {
    std::lock_guard<std::mutex> lock(checkMutex_);
    // Read before the records are: a rewrite during the check is seen at the next ask.
    const uint64_t rewrites = DVCoreSchemeURLItem::listedRewrites();
    if (!check_ || checkedAt_ != rewrites) {
      check_ = check(items_);
      checkedAt_ = rewrites;
    }
    return *check_;
  }

 private:
  const DVCoreSchemeURLItemList items_;
  mutable std::mutex checkMutex_;
  mutable std::optional<Check> check_;  // under checkMutex_
  mutable uint64_t checkedAt_ = 0;      // listedRewrites() when check_ was found
};

class DVCorePlayerItem {
 public:
  virtual ~DVCorePlayerItem() = default;

  // The segments of a quality; nullopt when the item has no such quality.
  virtual std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality quality) = 0;
  // The same segments, those that are not null, as the player takes them; nullptr when the item
  // has no such quality. Made from `videoURLsWithQuality` at each call unless the item keeps them
  // made (then every call hands out the same list).
  virtual std::shared_ptr<const DVCoreVideoSegments> videoSegmentsWithQuality(DVCorePlayerQuality quality) {
    const auto list = videoURLsWithQuality(quality);
    return list ? DVCoreVideoSegments::of(*list) : nullptr;
  }

  virtual DVCoreURLItemList preAdURLs() const = 0;
  virtual void setPreAdURLs(DVCoreURLItemList urls) = 0;
  virtual DVCoreURLItemList midAdURLs() const = 0;
  virtual void setMidAdURLs(DVCoreURLItemList urls) = 0;
  virtual DVCoreURLItemList postAdURLs() const = 0;
  virtual void setPostAdURLs(DVCoreURLItemList urls) = 0;
  // Where playback starts, seconds. The player writes it back.
  virtual double startTime() const = 0;
  virtual void setStartTime(double seconds) = 0;
  // End of the opening titles, seconds.
  virtual double head() const = 0;
  virtual void setHead(double seconds) = 0;
  // Start of the closing titles, seconds (0 or less: none). The player writes it back.
  virtual double tail() const = 0;
  virtual void setTail(double seconds) = 0;
  // An audio-only stream for background audio.
  virtual const std::optional<std::string>& audioUrl() const = 0;
  virtual void setAudioUrl(std::optional<std::string> url) = 0;
};

// What a scheme player is given.
class DVCorePlayerItemInternal {
 public:
  static std::shared_ptr<DVCorePlayerItemInternal> create() {
    return std::make_shared<DVCorePlayerItemInternal>();
  }

  const DVCoreSchemeURLItemList& videoURLs() const { return videos_ ? videos_->items() : kNoSegments; }
  void setVideoURLs(DVCoreSchemeURLItemList urls) {
    videos_ = std::make_shared<const DVCoreVideoSegments>(std::move(urls));
  }
  // The video segments as shared with the item they came from (copies of this item share them too);
  // nullptr when none were set.
  const std::shared_ptr<const DVCoreVideoSegments>& videoSegments() const { return videos_; }
  void setVideoSegments(std::shared_ptr<const DVCoreVideoSegments> segments) { videos_ = std::move(segments); }
  const DVCoreSchemeURLItemList& preAdURLs() const { return preAdURLs_; }
  void setPreAdURLs(DVCoreSchemeURLItemList urls) { preAdURLs_ = std::move(urls); }
  const DVCoreSchemeURLItemList& midAdURLs() const { return midAdURLs_; }
  void setMidAdURLs(DVCoreSchemeURLItemList urls) { midAdURLs_ = std::move(urls); }
  const DVCoreSchemeURLItemList& postAdURLs() const { return postAdURLs_; }
  void setPostAdURLs(DVCoreSchemeURLItemList urls) { postAdURLs_ = std::move(urls); }
  // Whole seconds.
  int64_t startTime() const { return startTime_; }
  void setStartTime(int64_t seconds) { startTime_ = seconds; }
  const std::optional<std::string>& audioUrl() const { return audioUrl_; }
  void setAudioUrl(std::optional<std::string> url) { audioUrl_ = std::move(url); }

 private:
  static inline const DVCoreSchemeURLItemList kNoSegments{};
  std::shared_ptr<const DVCoreVideoSegments> videos_;
  DVCoreSchemeURLItemList preAdURLs_;
  DVCoreSchemeURLItemList midAdURLs_;
  DVCoreSchemeURLItemList postAdURLs_;
  int64_t startTime_ = 0;
  std::optional<std::string> audioUrl_;
};

// Lists of application records seen as scheme-player records (same objects, no copies).
inline DVCoreSchemeURLItemList DVCoreSchemeURLItems(const DVCoreURLItemList& items) {
  return DVCoreSchemeURLItemList(items.begin(), items.end());
}
