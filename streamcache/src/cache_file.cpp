#include "streamcache/cache_file.h"

#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "streamcache/error_tags.h"
#include "streamcache/memory_block.h"
#include "streamcache/memory_pool.h"
#include "streamcache/rwstream.h"

namespace streamcache {

namespace {

// What a read waits per try when no piece is there; a delivered piece ends the wait early.
constexpr int64_t kReadPollMs = 10;
// FFmpeg may OR AVSEEK_FORCE into whence; it carries no meaning for a local stream.
constexpr int kSeekForceFlag = 0x20000;

}  // namespace

cache_file_t::cache_file_t(int index, std::string url, std::string key, bool ads, int player_id,
                           cache_manager_t* manager, mb_pool_t* pool, storage_base_t* storage)
    : index_(index),
      url_(std::move(url)),
      key_(std::move(key)),
      player_id_(player_id),
      ads_(ads),
      auth_(new (std::nothrow) http_auth_state_t),
      manager_(manager),
      pool_(pool),
      storage_(storage) {}

cache_file_t::~cache_file_t() { stop(); }

int cache_file_t::start() {
  if (!auth_) return kGOOM;
  if (window_ >= 0) {
    pool_->close(window_);
    window_ = -1;
  }
  int64_t stored = -1;
  // The validators stored with the size name the version of the stored blocks (none: the server
  // named none, and no answer that names one may join them). A stored size beyond what a window
  // can address is as good as none.
  validators_t stored_validators;
  const bool known = storage_ && storage_->get_size(index_, stored) && stored >= 1 &&
                     stored <= static_cast<int64_t>(INT32_MAX) * kBlockSize &&
                     storage_->get_validators(index_, stored_validators);
  int64_t size = known ? stored : -1;
  if (!known && storage_) {
    // Blocks without a checked size and version (a damaged "info", one of an older form, or none
    // left) are of no known version: they must not be loaded next to the first answer's bytes.
    storage_->drop_stream(index_);
  }
  identity_ = known ? make_shared_obj<resource_identity_t>(std::move(stored_validators))
                    : make_shared_obj<resource_identity_t>();
  if (identity_.empty()) return kGOOM;
  const int window = pool_->open(index_, key_, url_, size, auth_, identity_);
  read_pos_.store(0, std::memory_order_release);
  if (window < 0) return window;
  window_ = window;
  size_.store(size, std::memory_order_release);
  if (!known && storage_) {
    // Failed stores are ignored: the next open then downloads again. An entry whose version could
    // not be kept beside its size would later read as one of no version: it goes.
    const validators_t learnt = identity_->get();
    if (identity_->transformed()) {
      // A transforming proxy's answer (203) is not the resource: no entry is kept for it.
      storage_->drop_stream(index_);
    } else if (storage_->set_size(index_, size) && !learnt.empty() && !storage_->set_validators(index_, learnt)) {
      storage_->drop_stream(index_);
    }
  }
  return 0;
}

int cache_file_t::read(uint8_t* buffer, int length, int timeout_ms) {
  std::lock_guard<std::mutex> turn(reader_mutex_);
  // Bytes of a changed resource would continue the old ones with new ones.
  if (changed()) return kHCHG;
  const int64_t size = size_.load(std::memory_order_acquire);
  if (size < 0) {
    platform::sleep_ms(kReadPollMs);
    return -EAGAIN;
  }
  int64_t position = read_pos_.load(std::memory_order_acquire);
  const int64_t remaining = size - position;
  if (remaining <= 0) return kGEOF;
  int64_t want = (buffer && length > 0) ? std::min<int64_t>(remaining, length) : 0;
  mb_queue_imp_t* window = pool_->window(window_);
  const int64_t started = platform::now_ms();
  int gathered = 0;
  while (want > 0 && platform::now_ms() - started < timeout_ms) {
    if (position >= size) break;
    const int n = pool_->read(window_, buffer + gathered, static_cast<int>(want));
    if (n <= 0) {
      if (window && window->failure() != 0) break;
      if (window) {
        window->wait_for_data(std::min<int64_t>(kReadPollMs, timeout_ms - (platform::now_ms() - started)), want);
      } else {
        platform::sleep_ms(kReadPollMs);
      }
      continue;
    }
    position += n;
    read_pos_.store(position, std::memory_order_release);
    gathered += n;
    want -= n;
  }
  if (gathered > 0) return gathered;
  if (changed()) return kHCHG;
  const int failure = window ? window->failure() : 0;
  return failure < 0 ? failure : kGSTO;
}

int64_t cache_file_t::seek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> turn(reader_mutex_);
  if (changed()) return kHCHG;
  const int64_t size = size_.load(std::memory_order_acquire);
  if (whence & kRwsSeekSize) return size;
  whence &= ~kSeekForceFlag;
  int64_t target = offset;
  bool overflow = false;
  switch (whence) {
    case kRwsSeekCur: overflow = __builtin_add_overflow(read_pos_.load(std::memory_order_acquire), offset, &target); break;
    case kRwsSeekEnd: overflow = __builtin_add_overflow(size, offset, &target); break;
    default: break;
  }
  if (overflow || target < 0) return -EINVAL;
  if (target >= size) {
    read_pos_.store(size, std::memory_order_release);
    return size;
  }
  read_pos_.store(target, std::memory_order_release);
  pool_->seek(window_, target);
  return target;
}

void cache_file_t::stop() {
  if (window_ >= 0) {
    pool_->close(window_);
    window_ = -1;
  }
}

}  // namespace streamcache
