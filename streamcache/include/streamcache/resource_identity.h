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
  // Whether the date is a strong validator as HTTP defines one for a client: the answer that
  // carried it had a "Date" at least 60 s after it (a file changed twice within one second would
  // otherwise keep its date). Known only from that answer: not kept with a disk entry.
  bool strong_date = false;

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
  // The "If-Range" value: a strong entity tag, or the date when no entity tag is held and the date
  // is strong; empty when neither may be sent (a weak tag or a weak date may not, and no date may
  // stand beside an entity tag). Without it a server answers a part of whatever it has, or the
  // whole of it as a server that ignores ranges does, which is then compared with these.
  std::string if_range() const {
    if (!etag.empty()) return weak_etag() ? std::string() : etag;
    return strong_date ? last_modified : std::string();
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
  // Whether the bytes of an answer carrying `answer`, whose "Date" was `answer_date` (seconds since
  // 1970; -1 when it had none that can be read), may join the stream's; `transformed` for an answer
  // whose bytes a proxy changed (203). The first answer of a stream names its version; every later
  // one must not conflict with it. A stream whose first answer named none (a cache edge passing a
  // miss through) takes its version from the first answer that names one (its size is checked by
  // the caller): the stream already joins its unnamed parts by size alone, and a part that names
  // its version proves no less. Only evidence of a change refuses it: a "Last-Modified" at or
  // after the first answer's "Date" (within that second the file may have changed after it was
  // sent; without a "Date" on the first answer only the size can show a change). Bytes stored
  // without any validator are never joined with an answer that carries one: nothing ties them to
  // what the server serves now. A transformed answer is never joined with another: it may be the
  // stream's only answer (and is then never stored), and it is never a later one.
  bool admit(const validators_t& answer, int64_t answer_date, bool transformed = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
      case state_t::kOpen:
        if (transformed) {
          state_ = state_t::kTransformed;
          return true;
        }
        validators_ = answer;
        state_ = answer.empty() ? state_t::kUnnamed : state_t::kBound;
        unnamed_date_ = answer_date;
        return true;
      case state_t::kTransformed:
        return false;
      case state_t::kUnnamed: {
        if (transformed) return false;
        if (answer.empty()) return true;
        int64_t modified = 0;
        if (unnamed_date_ >= 0 && parse_http_date(answer.last_modified, modified) && modified >= unnamed_date_) {
          return false;
        }
        validators_ = answer;
        state_ = state_t::kBound;
        return true;
      }
      case state_t::kBound:
        break;
    }
    if (transformed) return false;
    if (validators_.empty()) return answer.empty();
    return !validators_.conflicts_with(answer);
  }
  // Whether the stream's bytes are a transforming proxy's (its first answer was a 203): they are
  // the origin's file for no one, and are never stored.
  bool transformed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == state_t::kTransformed;
  }

 private:
  enum class state_t {
    kOpen,     // no answer yet
    kUnnamed,  // this stream's answers named no validator so far
    kBound,    // the version is named (by an answer, or a disk entry, perhaps as none)
    kTransformed,  // the first answer was a transforming proxy's (203): nothing joins it
  };
  ~resource_identity_t() override = default;
  mutable std::mutex mutex_;
  validators_t validators_;
  state_t state_ = state_t::kOpen;
  int64_t unnamed_date_ = -1;  // the "Date" of the first answer of a stream that named no validator
};

}  // namespace streamcache
