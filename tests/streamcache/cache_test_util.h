// Shared pieces of the stream cache's window, cache and rwstream tests: files of random bytes made
// once in the build tree, an nginx that serves them under "fileid/<id>/" paths, a storage that keeps
// blocks in memory and checks what it is given, and a recording download listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "streamcache/interfaces.h"
#include "streamcache/memory_block.h"

namespace cachetest {

// A file of `bytes` random bytes under the test data directory, made once and reused.
std::string random_file(const std::string& name, int64_t bytes);
std::string file_bytes(const std::string& path);
int64_t file_size(const std::string& path);

std::string rws_address(const std::string& url, int player_id, int ads = 0);

// Keeps saved blocks in memory. `expected` (when set) is the stream's content: every saved block is
// compared with it and a mismatch is counted. `save_delay_ms` makes each save slow, so that a reader
// can race it.
class memory_storage_t : public streamcache::storage_base_t {
 public:
  bool open_stream(int index, int kind) override;
  bool get_size(int index, int64_t& size) override;
  bool set_size(int index, int64_t size) override;
  bool has_block(int index, int block_number) override;
  bool load_block(int index, int block_number, streamcache::memory_block_t* block) override;
  bool save_block(int index, int block_number, streamcache::memory_block_t* block) override;
  bool init() override { return true; }
  bool release() override { return true; }
  int trash(const char*) override { return 0; }
  int copy_to(const char*, const char*) override { return -1; }

  // Puts a block of `content` (the whole stream) in place for stream `index`, all pieces present.
  void preload(int index, int block_number, const std::string& content);
  void preload_size(int index, int64_t size);
  // Makes load_block fail for that block (a damaged chunk).
  void damage(int index, int block_number);

  void set_expected(std::string content) { expected_ = std::move(content); }
  void set_save_delay_ms(int ms) { save_delay_ms_ = ms; }

  int saves() const { return saves_.load(); }
  int loads() const { return loads_.load(); }
  int bad_saves() const { return bad_saves_.load(); }
  // Saved block numbers of stream `index`, in order, with the count of presence bits set.
  std::vector<std::pair<int, int>> saved(int index) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int, int>, std::vector<uint8_t>> blocks_;
  std::map<int, int64_t> sizes_;
  std::map<std::pair<int, int>, bool> damaged_;
  std::vector<std::tuple<int, int, int>> saved_;
  std::string expected_;
  int save_delay_ms_ = 0;
  std::atomic<int> saves_{0};
  std::atomic<int> loads_{0};
  std::atomic<int> bad_saves_{0};
};

// Records what download tasks report to the stream cache.
class recording_listener_t : public streamcache::download_task_state_listener_t {
 public:
  void on_speed_sample(int, int64_t bytes, int64_t) override { sampled_ += bytes; }
  void on_received(int, int64_t count) override { received_ += count; }
  void on_sent(int, int64_t) override {}
  bool is_interrupted(int) override { return false; }
  void on_error(int, int code) override { last_error_ = code; }
  void on_redirect_delay(int, int64_t) override {}

  int64_t received() const { return received_.load(); }
  int last_error() const { return last_error_.load(); }

 private:
  std::atomic<int64_t> sampled_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<int> last_error_{0};
};

// Polls `done` every millisecond until it holds or `timeout_ms` passed.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace cachetest
