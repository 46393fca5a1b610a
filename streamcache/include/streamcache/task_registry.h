// The registry of live download tasks and the listener through which a task calls back. A window
// that gives a task up removes the task's id; from then on none of the task's calls reach the window
// or the stream cache (its last speed sample excepted), and removing waits for calls in progress.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/mutex.h"
#include "streamcache/interfaces.h"

namespace streamcache {

class download_task_flag_t {
 public:
  download_task_flag_t() = default;
  download_task_flag_t(const download_task_flag_t&) = delete;
  download_task_flag_t& operator=(const download_task_flag_t&) = delete;

  // The process-wide registry.
  static download_task_flag_t& instance();

  // A fresh task id; the first is 1.
  int next_id();
  // Under the write side: waits for every callback in progress.
  void add(int id);     // no effect for an id already present
  void remove(int id);  // no effect for an absent id
  // Call with the read side held.
  bool contains(int id) const;
  // Returns once every callback that was running at the call has returned.
  void wait_for_callbacks_in_flight();

  void read_lock() { lock_.lock_shared(); }
  void read_unlock() { lock_.unlock_shared(); }

 private:
  platform::RwLock lock_;
  std::vector<int> ids_;
  std::mutex id_mutex_;
  int last_id_ = 0;
};

// Built by a download task for its own use: forwards the task's calls to its window and to the
// stream cache only while the task id is registered.
class download_task_listener_templete_t : public error_listener_t,
                                          public flow_listener_t,
                                          public abort_listener_t,
                                          public download_task_callback_t {
 public:
  download_task_listener_templete_t(int stream_index, int task_id,
                                    download_task_state_listener_t* manager,
                                    download_task_callback_t* window,
                                    download_task_flag_t& registry);
  ~download_task_listener_templete_t() override = default;

  void on_error(int code) override;
  void on_size(int64_t size) override;
  // False while the task id is not registered. The pieces of one call reach the window under one
  // hold of the read side: a stop waits for the whole batch, and none of it lands afterwards.
  bool on_data(const uint8_t* piece, int64_t stamp) override;
  bool on_pieces(const uint8_t* pieces, int count, int64_t stamp) override;
  void on_finished() override;
  void on_outcome(int code, task_end_t end) override;
  // The window's answer while the task id is registered, else now (the task stops at its next check).
  int64_t on_retry(bool brought) override;
  int64_t request_gate() override;
  void on_request_sent(int64_t sent_ms) override;
  void on_received(int64_t count) override;
  void on_sent(int64_t count) override;
  // True while the task id is not registered, or when the stream cache says the stream is
  // interrupted.
  bool is_aborted() override;
  void on_redirect_delay(int64_t microseconds) override;
  // Goes to the stream cache whether or not the task id is registered.
  void on_speed_sample(int64_t bytes, int64_t microseconds);

  int task_id() const { return task_id_; }
  int stream_index() const { return stream_index_; }

 private:
  // Runs `forward` under the read side when the id is registered; false otherwise.
  template <typename F>
  bool while_registered(F&& forward);

  int stream_index_;
  int task_id_;
  download_task_state_listener_t* manager_;
  download_task_callback_t* window_;
  download_task_flag_t& registry_;
};

}  // namespace streamcache
