/*
 * Runs HTTP transfers on one background thread that drives a libcurl multi handle. Callers queue a
 * transfer or flag it as cancelled and wake the loop; the loop itself creates, performs and frees
 * the easy handles, so transfers are told of their end on that thread. Each pass starts what fits,
 * drops what was cancelled, performs I/O, reports what ended and sleeps until activity or a
 * wake-up. A separate function sets the options for a plain web GET.
 */
#include "platform/curl_multi.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace platform {

struct CurlMulti::State {
  CURLM* multi = nullptr;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<CurlTransfer>> waiting;  // under mutex
  std::vector<std::shared_ptr<CurlTransfer>> running;  // I/O thread only
  std::atomic<int> max_running{0};
  std::atomic<size_t> active{0};
  unsigned long long next_order = 0;  // under mutex
  std::atomic<bool> stopping{false};
  std::thread thread;
  pid_t pid = 0;  // the process that runs the thread (a forked child inherits the exit handler only)
};

// Exit handler: the I/O thread ends its loop and is joined before the statics that existed when the
// loop was made are destroyed, so no transfer's callback runs during exit (a transfer still in
// flight is dropped without a callback; the process is ending).
void CurlMulti::stopAtExit() {
  State* s = shared().state_;
  if (getpid() != s->pid || !s->thread.joinable()) return;
  if (s->thread.get_id() == std::this_thread::get_id()) {
    s->thread.detach();  // exit called by a transfer's own callback: the thread cannot wait for itself
    return;
  }
  // Set before the wake-up: woken first, the loop could find the flag still clear and go back to
  // sleep.
  s->stopping = true;
  curl_multi_wakeup(s->multi);
  s->thread.join();
}

CurlMulti& CurlMulti::shared() {
  static CurlMulti* loop = new CurlMulti;  // lives to the end of the process; its thread ends at exit
  return *loop;
}

CurlMulti::CurlMulti() : state_(new State) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  state_->multi = curl_multi_init();
  State* s = state_;
  s->pid = getpid();
  s->thread = start_named_thread("http-io", [s] {
    // Leaves `running` alone, so callers erase the entry themselves. libcurl wants an easy handle
    // removed from the multi handle before it is cleaned up.
    auto finish = [s](const std::shared_ptr<CurlTransfer>& t) {
      if (t->easy_) {
        curl_multi_remove_handle(s->multi, t->easy_);
        curl_easy_cleanup(t->easy_);
        t->easy_ = nullptr;
      }
      s->active.fetch_sub(1);
    };
    while (!s->stopping.load()) {
      // Start what waits, best priority first, within the cap.
      std::vector<std::shared_ptr<CurlTransfer>> start, dropped;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        auto& w = s->waiting;
        for (auto it = w.begin(); it != w.end();) {
          if ((*it)->cancelled) {
            dropped.push_back(*it);
            it = w.erase(it);
          } else {
            ++it;
          }
        }
        // Equal priorities keep the order of `add`: priorities 0, 5, 5 added in that order start
        // as second, third, first.
        std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) {
          return a->priority != b->priority ? a->priority > b->priority : a->order_ < b->order_;
        });
        const int cap = s->max_running.load();
        // With 3 running and 5 waiting, a cap of 4 leaves room for 1 and a cap of 0 for all 5. A
        // cap lowered to 2 gives 0; subtracting there would wrap the unsigned size.
        size_t room = cap > 0 ? (s->running.size() < size_t(cap) ? size_t(cap) - s->running.size() : 0) : w.size();
        room = std::min(room, w.size());
        start.assign(w.begin(), w.begin() + long(room));
        w.erase(w.begin(), w.begin() + long(room));
      }
      // Told outside the lock, so that `cancelledByCaller` can call `add`, which takes the same
      // mutex.
      for (auto& t : dropped) {
        t->cancelledByCaller();
        s->active.fetch_sub(1);
      }
      for (auto& t : start) {
        t->easy_ = curl_easy_init();
        t->configure(t->easy_);
        curl_multi_add_handle(s->multi, t->easy_);
        s->running.push_back(t);
      }
      for (auto it = s->running.begin(); it != s->running.end();) {
        if ((*it)->cancelled) {
          auto t = *it;
          it = s->running.erase(it);
          finish(t);
          t->cancelledByCaller();
        } else {
          ++it;
        }
      }
      int still = 0;
      curl_multi_perform(s->multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(s->running.begin(), s->running.end(),
                               [&](const auto& t) { return t->easy_ == msg->easy_handle; });
        if (it == s->running.end()) continue;
        auto t = *it;
        s->running.erase(it);
        const CURLcode result = msg->data.result;
        // `completed` gets the handle while it is still alive, and `finish` frees it afterwards.
        // In the cancel case above the handle is already gone when the transfer is told.
        t->completed(t->easy_, result);
        finish(t);
      }
      if (s->stopping.load()) break;
      // A wake-up sent before this call makes it return at once, so a transfer added since the
      // queue was read does not wait out the second.
      curl_multi_poll(s->multi, nullptr, 0, 1000, nullptr);
    }
  });
  std::atexit(stopAtExit);
}

void CurlMulti::add(std::shared_ptr<CurlTransfer> transfer) {
  if (!transfer) return;
  // Counted before it is queued: the I/O thread could otherwise finish it first and take the
  // unsigned count below zero.
  state_->active.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    transfer->order_ = state_->next_order++;
    state_->waiting.push_back(std::move(transfer));
  }
  wake();
}

// Only sets a flag for the loop to find. A transfer whose end the loop handles first still gets
// `completed`.
void CurlMulti::cancel(const std::shared_ptr<CurlTransfer>& transfer) {
  if (!transfer) return;
  transfer->cancelled = true;
  wake();
}

void CurlMulti::wake() { curl_multi_wakeup(state_->multi); }

void CurlMulti::setMaxRunning(int n) {
  state_->max_running = std::max(0, n);
  wake();
}

size_t CurlMulti::activeCount() const { return state_->active.load(); }

void configureWebGet(CURL* e, const char* url, const WebGetLimits& limits,
                     size_t (*write)(char*, size_t, size_t, void*), void* data) {
  curl_easy_setopt(e, CURLOPT_URL, url);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
  // Together with the next option: a transfer that averages under 1 byte per second for
  // `stallSeconds` is aborted.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, data);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
}

}  // namespace platform
