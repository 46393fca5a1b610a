/*
 * Keeps byte chunks in memory between a producer and its readers, and hands such buffers out as
 * named queues from factories with a fixed number of slots. A writer creates a queue, puts chunks
 * into it and marks it complete; a reader finds it by name, possibly while it is still being
 * filled, and walks the chunks with a cursor or by index. Releasing or clearing queues gives slots
 * back and wakes creators blocked on a full factory. Buffers and factories have a mutex of their
 * own, and one process-wide mutex guards the list of factories.
 */
#include "ffmpeg_additions/circle_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>

#include "platform/log.h"

namespace ffmpeg_additions {

// The bytes are copied into one new chunk per call, so the caller may reuse its memory at once.
// After setComplete() nothing more is taken, which keeps a size reported by completeSize() final.
int CircleBuffer::put(const void* data, size_t size) {
  {
    std::lock_guard<std::mutex> l(mMutex);
    if (mComplete) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    mChunks.emplace_back(p, p + size);
    mTotal += static_cast<int64_t>(size);
  }
  mChanged.notify_all();
  return 0;
}

// Hands out a view into the stored chunk, not a copy, so the reader must keep the buffer alive
// while using it. -1 means "nothing beyond the cursor", both while the writer is still busy and at
// the end; to tell them apart, read complete() before get(), as a last chunk may arrive in
// between.
int CircleBuffer::get(CircleChunk& out) {
  std::lock_guard<std::mutex> l(mMutex);
  if (mCursor >= mChunks.size()) return -1;
  const auto& c = mChunks[mCursor++];
  out.data = c.data();
  out.size = c.size();
  return 0;
}

int CircleBuffer::chunkAt(size_t index, CircleChunk& out) const {
  std::lock_guard<std::mutex> l(mMutex);
  if (index >= mChunks.size()) return -1;
  out.data = mChunks[index].data();
  out.size = mChunks[index].size();
  return 0;
}

// Reading does not consume chunks, so a second pass from the start sees all of them again.
void CircleBuffer::rewind() {
  std::lock_guard<std::mutex> l(mMutex);
  mCursor = 0;
}

bool CircleBuffer::isEmpty() const { return count() == 0; }

int CircleBuffer::count() const {
  std::lock_guard<std::mutex> l(mMutex);
  return static_cast<int>(mChunks.size());
}

// 0 while the buffer is unfinished, but also for a finished buffer that got no bytes; totalBytes()
// gives the running sum.
int64_t CircleBuffer::completeSize() const {
  std::lock_guard<std::mutex> l(mMutex);
  return mComplete ? mTotal : 0;
}

int64_t CircleBuffer::totalBytes() const {
  std::lock_guard<std::mutex> l(mMutex);
  return mTotal;
}

void CircleBuffer::setComplete() {
  {
    std::lock_guard<std::mutex> l(mMutex);
    mComplete = true;
  }
  mChanged.notify_all();
}

bool CircleBuffer::complete() const {
  std::lock_guard<std::mutex> l(mMutex);
  return mComplete;
}

// A negative timeout waits without limit. Otherwise sleeps are cut to the deadline: with a timeout
// of 120 and a poll of 50 they last 50, 50 and 20 ms. `interrupted` runs with the buffer's mutex
// held, so it must not call into this buffer.
bool CircleBuffer::waitComplete(int64_t timeout_ms, const std::function<bool()>& interrupted, int poll_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> l(mMutex);
  while (!mComplete) {
    if (interrupted && interrupted()) break;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(poll_ms);
    if (timeout_ms >= 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (until > deadline) until = deadline;
    }
    // put() signals the same condition, so a wake-up does not mean completion; the loop tests
    // again.
    mChanged.wait_until(l, until);
  }
  return mComplete;
}

std::shared_ptr<CircleBuffer> createCircleBuffer() { return std::make_shared<CircleBuffer>(); }

// --- factories ---------------------------------------------------------------------------------

namespace {
std::mutex& factoryListMutex() {
  static std::mutex m;
  return m;
}
// Factories are never destroyed while the process runs (a list node's address is the handle).
std::list<CircleBufferFactory*>& factoryList() {
  static auto* l = new std::list<CircleBufferFactory*>();
  return *l;
}
}  // namespace

CircleBufferFactory::CircleBufferFactory(std::string name, int capacity)
    : mName(std::move(name)), mFree(capacity) {}

// Search and creation happen under one lock, so two threads asking for the same new name get the
// same factory. The pointer stays valid for the life of the process and is not the caller's to
// delete.
CircleBufferFactory* CircleBufferFactory::get(const std::string& name, bool create) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::mutex> l(factoryListMutex());
  for (auto* f : factoryList()) {
    if (f->mName == name) return f;
  }
  if (!create) return nullptr;
  auto* f = new CircleBufferFactory(name, kCircleFactoryCapacity);
  factoryList().push_back(f);
  return f;
}

