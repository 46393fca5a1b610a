// Named in-memory byte pipes between the HLS writer and the loopback server.
//
// A `CircleBufferFactory` is one named folder (a remux job's number) holding up to a fixed number of
// live queues; a `CircleBuffer` is one queue of byte chunks (one MPEG-TS segment). Reading does not
// consume: the read cursor moves on and can be put back, so a segment can be served more than once.
//
// Factories live for the whole process (a job number may be reused by a later player). Queues are
// shared objects: a server that is sending a segment holds its reference, so a seek that clears the
// folder meanwhile only unlinks it; its bytes go when the last holder lets go.
//
// The capacity is an in-process counter (never a named system semaphore, which every process on the
// machine could open and drain): creating a queue while the folder is full waits until another queue
// is released or cleared, or until the caller's interrupt answers true.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ffmpeg_additions {

// Longest queue name a folder accepts (a segment file name such as "12345.ts").
inline constexpr size_t kCircleQueueNameMax = 15;
// Live queues per folder.
inline constexpr int kCircleFactoryCapacity = 20;

// One chunk handed out by CircleBuffer::get: a view of bytes the buffer keeps until it is destroyed.
struct CircleChunk {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class CircleBuffer {
 public:
  CircleBuffer() = default;
  CircleBuffer(const CircleBuffer&) = delete;
  CircleBuffer& operator=(const CircleBuffer&) = delete;

  // Appends a copy of the bytes as a new chunk. 0; -1 after setComplete (a closed segment never grows).
  int put(const void* data, size_t size);
  // The chunk after the cursor, moving the cursor to it; -1 when there is none.
  int get(CircleChunk& out);
  // Chunk `index` without touching the cursor (for readers that keep their own place); -1 past the end.
  int chunkAt(size_t index, CircleChunk& out) const;
  // Cursor back to the start.
  void rewind();
  bool isEmpty() const;
  int count() const;
  // Total bytes once complete, else 0.
  int64_t completeSize() const;
  int64_t totalBytes() const;
  // Marks the segment closed and wakes the waiters.
  void setComplete();
  bool complete() const;
  // Waits until the buffer is complete or `interrupted` answers true (checked every `poll_ms`) or
  // `timeout_ms` passed (a negative value waits without limit); answers complete().
  bool waitComplete(int64_t timeout_ms, const std::function<bool()>& interrupted = {}, int poll_ms = 50);
  // Clears the record (the bytes stay owned by the buffer).
  static void freeChunk(CircleChunk& chunk) { chunk = {}; }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<std::vector<uint8_t>> mChunks;
  size_t mCursor = 0;  // chunks handed out since the last rewind
  int64_t mTotal = 0;
  bool mComplete = false;
};

std::shared_ptr<CircleBuffer> createCircleBuffer();

// What a reader asks of the writer: restart writing at a segment that is not buffered.
struct CircleSeekState {
  int pending = 0;
  int segment = 0;
  int64_t time = -1;  // -1 while a requested seek waits; else time of the last one carried out (us)
};

class CircleBufferFactory {
 public:
  // The factory of that name; made (with the standard capacity) when missing and `create` is set.
  // Null for an empty name, or a missing one without `create`.
  static CircleBufferFactory* get(const std::string& name, bool create);

  const std::string& name() const { return mName; }

  // A new queue linked at the front. Null for a name that is empty or longer than
  // kCircleQueueNameMax, or when `interrupted` answered true while the folder was full.
  std::shared_ptr<CircleBuffer> createCircleQueue(const std::string& name,
                                                  const std::function<bool()>& interrupted = {});
  // The first queue of that name, or null.
  std::shared_ptr<CircleBuffer> lookup(const std::string& name) const;
  // Waits until a queue of that name exists, `interrupted` answers true or `timeout_ms` passed.
  std::shared_ptr<CircleBuffer> waitForQueue(const std::string& name, int64_t timeout_ms,
                                             const std::function<bool()>& interrupted = {});
  // Unlinks the first queue of that name and gives its capacity back; false when there is none.
  bool releaseCircleBuffer(const std::string& name);
  // Unlinks every queue except those named `keep` (null: none kept); without `all`, only the
  // complete ones. Answers how many went.
  int clearCircleQueues(bool all, const char* keep);
  int count() const;
  // Names from the front of the list.
  std::vector<std::string> names() const;
  void printCircleQueues() const;
  // Creators waiting for capacity right now.
  int waitingCreators() const;

  // The seek request fields; hold seekMutex() while reading or changing them.
  std::mutex& seekMutex() { return mSeekMutex; }
  CircleSeekState& seekState() { return mSeek; }

 private:
  explicit CircleBufferFactory(std::string name, int capacity);
  struct Entry {
    std::shared_ptr<CircleBuffer> buffer;
    std::string name;
  };

  std::string mName;
  mutable std::mutex mQueueMutex;
  std::condition_variable mCapacityFreed;
  std::condition_variable mQueueAdded;
  std::deque<Entry> mQueues;  // front = newest
  int mFree;
  int mWaiting = 0;
  std::mutex mSeekMutex;
  CircleSeekState mSeek;
};

// Function-style access used by the writer and the transcoder.
CircleBufferFactory* get_circle_buffer_factory(const char* name, bool create);
std::shared_ptr<CircleBuffer> func_factory_createCircleQueue(CircleBufferFactory* factory, const char* name);
bool releaseCircleBuffer(CircleBufferFactory* factory, const char* name);
int clearCircleQueues(CircleBufferFactory* factory, bool all, const char* keep);
void fun_factory_printCircleQueues(const CircleBufferFactory* factory);

}  // namespace ffmpeg_additions
