/*
 * Keeps the table of open streams and ties each one to the pool, storage and download threads they
 * share. size() has to succeed before open() accepts an address; open() then returns a table
 * index, which read(), seek() and close() take. Download callbacks come back with the same index,
 * and the table leads them to the stream and its player. Errors and redirect delays wait in
 * per-player slots until player_stat() collects them. table_mutex_ guards changes to the table,
 * while lookups go through atomics without it.
 */
#include "streamcache/cache_manager.h"

#include <new>

#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/cache_key.h"
#include "streamcache/dummy_storage.h"
#include "streamcache/error_tags.h"
#include "streamcache/external_cache.h"
#include "streamcache/scheme_resolver.h"
#include "streamcache/settings.h"
#include "streamcache/unique_name.h"

namespace streamcache {

// on_error() stores codes as they come and player_stat() returns them untranslated, so both
// constants have to be the same number.
static_assert(kHCHG == kRwsResourceChanged);

namespace {

std::mutex g_instance_mutex;
std::atomic<cache_manager_t*> g_instance{nullptr};

// How long destruction waits for download threads that were told to stop: they poll their abort
// flag at least every half second, and their last speed sample still reaches the manager.
constexpr int64_t kTaskDrainTimeoutMs = 10000;

// The one place where the persistent storage is chosen: the disk cache under `home`, or, without a
// home, a storage that keeps nothing.
std::unique_ptr<storage_base_t> make_storage(cache_manager_t* manager, const std::string& home,
                                             int64_t disk_bytes, bool& on_disk) {
  on_disk = !home.empty();
  if (on_disk) {
    // The callback holds a bare manager pointer, so this storage must not outlive the manager.
    return std::unique_ptr<storage_base_t>(new (std::nothrow) ExternalCache(
        home, disk_bytes, [manager](int index) { return manager->key_of(index); }));
  }
  return std::unique_ptr<storage_base_t>(new (std::nothrow) dummy_storage);
}

}  // namespace

// Once the instance exists, callers take only the atomic load. The second look under the mutex
// keeps two first callers from each creating a manager.
cache_manager_t& cache_manager_t::instance() {
  cache_manager_t* existing = g_instance.load(std::memory_order_acquire);
  if (existing) return *existing;
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  existing = g_instance.load(std::memory_order_relaxed);
  if (!existing) {
    existing = new cache_manager_t;
    g_instance.store(existing, std::memory_order_release);
  }
  return *existing;
}

cache_manager_t* cache_manager_t::existing() { return g_instance.load(std::memory_order_acquire); }

void cache_manager_t::destroy_instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  // The pointer is cleared before the destructor runs, so existing() returns null meanwhile, and a
  // concurrent instance() waits on the mutex until the old manager is gone.
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

cache_manager_t::cache_manager_t() {
  std::string home;
  if (get_string(kHomeDirectory, home)) home_ = home;
  int slots = 0;
  get_int(kDownloadThreads, slots);
  threads_ = std::make_unique<thread_pool_t>(slots);
  int timeout = 200;
  if (get_int(kSettingRwsReadTimeout, timeout)) read_timeout_ms_ = timeout;
  for (auto& slot : table_) slot.store(nullptr, std::memory_order_relaxed);
  for (auto& v : last_error_) v.store(0, std::memory_order_relaxed);
  for (auto& v : redirect_delay_ms_) v.store(0, std::memory_order_relaxed);
}

// Tears down in order of use: streams first, then the pool they read through, then the threads,
// and last the storage, whose raw pointer both the pool and the streams were given.
cache_manager_t::~cache_manager_t() {
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    const int count = table_size_.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      cache_file_t* file = table_[i].exchange(nullptr, std::memory_order_acq_rel);
      if (!file) continue;
      file->stop();
      file->set_player_id(-1);
      delete file;
    }
  }
  pool_.clear();
  // Stopped tasks still send their last speed sample here: wait until every body has returned.
  const int64_t deadline = platform::now_ms() + kTaskDrainTimeoutMs;
  while (threads_ && threads_->busy_count() > 0 && platform::now_ms() < deadline) platform::sleep_ms(5);
  threads_.reset();
  if (storage_) storage_->release();
  storage_.reset();
  sized_.store(false, std::memory_order_release);
}

// A repeated call after success returns true and ignores its arguments. Failed storage is
// tolerated, but a failed pool or thread start undoes the setup and leaves sized() false, so the
// call can be made again.
bool cache_manager_t::size(const std::string& home, int64_t disk_bytes, int64_t memory_bytes) {
  if (sized()) return true;
  home_ = home;
  storage_ = make_storage(this, home, disk_bytes, disk_storage_);
  if (storage_ && !storage_->init()) {
    // The cache then works from memory alone.
    storage_->release();
    storage_.reset();
    disk_storage_ = false;
  }
  if (!pool_.init(memory_bytes, storage_.get(), threads_.get(), this) || !threads_->start()) {
    if (storage_) storage_->release();
    storage_.reset();
    disk_storage_ = false;
    pool_.clear();
    return false;
  }
  // Set last, with release order, so that a thread that sees it true also sees the pool and
  // storage in place.
  sized_.store(true, std::memory_order_release);
  return true;
}

