#include "streamcache/memory_window.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/clock.h"
#include "streamcache/download_task.h"
#include "streamcache/error_tags.h"
#include "streamcache/memory_pool.h"
#include "streamcache/thread_pool.h"

namespace streamcache {

namespace {

// Ticket value while a task is being handed to the thread pool: a task that finishes before `run`
// returns clears it, and the late ticket must then not be stored.
constexpr int kTicketStarting = 0;
// Bounded slices of the wait for a new task's size, so that a stop from another thread ends it.
constexpr int64_t kSizeWaitSliceMs = 100;
// A sleeping reader is woken once this much lies ahead of it (or its task ended, or the stream is
// complete): a wake-up per read of a fast download costs the downloader a system call and the
// reader a context switch each time. A slower download wakes it by its 10 ms poll, as before.
constexpr int64_t kWakeBatch = 1024 * 1024;
// Waits before asking again after requests in a row that brought nothing: the first goes again at
// once (a single failed request is often just that), later ones wait twice as long each time, up
// to a cap that keeps a stream whose network came back from waiting long for its next try.
constexpr int64_t kFirstRetryWaitMs = 250;
constexpr int64_t kMaxRetryWaitMs = 2000;

// An unusable answer (one that brought nothing of what it declared, one that is no HTTP) is asked
// again as a failing network is: a proxy whose upstream is away for a moment gives such answers
// until it is back. It ends the stream only when it keeps coming, with no byte between, for this
// long and this many requests.
constexpr int64_t kSuspectFinalMs = 10000;
constexpr int kSuspectFinalRequests = 4;

int64_t retry_wait_ms(int failures) {
  if (failures <= 1) return 0;
  int64_t wait = kFirstRetryWaitMs;
  for (int i = 2; i < failures && wait < kMaxRetryWaitMs; ++i) wait *= 2;
  return std::min(wait, kMaxRetryWaitMs);
}

// For a non-negative `a` and a positive `b`, without the sum that would overflow near INT64_MAX
// (sizes come from servers).
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Stores pieces into block memory without reading its old lines first. The block was last read
// on the reader's core a whole window ago, so ordinary stores would fetch every line only to
// overwrite it; the reader reads the new bytes soon, from memory, on a core that has time to spare.
// The fence orders the stores before the presence bits that publish them.
void copy_past_cache(uint8_t* to, const uint8_t* from, size_t length) {
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(to) & 15) == 0 && length % 64 == 0) {
    for (size_t at = 0; at < length; at += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 48), d);
    }
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(to, from, length);
}

}  // namespace

mb_queue_imp_t::mb_queue_imp_t(mb_pool_t& pool, int number)
    : ring_(new slot_t[kRingSlots]),
      pool_(pool),
      storage_(pool.storage()),
      registry_(download_task_flag_t::instance()),
      number_(number) {}

mb_queue_imp_t::~mb_queue_imp_t() {
  // A finishing task clears the window's task id before its last call into the window returns, so
  // a stop that came after that call began found nothing to wait for: wait here, before the memory
  // goes, until no task callback is running.
  registry_.wait_for_callbacks_in_flight();
}

mb_queue_imp_t::reader_turn_t::reader_turn_t(mb_queue_imp_t& window) : window_(window) {
#ifndef NDEBUG
  const int inside = window_.readers_inside_.fetch_add(1, std::memory_order_acq_rel);
  assert(inside == 0 && "a memory window has one reader at a time");
  (void)inside;
#endif
}

mb_queue_imp_t::reader_turn_t::~reader_turn_t() {
#ifndef NDEBUG
  window_.readers_inside_.fetch_sub(1, std::memory_order_acq_rel);
#endif
}

int mb_queue_imp_t::count() const {
  const int head = head_.load(std::memory_order_acquire);
  const int tail = tail_.load(std::memory_order_acquire);
  return (tail - head + kRingSlots + 1) % kRingSlots;
}

int mb_queue_imp_t::block_count() const { return count(); }

int64_t mb_queue_imp_t::window_end() const {
  return (first_.load(std::memory_order_acquire) + count()) * kBlockSize;
}

