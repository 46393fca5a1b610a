// What tells one version of a server's resource from another beyond its size: the validators of
// its answers ("ETag", "Last-Modified"). Every later range of the stream is asked with them
// ("If-Range" where HTTP allows it) and its answer compared with them, so bytes of another version
// are never put next to the ones already held. A stream keeps one `resource_identity_t`, shared by
// its downloads and stored with its disk entry.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "streamcache/shared_obj.h"
#include "streamcache/text_codec.h"

namespace streamcache {

struct validators_t {
  std::string etag;           // as sent, quotes and weakness prefix included; empty when none
  std::string last_modified;  // as sent; empty when none

  bool empty() const { return etag.empty() && last_modified.empty(); }
  bool weak_etag() const { return etag.compare(0, 2, "W/") == 0; }
  bool strong_etag() const { return !etag.empty() && !weak_etag(); }
  // Whether an answer carrying `answer` is of another version than these validators name. Parts
  // that share a strong entity tag are of one version whatever their dates say: HTTP lets a client
  // join exactly those, and the date is a weak validator that nodes of one service may stamp
  // differently on the same bytes; a strong tag that differs is another version. Without a strong
  // tag on both sides any validator both carry must be equal: a weak tag alone proves nothing, so
  // it never stands in for the date. A validator only one side carries cannot be compared.
  bool conflicts_with(const validators_t& answer) const {
    if (strong_etag() && answer.strong_etag()) return etag != answer.etag;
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
  explicit resource_identity_t(validators_t known) : validators_(std::move(known)), state_(state_t::kBound) {}

  validators_t get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return validators_;
  }
  // Whether the bytes of an answer carrying `answer`, made at `answer_time` (seconds since 1970,
  // http_client_t::answer_time), may join the stream's. The first answer of a stream names its
  // version; every later one must not conflict with it. A stream whose first answer named none (a
  // cache edge passing a miss through) takes its version from the first answer that names one
  // whose "Last-Modified" lies at least a second before that first answer was made: that version
  // was already the resource when the stream's first bytes were (its size is checked by the
  // caller). Validators that cannot show that name a file that may have changed since. Bytes stored
  // without any validator are never joined with an answer that carries one: nothing ties them to
  // what the server serves now.
  bool admit(const validators_t& answer, int64_t answer_time) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case state_t::kOpen:
        validators_ = answer;
        state_ = answer.empty() ? state_t::kUnnamed : state_t::kBound;
        unnamed_since_ = answer_time;
        return true;
      case state_t::kUnnamed: {
        if (answer.empty()) return true;
        int64_t modified = 0;
        if (!parse_http_date(answer.last_modified, modified) || modified >= unnamed_since_) return false;
        validators_ = answer;
        state_ = state_t::kBound;
        return true;
      }
      case state_t::kBound:
        break;
    }
    if (validators_.empty()) return answer.empty();
    return !validators_.conflicts_with(answer);
  }

 private:
  enum class state_t {
    kOpen,     // no answer yet
    kUnnamed,  // this stream's answers named no validator so far
    kBound,    // the version is named (by an answer, or a disk entry, perhaps as none)
  };
  ~resource_identity_t() override = default;
  mutable std::mutex mutex_;
  validators_t validators_;
  state_t state_ = state_t::kOpen;
  int64_t unnamed_since_ = 0;  // when the first answer of a stream that named no validator was made
};

}  // namespace streamcache