// Must stay free of table_mutex_: close() calls it with that mutex held, and then waits in stop()
// for callbacks that look up their stream here. Locking would deadlock both. An index out of range
// or an empty slot gives null.
cache_file_t* cache_manager_t::stream(int index) const {
  if (index < 0 || index >= table_size_.load(std::memory_order_acquire)) return nullptr;
  return table_[index].load(std::memory_order_acquire);
}

int cache_manager_t::open_streams() const {
  int open = 0;
  const int count = table_size_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) open += table_[i].load(std::memory_order_acquire) != nullptr;
  return open;
}

// Returns the table index of a new or shared stream, or an error tag. kGOOM stands for a manager
// not yet sized, a full table and a failed allocation alike.
int cache_manager_t::open(const char* address) {
  rws_scheme_resolver_t address_parts(address ? address : "");
  if (!address_parts.ok()) return kGURE;
  int player_id = -1;
  int ads = -1;
  // Player ids index fixed tables downstream; a negative one is refused like a malformed one.
  if (!address_parts.int_value("playerid", player_id) || player_id < 0) return kGURP;
  if (!address_parts.int_value("ads", ads) || (ads != 0 && ads != 1)) return kGURP;
  if (!sized()) return kGOOM;
  const std::string& url = address_parts.url();
  std::string key = cache_key_from_url(url);
  if (key.empty()) key = make_unique_name();

  cache_file_t* file = nullptr;
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    const int count = table_size_.load(std::memory_order_relaxed);
    for (int i = count - 1; i >= 0; --i) {
      cache_file_t* open = table_[i].load(std::memory_order_relaxed);
      // Streams that are not ready are passed over, because their start() may still fail and
      // delete them.
      if (open && open->ready() && open->player_id() == player_id && open->key() == key) {
        // A second opener shares the stream as it is; resetting it would pull the data from under
        // the first opener.
        open->add_opener();
        return i;
      }
    }
    // The lowest free slot is reused before the table grows: with slots 0 and 2 taken and a count
    // of 3, the new stream gets index 1 and the count stays 3.
    for (int i = 0; i < count && index < 0; ++i) {
      if (!table_[i].load(std::memory_order_relaxed)) index = i;
    }
    if (index < 0) {
      if (count >= kMaxStreams) return kGOOM;
      index = count;
    }
    file = new (std::nothrow) cache_file_t(index, url, key, ads != 0, player_id, this, &pool_, storage_.get());
    if (!file) return kGOOM;
    // Published before start(), so that callbacks can already find the stream by its index. The
    // slot is filled before the count grows, so a reader that sees the new count also sees the
    // stream.
    table_[index].store(file, std::memory_order_release);
    if (index == count) table_size_.store(count + 1, std::memory_order_release);
  }
  if (storage_) storage_->open_stream(index, ads ? 0 : 1);  // the result is not needed
  // Runs outside table_mutex_, so a slow start does not hold up other calls to open() or close().
  const int started = file->start();
  if (started < 0) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    table_[index].store(nullptr, std::memory_order_release);
    file->set_player_id(-1);
    delete file;
    platform::log_error("rwstream_open %s failed: %s", url.c_str(), tag_text(started).c_str());
    return started;
  }
  file->set_ready();
  return index;
}

int cache_manager_t::read(int index, uint8_t* buffer, int length) {
  cache_file_t* file = stream(index);
  if (!file) return kGOOM;
  // The stream is used here without table_mutex_, so the caller must not let its last close() run
  // at the same time.
  return file->read(buffer, length, read_timeout_ms_);
}

int64_t cache_manager_t::seek(int index, int64_t offset, int whence) {
  cache_file_t* file = stream(index);
  if (!file) return kGOOM;
  return file->seek(offset, whence);
}

// Each open() that returned this index needs its own close(); the stream is torn down only when
// the last opener leaves. An unknown index is ignored.
void cache_manager_t::close(int index) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  cache_file_t* file = stream(index);
  if (!file) return;
  if (file->drop_opener() > 0) return;
  // The window stops first, waiting for the callbacks in flight, so that none of them sees the
  // stream without its player.
  file->stop();
  file->set_player_id(-1);
  table_[index].store(nullptr, std::memory_order_release);
  delete file;
}

std::string cache_manager_t::key_of(int index) const {
  cache_file_t* file = stream(index);
  return file ? file->key() : std::string();
}

