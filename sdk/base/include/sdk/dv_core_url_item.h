// Segment records: the protocol scheme players read (DVCoreSchemeURLItem), the application's
// record (DVCoreURLItem) and the player's own (DVCoreURLItemInternal). Addresses are optional: an
// unset address (nil) differs from an empty one. Records are filled by one thread and then handed
// over; they are not locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a scheme player reads of a segment.
class DVCoreSchemeURLItem {
 public:
  DVCoreSchemeURLItem() = default;
  // A copy is in no shared list.
  DVCoreSchemeURLItem(const DVCoreSchemeURLItem&) noexcept {}
  DVCoreSchemeURLItem& operator=(const DVCoreSchemeURLItem&) noexcept {
    rewritten();
    return *this;
  }
  virtual ~DVCoreSchemeURLItem() = default;

  // Said by a shared segment list (DVCoreVideoSegments) that takes the record in: from then on each
  // time its address or its duration is set counts as a rewrite of a listed record.
  void setListed() const noexcept { listed_.store(true, std::memory_order_relaxed); }
  // The rewrites of listed records so far, all records together: a list's verdict on its records
  // holds while this stays the same.
  static uint64_t listedRewrites() noexcept { return rewrites().load(std::memory_order_acquire); }

  virtual const std::optional<std::string>& url() const = 0;
  virtual void setUrl(std::optional<std::string> url) = 0;
  virtual int64_t itemid() const = 0;  // segment number within its list
  virtual void setItemid(int64_t itemid) = 0;
  virtual double seconds() const = 0;  // duration in seconds
  virtual void setSeconds(double seconds) = 0;
  virtual int64_t size() const = 0;  // bytes
  virtual void setSize(int64_t size) = 0;
  virtual const std::optional<std::string>& m3u8URL() const = 0;
  virtual void setM3u8URL(std::optional<std::string> url) = 0;
  virtual const std::optional<std::string>& m3u8FilePath() const = 0;
  virtual void setM3u8FilePath(std::optional<std::string> path) = 0;

 protected:
  // Called by an implementation once its address or its duration is set.
  void rewritten() noexcept {
    if (listed_.load(std::memory_order_relaxed)) rewrites().fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  static std::atomic<uint64_t>& rewrites() noexcept {
    static std::atomic<uint64_t> count{0};
    return count;
  }
  mutable std::atomic<bool> listed_{false};
};

using DVCoreSchemeURLItemList = std::vector<std::shared_ptr<DVCoreSchemeURLItem>>;

namespace dvcore_detail {

// The six segment fields every record shares.
template <class Base>
class SchemeURLFields : public Base {
 public:
  const std::optional<std::string>& url() const override { return url_; }
  void setUrl(std::optional<std::string> url) override {
    url_ = std::move(url);
    this->rewritten();
  }
  int64_t itemid() const override { return itemid_; }
  void setItemid(int64_t itemid) override { itemid_ = itemid; }
  double seconds() const override { return seconds_; }
  void setSeconds(double seconds) override {
    seconds_ = seconds;
    this->rewritten();
  }
  int64_t size() const override { return size_; }
  void setSize(int64_t size) override { size_ = size; }
  const std::optional<std::string>& m3u8URL() const override { return m3u8URL_; }
  void setM3u8URL(std::optional<std::string> url) override { m3u8URL_ = std::move(url); }
  const std::optional<std::string>& m3u8FilePath() const override { return m3u8FilePath_; }
  void setM3u8FilePath(std::optional<std::string> path) override { m3u8FilePath_ = std::move(path); }

 private:
  std::optional<std::string> url_;
  int64_t itemid_ = 0;
  double seconds_ = 0.0;
  int64_t size_ = 0;
  std::optional<std::string> m3u8URL_;
  std::optional<std::string> m3u8FilePath_;
};

}  // namespace dvcore_detail

// One media segment as the application describes it; advertisement lists hold the same records.
class DVCoreURLItem : public dvcore_detail::SchemeURLFields<DVCoreSchemeURLItem> {
 public:
  static std::shared_ptr<DVCoreURLItem> create() { return std::make_shared<DVCoreURLItem>(); }

  // Alternative addresses from a peer-to-peer source and from the CDN.
  const std::optional<std::string>& p2pUrl() const { return p2pUrl_; }
  void setP2pUrl(std::optional<std::string> url) { p2pUrl_ = std::move(url); }
  const std::optional<std::string>& cdnUrl() const { return cdnUrl_; }
  void setCdnUrl(std::optional<std::string> url) { cdnUrl_ = std::move(url); }

 private:
  std::optional<std::string> p2pUrl_;
  std::optional<std::string> cdnUrl_;
};

using DVCoreURLItemList = std::vector<std::shared_ptr<DVCoreURLItem>>;

// The player's own segment record (the background-audio item).
class DVCoreURLItemInternal : public dvcore_detail::SchemeURLFields<DVCoreSchemeURLItem> {
 public:
  static std::shared_ptr<DVCoreURLItemInternal> create() {
    return std::make_shared<DVCoreURLItemInternal>();
  }
};
