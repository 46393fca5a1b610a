// The item the application plays (DVCorePlayerItem, implemented by the application) and the
// record the public player builds from it for the scheme players (DVCorePlayerItemInternal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/dv_core_codes.h"
#include "sdk/dv_core_url_item.h"

class DVCorePlayerItem {
 public:
  virtual ~DVCorePlayerItem() = default;

  // The segments of a quality; nullopt when the item has no such quality.
  virtual std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality quality) = 0;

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

  const DVCoreSchemeURLItemList& videoURLs() const { return videoURLs_; }
  void setVideoURLs(DVCoreSchemeURLItemList urls) { videoURLs_ = std::move(urls); }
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
  DVCoreSchemeURLItemList videoURLs_;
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
