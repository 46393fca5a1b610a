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

// The addresses a segment seldom has (a play of tens of thousands of segments sets none of them),
// kept apart from the record and made when the first of them is set: a record is then its address,
// its three numbers and one pointer.
struct RareURLFields {
  std::optional<std::string> m3u8URL;
  std::optional<std::string> m3u8FilePath;
  std::optional<std::string> p2pUrl;
  std::optional<std::string> cdnUrl;
};

// The six segment fields every record shares.
template <class Base>
class SchemeURLFields : public Base {
 public:
  SchemeURLFields() = default;
  SchemeURLFields(const SchemeURLFields& other)
      : Base(other),
        url_(other.url_),
        itemid_(other.itemid_),
        seconds_(other.seconds_),
        size_(other.size_),
        rare_(other.rare_ ? std::make_unique<RareURLFields>(*other.rare_) : nullptr) {}
  SchemeURLFields& operator=(const SchemeURLFields& other) {
    if (this == &other) return *this;
    Base::operator=(other);
    url_ = other.url_;
    itemid_ = other.itemid_;
    seconds_ = other.seconds_;
    size_ = other.size_;
    rare_ = other.rare_ ? std::make_unique<RareURLFields>(*other.rare_) : nullptr;
    return *this;
  }
  ~SchemeURLFields() override = default;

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
  const std::optional<std::string>& m3u8URL() const override { return rare(&RareURLFields::m3u8URL); }
  void setM3u8URL(std::optional<std::string> url) override { setRare(&RareURLFields::m3u8URL, std::move(url)); }
  const std::optional<std::string>& m3u8FilePath() const override { return rare(&RareURLFields::m3u8FilePath); }
  void setM3u8FilePath(std::optional<std::string> path) override {
    setRare(&RareURLFields::m3u8FilePath, std::move(path));
  }

 protected:
  // A seldom set address: unset (nil) until set.
  const std::optional<std::string>& rare(std::optional<std::string> RareURLFields::*field) const {
    static const std::optional<std::string> kUnset;
    return rare_ ? (*rare_).*field : kUnset;
  }
  // Setting one unset leaves a record that had none as small as it was.
  void setRare(std::optional<std::string> RareURLFields::*field, std::optional<std::string> value) {
    if (!rare_) {
      if (!value) return;
      rare_ = std::make_unique<RareURLFields>();
    }
    (*rare_).*field = std::move(value);
  }

 private:
  std::optional<std::string> url_;
  int64_t itemid_ = 0;
  double seconds_ = 0.0;
  int64_t size_ = 0;
  std::unique_ptr<RareURLFields> rare_;
};

}  // namespace dvcore_detail

// One media segment as the application describes it; advertisement lists hold the same records.
class DVCoreURLItem : public dvcore_detail::SchemeURLFields<DVCoreSchemeURLItem> {
 public:
  static std::shared_ptr<DVCoreURLItem> create() { return std::make_shared<DVCoreURLItem>(); }

  // Alternative addresses from a peer-to-peer source and from the CDN.
  const std::optional<std::string>& p2pUrl() const { return rare(&dvcore_detail::RareURLFields::p2pUrl); }
  void setP2pUrl(std::optional<std::string> url) { setRare(&dvcore_detail::RareURLFields::p2pUrl, std::move(url)); }
  const std::optional<std::string>& cdnUrl() const { return rare(&dvcore_detail::RareURLFields::cdnUrl); }
  void setCdnUrl(std::optional<std::string> url) { setRare(&dvcore_detail::RareURLFields::cdnUrl, std::move(url)); }
};

using DVCoreURLItemList = std::vector<std::shared_ptr<DVCoreURLItem>>;

// The player's own segment record (the background-audio item).
class DVCoreURLItemInternal : public dvcore_detail::SchemeURLFields<DVCoreSchemeURLItem> {
 public:
  static std::shared_ptr<DVCoreURLItemInternal> create() {
    return std::make_shared<DVCoreURLItemInternal>();
  }
};
