#include "streamcache/thread_pool.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "streamcache/error_tags.h"
#include "streamcache/random_source.h"
#include "streamcache/settings.h"

namespace streamcache {
namespace {

constexpr int kDefaultAbortTimeoutMs = 4000;
constexpr int kThreadCreateAttempts = 11;  // the first and ten more, 10 ms apart
constexpr int kPollMs = 10;

// Tickets number every task that any pool of the process runs; the first is 1.
std::atomic<int> g_ticket_counter{0};

int abort_timeout_setting(int requested) {
  if (requested >= 0) return requested;
  int value = kDefaultAbortTimeoutMs;
  get_int(kThreadAbortTimeout, value);
  return value;
}

}  // namespace

detached_thread_obj_t::detached_thread_obj_t(int abort_timeout_ms)
    : abort_timeout_ms_(abort_timeout_setting(abort_timeout_ms)) {}

detached_thread_obj_t::~detached_thread_obj_t() { abort_flag_.store(1); }

bool detached_thread_obj_t::prepare() {
  // Threads are started detached on demand and the start handshake uses an in-process semaphore,
  // so there is nothing that can fail here any more.
  prepared_ = true;
  return true;
}

int detached_thread_obj_t::start(thread_body_t body, void* argument) {
  if (body == nullptr) return -1;
  state_.store(kStarting);
  abort_flag_.store(0);
  body_ = body;
  argument_ = argument;
  // The thread's own reference is taken here, before it exists, so that no destruction of the
  // slot can come between the thread's creation and its first step.
  add_ref();
  for (int attempt = 0; attempt < kThreadCreateAttempts; ++attempt) {
    if (attempt > 0) platform::sleep_ms(kPollMs);
    if (platform::start_detached_thread("rws-download", [this] { thread_main(this); })) {
      started_.wait();
      return 0;
    }
  }
  state_.store(kIdle);
  release();
  return -1;
}

void detached_thread_obj_t::thread_main(detached_thread_obj_t* self) {
  self->state_.store(kRunning);
  self->started_.post();
  self->body_(self->argument_, &self->abort_flag_);
  self->state_.store(kIdle);
  self->release();
}

bool detached_thread_obj_t::abort(bool no_wait) {
  abort_flag_.store(1);
  if (no_wait) return true;
  const int polls = abort_timeout_ms_ / kPollMs + 1;
  for (int i = 0; i < polls && state_.load() != kIdle; ++i) {
    platform::sleep_ms(kPollMs);
  }
  return state_.load() == kIdle;
}

detached_thread_t::detached_thread_t(int ticket_number, int abort_timeout_ms)
    : ticket(ticket_number), obj_(make_shared_obj<detached_thread_obj_t>(abort_timeout_ms)) {}

thread_pool_t::thread_pool_t(int slot_count, int abort_timeout_ms)
    : slot_count_(slot_count > 0 ? slot_count : 1),
      abort_timeout_ms_(abort_timeout_setting(abort_timeout_ms)) {}

thread_pool_t::~thread_pool_t() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Running bodies keep their thread objects alive; they stop at their own next check only if told,
  // so tell them.
  for (auto& slot : slots_) {
    if (slot && !slot->is_idle()) slot->abort(true);
  }
  slots_.clear();
}

bool thread_pool_t::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slots_.empty()) return true;
  for (int i = 0; i < slot_count_; ++i) {
    auto slot = std::make_unique<detached_thread_t>(i, abort_timeout_ms_);
    if (!slot->prepare()) {
      slots_.clear();
      return false;
    }
    slots_.push_back(std::move(slot));
  }
  return true;
}

int thread_pool_t::run(thread_body_t body, void* argument) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_.empty()) return -1;
  for (auto& slot : slots_) {
    if (slot->is_idle()) {
      int ticket = ++g_ticket_counter;
      int result = slot->start(body, argument);
      if (result < 0) return result;
      slot->ticket = ticket;
      return ticket;
    }
  }
  detached_thread_t* chosen = nullptr;
  int best = -1;
  for (auto& slot : slots_) {
    if (slot->is_idle()) {
      // Finished since the first pass: no one needs evicting.
      chosen = slot.get();
      best = -2;
      break;
    }
    int draw = library_rand();
    if (draw > best) {
      best = draw;
      chosen = slot.get();
    }
  }
  int ticket = ++g_ticket_counter;
  if (best != -2 && !chosen->abort(false)) return kGSTO;
  int result = chosen->start(body, argument);
  if (result < 0) return result;
  chosen->ticket = ticket;
  return ticket;
}

void thread_pool_t::stop(int ticket, bool no_wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& slot : slots_) {
    if (slot->ticket == ticket) {
      if (!slot->is_idle()) slot->abort(no_wait);
      return;
    }
  }
}

int thread_pool_t::busy_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int busy = 0;
  for (const auto& slot : slots_) {
    if (!slot->is_idle()) ++busy;
  }
  return busy;
}

}  // namespace streamcache
