// What tells one version of a server's resource from another beyond its size: the validators of
// its first answer ("ETag", "Last-Modified"). Every later range of the stream is asked with them
// ("If-Range") and its answer compared with them, so bytes of another version are never put next
// to the ones already held. A stream keeps one `resource_identity_t`, shared by its downloads and
// stored with its disk entry.
#pragma once

#include <mutex>
#include <string>

#include "streamcache/shared_obj.h"

namespace streamcache {

struct validators_t {
  std::string etag;           // as sent, quotes and weakness prefix included; empty when none
  std::string last_modified;  // as sent; empty when none

  bool empty() const { return etag.empty() && last_modified.empty(); }
  // Whether an answer carrying `answer` is of another version than these validators name. Only
  // what both sides carry is compared, the entity tag before the date; a side without validators
  // names no version and changes nothing.
  bool conflicts_with(const validators_t& answer) const {
    if (!etag.empty() && !answer.etag.empty()) return etag != answer.etag;
    if (!last_modified.empty() && !answer.last_modified.empty()) return last_modified != answer.last_modified;
    return false;
  }
  // The "If-Range" value: a strong entity tag, else the date; empty when neither can be used
  // (a weak tag may not be).
  std::string if_range() const {
    if (!etag.empty() && etag.compare(0, 2, "W/") != 0) return etag;
    return last_modified;
  }
  bool operator==(const validators_t&) const = default;
};

class resource_identity_t : public shared_base_t {
 public:
  resource_identity_t() = default;
  explicit resource_identity_t(validators_t known) : validators_(std::move(known)) {}

  validators_t get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return validators_;
  }
  // Keeps `answer` as the stream's validators when it has none yet; true when they were taken.
  bool adopt(const validators_t& answer) {
    if (answer.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validators_.empty()) return false;
    validators_ = answer;
    return true;
  }

 private:
  ~resource_identity_t() override = default;
  mutable std::mutex mutex_;
  validators_t validators_;
};

}  // namespace streamcache
