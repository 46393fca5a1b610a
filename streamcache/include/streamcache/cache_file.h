// One open stream of the stream cache (`cache_file_t`): its URL and key, its memory window, its read
// position and size, and the authentication state every download of it shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "streamcache/http_auth.h"
#include "streamcache/interfaces.h"
#include "streamcache/resource_identity.h"
#include "streamcache/shared_obj.h"

namespace streamcache {

class cache_manager_t;
class mb_pool_t;

class cache_file_t {
 public:
  cache_file_t(int index, std::string url, std::string key, bool ads, int player_id,
               cache_manager_t* manager, mb_pool_t* pool, storage_base_t* storage);
  ~cache_file_t();
  cache_file_t(const cache_file_t&) = delete;
  cache_file_t& operator=(const cache_file_t&) = delete;

  // Opens a memory window at 0 and learns the size (from the storage or the first download).
  // 0, or 'GOOM' / 'HSIZ'.
  int start();
  // Gathers up to `length` bytes within `timeout_ms`; without any, 'HCHG' for a changed resource,
  // the reason at once when the downloads gave up on the read position, else 'GSTO' (they go on,
  // and the last error is the player's to see). Reads and seeks of one stream take turns:
  // openers of the same key and player share this stream, its one read position and its window,
  // whose read side has room for one reader only.
  int read(uint8_t* buffer, int length, int timeout_ms);
  int64_t seek(int64_t offset, int whence);
  // Stops the memory window (waiting for download callbacks in flight).
  void stop();

  int index() const { return index_; }
  const std::string& url() const { return url_; }
  const std::string& key() const { return key_; }
  bool ads() const { return ads_; }
  int player_id() const { return player_id_.load(std::memory_order_acquire); }
  void set_player_id(int id) { player_id_.store(id, std::memory_order_release); }
  int last_error() const { return last_error_.load(std::memory_order_acquire); }
  void set_last_error(int code) { last_error_.store(code, std::memory_order_release); }
  // The server's resource no longer has the stream's size: nothing more of it is read ('HCHG').
  // True for the call that marked it.
  bool mark_changed() { return !changed_.exchange(true, std::memory_order_acq_rel); }
  bool changed() const { return changed_.load(std::memory_order_acquire); }
  int64_t size() const { return size_.load(std::memory_order_acquire); }
  int64_t read_position() const { return read_pos_.load(std::memory_order_acquire); }
  int window() const { return window_; }

  // Set once start() succeeded; only a started stream is shared with a second opener.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void set_ready() { ready_.store(true, std::memory_order_release); }

  // Opens of the same (key, player) share this stream; the last close ends it.
  int add_opener() { return openers_.fetch_add(1) + 1; }
  int drop_opener() { return openers_.fetch_sub(1) - 1; }

 private:
  const int index_;
  int window_ = -1;
  std::atomic<int> last_error_{0};
  const std::string url_;
  const std::string key_;
  std::atomic<int> player_id_{-1};
  const bool ads_;
  shared_obj_t<http_auth_state_t> auth_;
  // The validators of the version this stream's bytes are of (from its disk entry or its first
  // answer); kept on disk beside the size.
  shared_obj_t<resource_identity_t> identity_;
  cache_manager_t* manager_;
  mb_pool_t* pool_;
  storage_base_t* storage_;
  std::atomic<int64_t> read_pos_{0};
  std::atomic<int64_t> size_{-1};
  std::atomic<int> openers_{1};
  std::atomic<bool> ready_{false};
  std::atomic<bool> changed_{false};
  // Held for a whole read or seek. Uncontended with the usual single reader; with two openers
  // reading at once it makes them take turns instead of running the window's reader twice.
  std::mutex reader_mutex_;
};

}  // namespace streamcache