// Blocks while no slot is free, until a release, a clear or the interrupt. A name already in use
// is not refused: the new entry goes to the front, where searches by name meet it first.
std::shared_ptr<CircleBuffer> CircleBufferFactory::createCircleQueue(const std::string& name,
                                                                     const std::function<bool()>& interrupted) {
  if (name.empty() || name.size() > kCircleQueueNameMax) {
    platform::log_error("CircleBufferFactory %s: queue name \"%.32s\" refused (1 to %zu characters)",
                        mName.c_str(), name.c_str(), kCircleQueueNameMax);
    return nullptr;
  }
  auto buffer = createCircleBuffer();
  std::unique_lock<std::mutex> l(mQueueMutex);
  ++mWaiting;
  while (mFree <= 0) {
    // Called with mQueueMutex held: the callback must not use this factory, or it would deadlock.
    if (interrupted && interrupted()) {
      --mWaiting;
      return nullptr;
    }
    // The interrupt has no way to wake this wait, so it is looked at again in short slices.
    mCapacityFreed.wait_for(l, std::chrono::milliseconds(50));
  }
  --mWaiting;
  // Slot and entry change within one locked section, so mFree plus the number of entries stays
  // equal to the capacity.
  --mFree;
  mQueues.push_front(Entry{buffer, name});
  l.unlock();
  mQueueAdded.notify_all();
  return buffer;
}

std::shared_ptr<CircleBuffer> CircleBufferFactory::waitForQueue(const std::string& name, int64_t timeout_ms,
                                                                const std::function<bool()>& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> l(mQueueMutex);
  for (;;) {
    for (const auto& e : mQueues) {
      if (e.buffer && e.name == name) return e.buffer;
    }
    // Checked after the search, so a queue that already exists is returned even when interrupted
    // or with a timeout of 0. A negative timeout acts like 0 here, unlike in waitComplete().
    if (interrupted && interrupted()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return nullptr;
    mQueueAdded.wait_until(l, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

std::shared_ptr<CircleBuffer> CircleBufferFactory::lookup(const std::string& name) const {
  std::lock_guard<std::mutex> l(mQueueMutex);
  for (const auto& e : mQueues) {
    if (e.buffer && e.name == name) return e.buffer;
  }
  return nullptr;
}

// Removes the newest entry of that name and frees its slot. Only the factory's reference goes: a
// writer or reader still holding the shared pointer keeps its bytes, and the slot is reusable
// regardless.
bool CircleBufferFactory::releaseCircleBuffer(const std::string& name) {
  {
    std::lock_guard<std::mutex> l(mQueueMutex);
    auto it = mQueues.begin();
    for (; it != mQueues.end(); ++it) {
      if (it->name == name) break;
    }
    if (it == mQueues.end()) return false;
    mQueues.erase(it);
    ++mFree;
  }
  mCapacityFreed.notify_all();
  return true;
}

int CircleBufferFactory::clearCircleQueues(bool all, const char* keep) {
  int removed = 0;
  {
    std::lock_guard<std::mutex> l(mQueueMutex);
    for (auto it = mQueues.begin(); it != mQueues.end();) {
      const bool kept = keep != nullptr && it->name == keep;
      // Without `all`, queues still being written survive; `keep` protects its name in both modes.
      const bool eligible = all || (it->buffer && it->buffer->complete());
      if (!kept && eligible) {
        it = mQueues.erase(it);
        ++mFree;
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (removed > 0) mCapacityFreed.notify_all();
  return removed;
}

int CircleBufferFactory::count() const {
  std::lock_guard<std::mutex> l(mQueueMutex);
  return static_cast<int>(mQueues.size());
}

std::vector<std::string> CircleBufferFactory::names() const {
  std::lock_guard<std::mutex> l(mQueueMutex);
  std::vector<std::string> out;
  for (const auto& e : mQueues) out.push_back(e.name);
  return out;
}

void CircleBufferFactory::printCircleQueues() const {
  std::lock_guard<std::mutex> l(mQueueMutex);
  std::printf("fun_factory_printCircleQueues\n");
  int i = 0;
  for (const auto& e : mQueues) std::printf("%s %d: %s\n", "open_rwpipe_endpoint", ++i, e.name.c_str());
  std::fflush(stdout);
}

// The counter rises and falls under the mutex that the wait gives up, so only creators that are
// really blocked show up here, not those that find a slot at once.
int CircleBufferFactory::waitingCreators() const {
  std::lock_guard<std::mutex> l(mQueueMutex);
  return mWaiting;
}

CircleBufferFactory* get_circle_buffer_factory(const char* name, bool create) {
  if (name == nullptr) return nullptr;
  return CircleBufferFactory::get(name, create);
}

std::shared_ptr<CircleBuffer> func_factory_createCircleQueue(CircleBufferFactory* factory, const char* name) {
  if (factory == nullptr || name == nullptr) return nullptr;
  return factory->createCircleQueue(name);
}

bool releaseCircleBuffer(CircleBufferFactory* factory, const char* name) {
  return factory != nullptr && name != nullptr && factory->releaseCircleBuffer(name);
}

int clearCircleQueues(CircleBufferFactory* factory, bool all, const char* keep) {
  return factory ? factory->clearCircleQueues(all, keep) : 0;
}

void fun_factory_printCircleQueues(const CircleBufferFactory* factory) {
  if (factory) factory->printCircleQueues();
}

}  // namespace ffmpeg_additions
