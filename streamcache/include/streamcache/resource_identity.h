// What tells one version of a server's resource from another beyond its size: the validators of
// its first answer ("ETag", "Last-Modified"). Every later range of the stream is asked with them
// ("If-Range" where HTTP allows it) and its answer compared with them, so bytes of another version
// are never put next to the ones already held. A stream keeps one `resource_identity_t`, shared by
// its downloads and stored with its disk entry.
#pragma once

#include <mutex>
#include <string>

#include "streamcache/shared_obj.h"

namespace streamcache {

struct validators_t {
  std::string etag;           // as sent, quotes and weakness prefix included; empty when none
  std::string last_modified;  // as sent; empty when none

  bool empty() const { return etag.empty() && last_modified.empty(); }
  bool weak_etag() const { return etag.compare(0, 2, "W/") == 0; }
  // Whether an answer carrying `answer` is of another version than these validators name: any
  // validator both sides carry differs. A weak tag alone proves nothing, so it never stands in for
  // the date: a tag kept (weak or strong) while the date changes is a change too. A validator only
  // one side carries cannot be compared.
  bool conflicts_with(const validators_t& answer) const {
    if (!etag.empty() && !answer.etag.empty() && etag != answer.etag) return true;
    return !last_modified.empty() && !answer.last_modified.empty() && last_modified != answer.last_modified;
  }
  // The "If-Range" value: a strong entity tag, or the date when no entity tag is held; empty when
  // neither may be sent (a weak tag may not, and no date may stand beside an entity tag). Without
  // it a server answers a part of whatever it has, which is then compared with these.
  std::string if_range() const {
    if (!etag.empty()) return weak_etag() ? std::string() : etag;
    return last_modified;
  }
  bool operator==(const validators_t&) const = default;
};

class resource_identity_t : public shared_base_t {
 public:
  // A stream that holds no bytes yet: its first answer names its version.
  resource_identity_t() = default;
  // A stream whose bytes are already of the version `known` names (its disk entry); empty
  // validators name bytes that no validator was given for.
  explicit resource_identity_t(validators_t known) : validators_(std::move(known)), bound_(true) {}

  validators_t get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return validators_;
  }
  // Whether the bytes of an answer carrying `answer` may join the stream's. The first answer of a
  // stream names its version (its validators, or none); every later one must not conflict with
  // them, and bytes held without any validator are never joined with an answer that carries one:
  // nothing shows that they are of its version.
  bool admit(const validators_t& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bound_) {
      validators_ = answer;
      bound_ = true;
      return true;
    }
    if (validators_.empty()) return answer.empty();
    return !validators_.conflicts_with(answer);
  }

 private:
  ~resource_identity_t() override = default;
  mutable std::mutex mutex_;
  validators_t validators_;
  bool bound_ = false;  // the version is named (by a first answer or a disk entry)
};

}  // namespace streamcache
