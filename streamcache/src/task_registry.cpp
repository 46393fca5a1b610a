/*
 * Ties the callbacks of download tasks to a list of live task ids, so that a task can outlive the
 * objects it reports to. A listener forwards events to the manager or the window, and
 * while_registered holds the registry's read lock from the id check to the end of the forward.
 * Adding and removing ids takes the write lock, so a removal waits for forwards in progress. An id
 * comes from next_id, goes live with add and ends with remove.
 */
#include "streamcache/task_registry.h"

#include <algorithm>
#include <shared_mutex>

namespace streamcache {

download_task_flag_t& download_task_flag_t::instance() {
  // Never destroyed: detached download threads may still unregister while the process exits.
  static download_task_flag_t* registry = new download_task_flag_t;
  return *registry;
}

// Only hands out a number; the task isn't live until add. The separate mutex means a new id
// needn't wait for callbacks holding lock_.
int download_task_flag_t::next_id() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  return ++last_id_;
}

// A duplicate is ignored, because remove erases a single entry and a second one would keep the id
// live.
void download_task_flag_t::add(int id) {
  std::unique_lock<platform::RwLock> lock(lock_);
  if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
}

// Once this returns, no listener with this id touches its window_ any more. Don't call it from
// inside a forwarded callback: that thread holds the read lock and would wait for itself.
void download_task_flag_t::remove(int id) {
  std::unique_lock<platform::RwLock> lock(lock_);
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it != ids_.end()) ids_.erase(it);
}

// The write lock is granted only when the readers have left, so taking and dropping it is the
// whole wait. The ban on calls from inside a callback holds here too.
void download_task_flag_t::wait_for_callbacks_in_flight() {
  std::unique_lock<platform::RwLock> lock(lock_);
}

// Takes no lock itself; the caller must hold lock_, as while_registered does through read_lock.
bool download_task_flag_t::contains(int id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

download_task_listener_templete_t::download_task_listener_templete_t(
    int stream_index, int task_id, download_task_state_listener_t* manager,
    download_task_callback_t* window, download_task_flag_t& registry)
    : stream_index_(stream_index),
      task_id_(task_id),
      manager_(manager),
      window_(window),
      registry_(registry) {}

// Check and forward share one read lock; letting go between them would allow a removal, and the
// end of the receiver, just before the call. Tasks can forward side by side, but a slow receiver
// holds up add and remove for all of them.
template <typename F>
bool download_task_listener_templete_t::while_registered(F&& forward) {
  registry_.read_lock();
  bool registered = registry_.contains(task_id_);
  if (registered) forward();
  registry_.read_unlock();
  return registered;
}

void download_task_listener_templete_t::on_error(int code) {
  while_registered([&] {
    if (manager_) manager_->on_error(stream_index_, code);
  });
}

void download_task_listener_templete_t::on_size(int64_t size) {
  while_registered([&] {
    if (window_) window_->on_size(size);
  });
}

bool download_task_listener_templete_t::on_data(const uint8_t* piece, int64_t stamp) {
  return on_pieces(piece, 1, stamp);
}

// False can mean that the window refused the pieces, that there is no window or that the task is
// no longer registered; the caller can't tell which.
bool download_task_listener_templete_t::on_pieces(const uint8_t* pieces, int count, int64_t stamp) {
  bool accepted = false;
  while_registered([&] { accepted = window_ && window_->on_pieces(pieces, count, stamp); });
  return accepted;
}

void download_task_listener_templete_t::on_finished() {
  while_registered([&] {
    if (window_) window_->on_finished();
  });
}

void download_task_listener_templete_t::on_outcome(int code, task_end_t end) {
  while_registered([&] {
    if (window_) window_->on_outcome(code, end);
  });
}

// Gives 0 when there is no window or the task is unregistered, the same as a window answering 0.
int64_t download_task_listener_templete_t::on_retry(bool brought) {
  int64_t at = 0;
  while_registered([&] {
    if (window_) at = window_->on_retry(brought);
  });
  return at;
}

int64_t download_task_listener_templete_t::request_gate() {
  int64_t at = 0;
  while_registered([&] {
    if (window_) at = window_->request_gate();
  });
  return at;
}

void download_task_listener_templete_t::on_request_sent(int64_t sent_ms) {
  while_registered([&] {
    if (window_) window_->on_request_sent(sent_ms);
  });
}

void download_task_listener_templete_t::on_received(int64_t count) {
  while_registered([&] {
    if (manager_) manager_->on_received(stream_index_, count);
  });
}

void download_task_listener_templete_t::on_sent(int64_t count) {
  while_registered([&] {
    if (manager_) manager_->on_sent(stream_index_, count);
  });
}

// An unregistered task counts as aborted, so removing its id is also a way to tell its thread to
// stop. With a null manager only the registration counts.
bool download_task_listener_templete_t::is_aborted() {
  bool interrupted = false;
  bool registered =
      while_registered([&] { interrupted = manager_ && manager_->is_interrupted(stream_index_); });
  return !registered || interrupted;
}

void download_task_listener_templete_t::on_redirect_delay(int64_t microseconds) {
  while_registered([&] {
    if (manager_) manager_->on_redirect_delay(stream_index_, microseconds);
  });
}

void download_task_listener_templete_t::on_speed_sample(int64_t bytes, int64_t microseconds) {
  if (manager_) manager_->on_speed_sample(stream_index_, bytes, microseconds);
}

}  // namespace streamcache