int mb_queue_imp_t::slot_of_block(int64_t block_number) const {
  const int64_t first = first_.load(std::memory_order_acquire);
  const int head = head_.load(std::memory_order_acquire);
  return static_cast<int>(((head + block_number - first) % kRingSlots + kRingSlots) % kRingSlots);
}

memory_block_t* mb_queue_imp_t::block_at(int64_t position) const {
  if (position < 0) return nullptr;
  const int64_t number = position / kBlockSize;
  const int64_t first = first_.load(std::memory_order_acquire);
  if (number < first || number >= first + count()) return nullptr;
  const slot_t& slot = ring_[slot_of_block(number)];
  if (slot.number.load(std::memory_order_acquire) != number) return nullptr;
  return slot.block.load(std::memory_order_acquire);
}

bool mb_queue_imp_t::piece_present(int64_t position) const {
  const memory_block_t* block = block_at(position);
  return block && block->has_piece(static_cast<int>((position % kBlockSize) / kPieceSize));
}

void mb_queue_imp_t::assign(int stream_index, std::string key, std::string url, int64_t size,
                            shared_obj_t<http_auth_state_t> auth, shared_obj_t<resource_identity_t> identity) {
  stream_index_ = stream_index;
  key_ = std::move(key);
  url_ = std::move(url);
  size_.store(size, std::memory_order_release);
  auth_ = std::move(auth);
  identity_ = std::move(identity);
  storage_ = pool_.storage();
  // Another stream, perhaps of another server: nothing it asked before counts here.
  std::lock_guard<std::mutex> lock(retry_mutex_);
  failing_ = false;
  for (auto& t : sent_times_) t = 0;
  sent_next_ = 0;
}

void mb_queue_imp_t::append_tail(memory_block_t* block, int64_t number, bool untouched) {
  const int slot = next_slot(tail_.load(std::memory_order_relaxed));
  ring_[slot].untouched.store(untouched, std::memory_order_relaxed);
  ring_[slot].number.store(number, std::memory_order_release);
  ring_[slot].block.store(block, std::memory_order_release);
  tail_.store(slot, std::memory_order_release);
}

memory_block_t* mb_queue_imp_t::take_head() {
  const int head = head_.load(std::memory_order_relaxed);
  slot_t& slot = ring_[head];
  memory_block_t* block = slot.block.load(std::memory_order_acquire);
  // Raise the generation before looking at the downloader's save: either it sees the new
  // generation and skips the save, or we see its pin and wait until the block is stored.
  slot.generation.fetch_add(1, std::memory_order_seq_cst);
  while (block && saving_.load(std::memory_order_seq_cst) == block) platform::sleep_us(100);
  slot.block.store(nullptr, std::memory_order_release);
  slot.number.store(-1, std::memory_order_release);
  first_.fetch_add(1, std::memory_order_acq_rel);
  head_.store(next_slot(head), std::memory_order_release);
  return block;
}

int mb_queue_imp_t::start_at(int64_t position) {
  idle_.store(false, std::memory_order_release);
  // A new position gets a fresh chance: no wait, no unusable answers held against it. A server
  // that was failing is still asked within the bound (its first request here is held by it too),
  // and the times of the last requests to it still count.
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    empty_failures_ = 0;
    last_suspect_ = 0;
    suspect_count_ = 0;
  }
  retry_at_ms_.store(0, std::memory_order_relaxed);
  failure_.store(0, std::memory_order_release);
  const int64_t first = position / kBlockSize;
  first_.store(first, std::memory_order_release);
  tail_.store((head_.load(std::memory_order_relaxed) + kRingSlots - 1) % kRingSlots, std::memory_order_release);
  const int pool_blocks = pool_.initial_blocks();
  int64_t target = static_cast<int64_t>(pool_blocks) * 11 / 32;
  const int64_t size = size_.load(std::memory_order_acquire);
  if (size >= 0) target = std::min(target, ceil_div(size - position, kBlockSize));
  target = std::clamp<int64_t>(target, 1, kRingSlots - 1);
  target = pool_.start_share_locked(target);
  int placed = 0;
  while (placed < target) {
    bool untouched = false;
    memory_block_t* block = pool_.take_block_locked(&untouched);
    if (!block) break;
    // A block never used is left untouched until the download writes it: its map is clear.
    if (!untouched) block->clear_map();
    // A load that fails leaves the map clear: its pieces are downloaded.
    const bool loaded = storage_ && storage_->load_block(stream_index_, static_cast<int>(first + placed), block);
    append_tail(block, first + placed, untouched && !loaded);
    ++placed;
  }
  present_until_.store(-1, std::memory_order_relaxed);
  read_pos_.store(position, std::memory_order_release);
  read_slot_.store(head_.load(std::memory_order_relaxed), std::memory_order_release);
  read_piece_.store(static_cast<int>((position % kBlockSize) / kPieceSize), std::memory_order_release);
  return placed;
}