int cache_manager_t::trash(const char* address) {
  if (!sized() || !storage_ || !address) return -1;
  return storage_->trash(address);
}

int cache_manager_t::copy_cached(const char* file_id, const char* path) {
  // Needs the disk cache, since the storage used without a home keeps nothing to copy.
  if (!file_id || !path || !sized() || !storage_ || !disk_storage_) return -1;
  return storage_->copy_to(file_id, path);
}

void cache_manager_t::set_interrupt_callback(rwstream_interrupt_callback_t callback) {
  interrupt_.store(callback, std::memory_order_release);
}

// Reading clears the value: a second call returns 0 unless something new was stored in between.
int cache_manager_t::player_stat(int kind, int player_id) {
  if (!sized()) return -1;
  const int slot = player_slot(player_id);
  switch (kind) {
    case kRwsStatRedirectDelayMs: return redirect_delay_ms_[slot].exchange(0, std::memory_order_acq_rel);
    case kRwsStatLastError: return last_error_[slot].exchange(0, std::memory_order_acq_rel);
    default: return -1;
  }
}

uint32_t cache_manager_t::speed() const {
  if (!sized()) return 0;
  return static_cast<uint32_t>(received_.load(std::memory_order_relaxed) / 1000);
}

void cache_manager_t::reset_speed_stats() {
  if (!sized()) return;
  std::lock_guard<std::mutex> lock(speed_mutex_);
  total_us_ = 0;
  total_bytes_ = 0;
  average_ = -1;
  maximum_ = -1;
  minimum_ = -1;
}

void cache_manager_t::speed_stats(int64_t* average, int64_t* maximum, int64_t* minimum) const {
  if (!sized()) return;
  std::lock_guard<std::mutex> lock(speed_mutex_);
  // Bytes per second to kilobits per second; an unset -1 reads as 0.
  if (average) *average = average_ / 125;
  if (maximum) *maximum = maximum_ / 125;
  if (minimum) *minimum = minimum_ / 125;
}

// Averages over all samples since the last reset; maximum and minimum follow that running average,
// not single samples. 1,000,000 bytes in one second, then as many in three, give 1,000,000 and
// then 500,000 bytes per second, so the minimum is 500,000 although the second sample alone ran at
// 333,333.
void cache_manager_t::on_speed_sample(int, int64_t bytes, int64_t microseconds) {
  std::lock_guard<std::mutex> lock(speed_mutex_);
  total_bytes_ += bytes;
  total_us_ += microseconds;
  if (total_us_ <= 0) return;
  // The 128-bit product keeps the multiplication by 1,000,000 from overflowing once the byte total
  // passes about 9.2 trillion.
  average_ = static_cast<int64_t>(static_cast<__int128>(total_bytes_) * 1000000 / total_us_);
  if (average_ > maximum_) maximum_ = average_;
  if (minimum_ == -1 || average_ < minimum_) minimum_ = average_;
}

void cache_manager_t::on_received(int, int64_t count) { received_.fetch_add(count, std::memory_order_relaxed); }

void cache_manager_t::on_sent(int, int64_t count) { sent_.fetch_add(count, std::memory_order_relaxed); }

// A stream that is gone or has lost its player counts as interrupted, so its work ends; without a
// callback nothing else interrupts it.
bool cache_manager_t::is_interrupted(int index) {
  cache_file_t* file = stream(index);
  if (!file) return true;
  // Loaded once, so that a callback cleared by another thread cannot turn null between the check
  // and the call.
  const rwstream_interrupt_callback_t callback = interrupt_.load(std::memory_order_acquire);
  if (!callback) return false;
  const int player_id = file->player_id();
  if (player_id < 0) return true;
  return callback(player_id) != 0;
}

void cache_manager_t::on_error(int index, int code) {
  cache_file_t* file = stream(index);
  if (!file) return;
  file->set_last_error(code);
  // The stored size and blocks belong to the old resource: the next open must start clean, with
  // none of them loaded next to the new bytes.
  if (code == kHCHG && file->mark_changed() && storage_) storage_->drop_stream(index);
  const int player_id = file->player_id();
  // Only the newest code is kept per slot, so a later 0 replaces a failure nobody has read.
  if (player_id >= 0) last_error_[player_slot(player_id)].store(code, std::memory_order_release);
}

void cache_manager_t::on_redirect_delay(int index, int64_t microseconds) {
  cache_file_t* file = stream(index);
  if (!file) return;
  const int player_id = file->player_id();
  if (player_id >= 0) {
    // Whole milliseconds, rounded down: 2,500 microseconds are stored as 2, and anything under
    // 1,000 as 0.
    redirect_delay_ms_[player_slot(player_id)].store(static_cast<int>(microseconds / 1000), std::memory_order_release);
  }
}

}  // namespace streamcache
