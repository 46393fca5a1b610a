// The function interface over the process-wide cache manager.
#include "streamcache/rwstream.h"

#include <mutex>

#include "streamcache/cache_manager.h"
#include "streamcache/dns_cache.h"
#include "streamcache/redirect_manager.h"
#include "streamcache/scheme_resolver.h"
#include "streamcache/work_queue.h"

using streamcache::cache_manager_t;

namespace {

constexpr int64_t kMegabyte = 1048576;
std::mutex g_init_mutex;

}  // namespace

// Returns 0, or -1 when the cache manager turns down its sizes or the work queues don't start. A
// failure at the second step also destroys the manager set up by the first, so neither half stays
// behind alone. The mutex keeps two calls from interleaving, but the other functions here don't
// take it, so let this one return before using them.
int rwstream_init(const char* home, int64_t disk_mb, int64_t memory_mb) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  cache_manager_t& manager = cache_manager_t::instance();
  // The disk size is held to 32..2048: 5 becomes 32 and 5000 becomes 2048.
  if (disk_mb < 32) disk_mb = 32;
  if (disk_mb > 2048) disk_mb = 2048;
  if (memory_mb < 16) memory_mb = 16;
  if (memory_mb > 1024) memory_mb = 64;
  // The byte counts need 64 bits: 2048 * 1048576 is 2147483648, one more than a 32-bit int holds.
  // A null home is passed on as an empty string.
  if (!manager.size(home ? home : "", disk_mb * kMegabyte, memory_mb * kMegabyte)) {
    cache_manager_t::destroy_instance();
    return -1;
  }
  if (!streamcache::work_queue_manager_t::instance().start()) {
    cache_manager_t::destroy_instance();
    streamcache::work_queue_manager_t::destroy_instance();
    return -1;
  }
  return 0;
}

int rwstream_open(const char* address) { return cache_manager_t::instance().open(address); }

int rwstream_read(int index, uint8_t* buffer, int length) {
  return cache_manager_t::instance().read(index, buffer, length);
}

int64_t rwstream_seek(int index, int64_t offset, int whence) {
  return cache_manager_t::instance().seek(index, offset, whence);
}

void rwstream_close(int index) { cache_manager_t::instance().close(index); }

uint32_t rwstream_get_speed() {
  cache_manager_t* manager = cache_manager_t::existing();
  return manager ? manager->speed() : 0;
}

void rwstream_reset_speed_stats() {
  if (cache_manager_t* manager = cache_manager_t::existing()) manager->reset_speed_stats();
}

// With no manager nothing is written, so the caller must preset the three values.
void rwstream_get_speed_stats(int64_t* average, int64_t* maximum, int64_t* minimum) {
  if (cache_manager_t* manager = cache_manager_t::existing()) manager->speed_stats(average, maximum, minimum);
}

int rwstream_get_player_stat(int kind, int player_id) {
  cache_manager_t* manager = cache_manager_t::existing();
  return manager ? manager->player_stat(kind, player_id) : -1;
}

uint32_t rwstream_get_cdn_ip(const char* address) {
  cache_manager_t::instance();
  if (!address) return 0;
  streamcache::rws_scheme_resolver_t parts(address);
  return streamcache::dns_list_t::instance().cdn_address(parts.ok() ? parts.url() : std::string(address));
}

void rwstream_clear_redirects() { streamcache::url_redirect_manager_t::instance().clear(); }

void rwstream_set_interrupt_callback(rwstream_interrupt_callback_t callback) {
  cache_manager_t::instance().set_interrupt_callback(callback);
}

void rwstream_trash(const char* address) {
  if (cache_manager_t* manager = cache_manager_t::existing()) manager->trash(address);
}

int rwstream_copy_cached(const char* file_id, const char* path) {
  cache_manager_t* manager = cache_manager_t::existing();
  return manager ? manager->copy_cached(file_id, path) : -1;
}