bool mb_queue_imp_t::find_missing_range(int64_t position, int64_t& start, int64_t& end) const {
  const int64_t size = size_.load(std::memory_order_acquire);
  if (position < 0 || (size >= 0 && position >= size)) return false;
  const int64_t first = first_.load(std::memory_order_acquire);
  const int64_t last = first + count();  // one past the window's last block
  const int64_t limit = size >= 0 ? std::min(last * kBlockSize, size) : last * kBlockSize;
  if (position < first * kBlockSize || position >= limit) return false;

  // First piece whose bit is clear, skipping whole bytes of present pieces.
  int64_t offset = position / kPieceSize * kPieceSize;
  bool found = false;
  for (int64_t number = offset / kBlockSize; number < last && !found; ++number) {
    const memory_block_t* block = ring_[slot_of_block(number)].block.load(std::memory_order_acquire);
    if (!block) return false;
    int piece = number == offset / kBlockSize ? static_cast<int>((offset % kBlockSize) / kPieceSize) : 0;
    while (piece < kPiecesPerBlock) {
      if ((piece & 7) == 0 &&
          std::atomic_ref<const uint8_t>(block->map[piece >> 3]).load(std::memory_order_acquire) == 0xff) {
        piece += 8;
        continue;
      }
      if (!block->has_piece(piece)) {
        found = true;
        break;
      }
      ++piece;
    }
    offset = number * kBlockSize + static_cast<int64_t>(piece) * kPieceSize;
  }
  if (!found || offset >= limit) return false;
  start = offset;

  // The range runs on to the next present piece, skipping whole bytes of missing pieces.
  offset += kPieceSize;
  bool present = false;
  for (int64_t number = offset / kBlockSize; number < last && offset < limit && !present; ++number) {
    const memory_block_t* block = ring_[slot_of_block(number)].block.load(std::memory_order_acquire);
    if (!block) break;
    int piece = number == offset / kBlockSize ? static_cast<int>((offset % kBlockSize) / kPieceSize) : 0;
    while (piece < kPiecesPerBlock) {
      if ((piece & 7) == 0 &&
          std::atomic_ref<const uint8_t>(block->map[piece >> 3]).load(std::memory_order_acquire) == 0) {
        piece += 8;
        continue;
      }
      if (block->has_piece(piece)) {
        present = true;
        break;
      }
      ++piece;
    }
    offset = number * kBlockSize + static_cast<int64_t>(piece) * kPieceSize;
  }
  end = std::min(offset, limit);
  return end > start;
}

int mb_queue_imp_t::start_task(int64_t start, int64_t end) {
  thread_pool_t* threads = pool_.threads();
  if (!threads) return -1;
  auto* task = new (std::nothrow) download_task_t;
  if (!task) return -1;
  const int id = registry_.next_id();
  registry_.add(id);
  task_id_.store(id, std::memory_order_release);

  const int64_t first_number = start / kBlockSize;
  write_pos_.store(start, std::memory_order_relaxed);
  write_block_.store(first_number, std::memory_order_relaxed);
  write_slot_.store(slot_of_block(first_number), std::memory_order_relaxed);
  write_piece_.store(static_cast<int>((start % kBlockSize) / kPieceSize), std::memory_order_release);

  task->window = this;
  task->manager = pool_.manager();
  task->range_start = start;
  task->range_end = end;
  task->stamp = stamp_.load(std::memory_order_acquire);
  task->size = size_.load(std::memory_order_acquire);
  task->window_index = number_;
  task->stream_index = stream_index_;
  task->task_id = id;
  task->url = url_;
  task->auth = auth_;
  task->identity = identity_;
  task->registry = &registry_;
  task_from_.store(start, std::memory_order_relaxed);
  outcome_code_.store(0, std::memory_order_relaxed);
  outcome_end_.store(static_cast<int>(task_end_t::kDone), std::memory_order_relaxed);
  {
    // A task that follows a failed one is a retry: its requests keep the stream's bound, counted
    // when they really go (the task asks request_gate right before each).
    std::lock_guard<std::mutex> lock(retry_mutex_);
    task->retry = failing_;
  }

  const uint64_t reports = size_reports_.load(std::memory_order_acquire);
  ticket_.store(kTicketStarting, std::memory_order_release);
  const int ticket = threads->run(&download_task_main, task);
  if (ticket < 0) {
    delete task;
    registry_.remove(id);
    int expected_id = id;
    task_id_.compare_exchange_strong(expected_id, -1);
    int expected = kTicketStarting;
    ticket_.compare_exchange_strong(expected, -1);
    return ticket;
  }
  int expected = kTicketStarting;
  ticket_.compare_exchange_strong(expected, ticket, std::memory_order_acq_rel);
  // The task reports its size before any network I/O when the size is known, otherwise after its
  // first connection attempts; a stop of this window ends the wait as well.
  while (size_reports_.load(std::memory_order_acquire) == reports &&
         task_id_.load(std::memory_order_acquire) == id) {
    wake_.timed_wait(kSizeWaitSliceMs);
  }
  return ticket;
}

int64_t mb_queue_imp_t::start_download(int64_t position) {
  const int64_t size = size_.load(std::memory_order_acquire);
  if (size >= 0) {
    int64_t start = 0, end = 0;
    if (position < size && find_missing_range(position, start, end)) start_task(start, end);
  } else {
    start_task(0, static_cast<int64_t>(count()) * kBlockSize);
  }
  return size_.load(std::memory_order_acquire);
}

void mb_queue_imp_t::on_size(int64_t size) {
  int64_t unknown = -1;
  if (size >= 0) size_.compare_exchange_strong(unknown, size, std::memory_order_acq_rel);
  size_reports_.fetch_add(1, std::memory_order_acq_rel);
  wake_.post();
  notify_reader();
}

bool mb_queue_imp_t::on_data(const uint8_t* piece, int64_t stamp) { return on_pieces(piece, 1, stamp); }

bool mb_queue_imp_t::on_pieces(const uint8_t* pieces, int count, int64_t stamp) {
  if (stamp != stamp_.load(std::memory_order_acquire)) return false;
  const int64_t size = size_.load(std::memory_order_acquire);
  int64_t position = write_pos_.load(std::memory_order_relaxed);
  int slot_index = write_slot_.load(std::memory_order_relaxed);
  int64_t number = write_block_.load(std::memory_order_relaxed);
  int index = write_piece_.load(std::memory_order_relaxed);
  bool accepted = true;
  // One run of pieces per block the batch touches.
  while (count > 0) {
    if (size < 0 || position >= size) {
      accepted = false;
      break;
    }
    slot_t& slot = ring_[slot_index];
    // The generation is read before the pieces are published: a reader that passes the block and
    // recycles it can only do so after seeing their bits, so it raises the generation after this.
    const uint32_t generation = slot.generation.load(std::memory_order_seq_cst);
    memory_block_t* block = slot.block.load(std::memory_order_acquire);
    if (!block || slot.number.load(std::memory_order_acquire) != number) {
      accepted = false;
      break;
    }
    const int run = static_cast<int>(std::min<int64_t>({count, kPiecesPerBlock - index, ceil_div(size - position, kPieceSize)}));
    copy_past_cache(block->data + static_cast<int64_t>(index) * kPieceSize, pieces, static_cast<size_t>(run) * kPieceSize);
    block->set_pieces(index, run);
    pieces += static_cast<int64_t>(run) * kPieceSize;
    count -= run;
    index += run;
    position = std::min(position + static_cast<int64_t>(run) * kPieceSize, size);
    write_pos_.store(position, std::memory_order_relaxed);
    if (position >= size || block->all_present()) save(block, number, slot_index, generation);
    if (index == kPiecesPerBlock) {
      index = 0;
      slot_index = next_slot(slot_index);
      ++number;
    }
  }
  write_piece_.store(index, std::memory_order_relaxed);
  write_slot_.store(slot_index, std::memory_order_relaxed);
  write_block_.store(number, std::memory_order_relaxed);
  // No fence here: it would stall on the pieces' stores. A reader that announced its wait just now
  // is seen at the next batch; at worst it sleeps its 10 ms poll.
  if (reader_waiting_.load(std::memory_order_relaxed) &&
      (position >= wake_at_.load(std::memory_order_relaxed) || position >= size)) {
    notify_reader();
  }
  return accepted;
}

void mb_queue_imp_t::save(memory_block_t* block, int64_t number, int slot, uint32_t generation) {
  // A transforming proxy's bytes are played, never kept as the resource's.
  if (!storage_ || (!identity_.empty() && identity_->transformed())) return;
  saving_.store(block, std::memory_order_seq_cst);
  if (ring_[slot].generation.load(std::memory_order_seq_cst) == generation) {
    storage_->save_block(stream_index_, static_cast<int>(number), block);  // a failed save is ignored
  }
  saving_.store(nullptr, std::memory_order_seq_cst);
}

void mb_queue_imp_t::on_outcome(int code, task_end_t end) {
  outcome_code_.store(code, std::memory_order_relaxed);
  outcome_end_.store(static_cast<int>(end), std::memory_order_relaxed);
}

int64_t mb_queue_imp_t::request_gate_locked() const {
  // The oldest of the last kRetriesPerSecond requests to a failing server: one more within a second
  // of it would be one too many, however much the failed requests brought.
  const int64_t oldest = sent_times_[sent_next_];
  return oldest > 0 ? oldest + 1000 : 0;
}

int64_t mb_queue_imp_t::reserve_retry_locked(bool brought, int64_t now) {
  empty_failures_ = brought ? 0 : empty_failures_ + 1;
  failing_ = true;
  return std::max(now + retry_wait_ms(empty_failures_), request_gate_locked());
}

int64_t mb_queue_imp_t::on_retry(bool brought) {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  return reserve_retry_locked(brought, platform::now_ms());
}

int64_t mb_queue_imp_t::request_gate() {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  return request_gate_locked();
}

void mb_queue_imp_t::on_request_sent(int64_t sent_ms) {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  sent_times_[sent_next_] = std::max<int64_t>(sent_ms, 1);
  sent_next_ = (sent_next_ + 1) % kRetriesPerSecond;
}

void mb_queue_imp_t::on_finished() {
  const int code = outcome_code_.load(std::memory_order_relaxed);
  const auto end = static_cast<task_end_t>(outcome_end_.load(std::memory_order_relaxed));
  const bool brought = write_pos_.load(std::memory_order_relaxed) > task_from_.load(std::memory_order_relaxed);
  if (end == task_end_t::kFinal) {
    failure_.store(code, std::memory_order_release);
  } else if (end == task_end_t::kDone) {
    // A task stopped by its player ('HABT') failed nothing, and proved nothing either.
    if (code == 0) {
      std::lock_guard<std::mutex> lock(retry_mutex_);
      empty_failures_ = 0;
      failing_ = false;
      last_suspect_ = 0;
      suspect_count_ = 0;
      retry_at_ms_.store(0, std::memory_order_relaxed);
    }
  } else {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    const int64_t now = platform::now_ms();
    if (end != task_end_t::kSuspect) {
      last_suspect_ = 0;
      suspect_count_ = 0;
    } else if (brought || code != last_suspect_) {
      // Bytes since the last unusable answer, or another kind of it: a new run begins.
      last_suspect_ = code;
      suspect_count_ = 1;
      suspect_since_ms_ = now;
    } else {
      ++suspect_count_;
    }
    if (suspect_count_ >= kSuspectFinalRequests && now - suspect_since_ms_ >= kSuspectFinalMs) {
      // The server kept answering the same unusable way: no passing fault.
      failure_.store(code, std::memory_order_release);
    } else {
      retry_at_ms_.store(reserve_retry_locked(brought, now), std::memory_order_relaxed);
    }
  }
  ticket_.store(-1, std::memory_order_release);
  task_id_.store(-1, std::memory_order_release);
  notify_reader();
}

void mb_queue_imp_t::notify_reader() {
  if (reader_waiting_.load(std::memory_order_seq_cst)) {
    // A reader that has not gone to sleep yet sees the changed value and does not.
    data_seq_.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&data_seq_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void mb_queue_imp_t::wait_for_data(int64_t timeout_ms, int64_t wanted) {
  if (timeout_ms <= 0) return;
  const uint32_t seen = data_seq_.load(std::memory_order_seq_cst);
  wake_at_.store(read_pos_.load(std::memory_order_relaxed) + std::max<int64_t>(wanted, kWakeBatch),
                 std::memory_order_relaxed);
  // A full barrier (read-modify-write): the piece test below cannot move before the announcement,
  // so either the piece is seen here or the downloader sees the reader waiting at a later piece.
  reader_waiting_.exchange(true, std::memory_order_seq_cst);
  const int64_t position = read_pos_.load(std::memory_order_relaxed);
  if (!piece_present(position) && data_seq_.load(std::memory_order_seq_cst) == seen) {
    timespec ts{static_cast<time_t>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&data_seq_), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
  }
  reader_waiting_.store(false, std::memory_order_seq_cst);
}

void mb_queue_imp_t::slide() {
  const int pool_blocks = pool_.initial_blocks();
  const int read_slot = read_slot_.load(std::memory_order_relaxed);
  const int tail = tail_.load(std::memory_order_relaxed);
  const int left = (tail - read_slot + kRingSlots + 1) % kRingSlots;  // read slot .. tail
  // The reader can only run off the window's end when the pool is too small for the usual rule;
  // sliding then still brings the next block in.
  const bool near_end = (pool_blocks >= 7 && left < pool_blocks / 8) || left == 0;
  if (!near_end) return;
  const int64_t size = size_.load(std::memory_order_acquire);
  const int moves = std::max(1, pool_blocks * 5 / 32);
  for (int i = 0; i < moves; ++i) {
    const int64_t next_number = first_.load(std::memory_order_relaxed) + count();
    if (size >= 0 && next_number * kBlockSize >= size) break;
    if (head_.load(std::memory_order_relaxed) == read_slot_.load(std::memory_order_relaxed)) break;
    memory_block_t* block = take_head();
    if (!block) break;
    block->clear_map();
    if (storage_) storage_->load_block(stream_index_, static_cast<int>(next_number), block);
    append_tail(block, next_number);
  }
}

int mb_queue_imp_t::read_step(uint8_t* buffer, int length) {
  reader_turn_t turn(*this);
  const int64_t size = size_.load(std::memory_order_acquire);
  int64_t position = read_pos_.load(std::memory_order_relaxed);
  if (size >= 0 && position >= size) return 0;
  int copied = 0;
  const int slot_index = read_slot_.load(std::memory_order_relaxed);
  const int piece = read_piece_.load(std::memory_order_relaxed);
  const slot_t& slot = ring_[slot_index];
  const memory_block_t* block = slot.block.load(std::memory_order_acquire);
  if (length > 0 && block && slot.number.load(std::memory_order_acquire) == position / kBlockSize) {
    // The run of present pieces the read needs, each bit tested before its bytes are copied.
    const int offset = static_cast<int>(position % kPieceSize);
    const int wanted = static_cast<int>(std::min<int64_t>(
        kPiecesPerBlock - piece, (offset + static_cast<int64_t>(length) + kPieceSize - 1) / kPieceSize));
    int present = 0;
    while (present < wanted && block->has_piece(piece + present)) ++present;
    int64_t n = std::min<int64_t>(length, static_cast<int64_t>(present) * kPieceSize - offset);
    if (size >= 0) n = std::min(n, size - position);
    if (n > 0) {
      std::memcpy(buffer, block->data + static_cast<int64_t>(piece) * kPieceSize + offset, static_cast<size_t>(n));
      copied = static_cast<int>(n);
      position += n;
      read_pos_.store(position, std::memory_order_relaxed);
      if (size < 0 || position < size) {
        // A run never goes past its block, so landing on a block boundary means the block is done.
        if (position % kBlockSize == 0) {
          read_piece_.store(0, std::memory_order_relaxed);
          read_slot_.store(next_slot(slot_index), std::memory_order_relaxed);
          slide();
        } else {
          read_piece_.store(static_cast<int>((position % kBlockSize) / kPieceSize), std::memory_order_relaxed);
        }
      }
    }
  }
  if ((size < 0 || position < size) && ticket_.load(std::memory_order_acquire) < 0 &&
      failure_.load(std::memory_order_acquire) == 0 &&
      platform::now_ms() >= retry_at_ms_.load(std::memory_order_relaxed)) {
    // Pieces from the read position up to present_until_ are known to be there (bits are only
    // cleared behind the reader or by a restart), so the search need not walk them again.
    const int64_t scan_from = std::max(position, present_until_.load(std::memory_order_relaxed));
    int64_t start = 0, end = 0;
    if (find_missing_range(scan_from, start, end)) {
      present_until_.store(start, std::memory_order_relaxed);
      start_task(start, end);
    } else {
      present_until_.store(std::max(scan_from, window_end()), std::memory_order_relaxed);
    }
  }
  return copied;
}

bool mb_queue_imp_t::reachable(int64_t target) const {
  const int64_t position = read_pos_.load(std::memory_order_relaxed);
  if (target == position && block_at(target)) return true;
  const int64_t first = first_.load(std::memory_order_acquire);
  const int64_t low = first * kBlockSize;
  // The window's end itself holds no block: a seek there restarts the window.
  const int64_t end = (first + count()) * kBlockSize;
  if (target < low || target >= end || position < low || position >= end) return false;
  const int64_t from = std::min(position, target) / kPieceSize * kPieceSize;
  const int64_t to = std::max(position, target);
  for (int64_t at = from; at <= to; at += kPieceSize) {
    if (!piece_present(at)) return false;
  }
  return true;
}

void mb_queue_imp_t::set_read_position(int64_t target) {
  read_pos_.store(target, std::memory_order_relaxed);
  read_slot_.store(slot_of_block(target / kBlockSize), std::memory_order_relaxed);
  read_piece_.store(static_cast<int>((target % kBlockSize) / kPieceSize), std::memory_order_relaxed);
}

void mb_queue_imp_t::trim_to_size() {
  const int64_t size = size_.load(std::memory_order_acquire);
  if (size <= 0) return;
  // The task never writes at or past the size, and the reader has not gone beyond it either.
  const int64_t needed = std::max<int64_t>(1, ceil_div(size, kBlockSize) - first_.load(std::memory_order_acquire));
  while (count() > needed) {
    const int tail = tail_.load(std::memory_order_relaxed);
    slot_t& slot = ring_[tail];
    memory_block_t* block = slot.block.load(std::memory_order_acquire);
    slot.generation.fetch_add(1, std::memory_order_seq_cst);
    slot.block.store(nullptr, std::memory_order_release);
    slot.number.store(-1, std::memory_order_release);
    tail_.store((tail + kRingSlots - 1) % kRingSlots, std::memory_order_release);
    pool_.give_block_locked(block, slot.untouched.load(std::memory_order_relaxed));
  }
}

void mb_queue_imp_t::stop() {
  // Removing the id waits for the task's callbacks in flight; none reach this window afterwards.
  const int id = task_id_.exchange(-1, std::memory_order_acq_rel);
  if (id > 0) registry_.remove(id);
  const int ticket = ticket_.exchange(-1, std::memory_order_acq_rel);
  if (ticket > 0 || id > 0) {
    const int64_t old = stamp_.load(std::memory_order_relaxed);
    stamp_.store(std::max(platform::now_us(), old + 1), std::memory_order_release);
    if (ticket > 0 && pool_.threads()) pool_.threads()->stop(ticket, true);
  }
  while (count() > 0) pool_.give_block_locked(take_head());
  present_until_.store(-1, std::memory_order_relaxed);
  read_pos_.store(-1, std::memory_order_relaxed);
  wake_.post();
  idle_.store(true, std::memory_order_release);
}

}  // namespace streamcache
