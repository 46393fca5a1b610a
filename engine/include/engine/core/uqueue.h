// Packet and frame queues between the engine's threads, and the allocators that own queued data.
//
// A pool (type UQUEUE_TYPE_PACKET) holds pre-allocated free nodes; a data queue (types 2 to 5)
// starts empty and its put copies the producer's item into the node's own buffer through the
// queue's allocator. A node taken from a pool goes through a data queue and back into its pool;
// picture and sample nodes keep their buffers across uses so that steady playback allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/ulock.h"
#include "engine/core/usemaphore.h"

enum UQueueType {
  UQUEUE_TYPE_PACKET = 1,  // slot pool
  UQUEUE_TYPE_AVPACKET = 2,
  UQUEUE_TYPE_PCM = 3,
  UQUEUE_TYPE_YUV = 4,
  UQUEUE_TYPE_AVDATA = 5,
};

enum UAllocatorType {
  UALLOCATOR_TYPE_PACKET = 1,
  UALLOCATOR_TYPE_PCM = 2,
  UALLOCATOR_TYPE_YUV = 3,
  UALLOCATOR_TYPE_AVDATA = 4,
};

// Packet node flags.
constexpr int kLinkFlagKey = 16;         // the packet is a key packet
constexpr int kLinkFlagKeepPacket = 1;   // the packet record is borrowed: release leaves it alone

// One queue element (the slot of every pool).
struct ULink {
  void* item = nullptr;    // the carried data (the queue's copy once put into a data queue)
  void* buffer = nullptr;  // data buffer owned by the node, kept across uses
  int size = 0;            // bytes of the item
  int capacity = 0;        // bytes of the buffer
  int flags = 0;
  double time = 0;         // packets: stream time base; frames: milliseconds
  int64_t timeMs = 0;
  int64_t extra = 0;       // packets: playlist item index
  ULink* next = nullptr;
  double key = 0;          // order key of putSorted
  // Picture nodes: how the picture in the buffer is laid out (it may change mid-stream).
  int width = 0;
  int height = 0;
  int stride = 0;          // bytes per luma row
  int rows = 0;            // luma rows
  int format = -1;         // source pixel format
  int colorRange = 0;      // FrameColorRange
};

// What a capture data node carries (copied into the queue by UAVDataAllocator).
struct UAVData {
  int kind = -1;           // 1 picture, 0 packet, -1 end marker
  void* data = nullptr;    // picture bytes or the packet (AVPacket*)
  void* owner = nullptr;   // freed when the node's data is released
  int ownership = 0;       // 1: owner came from av_malloc, otherwise from malloc
  int pixfmt = -1;         // AVPixelFormat of a picture
  int width = 0;
  int height = 0;
  uint64_t capture = 0;    // the capture it was queued for (CaptureSession::captureNumber), 0: none named
};

// The queue's private copy of a UAVData.
struct UAVDataRecord {
  int kind = -1;
  void* frame = nullptr;   // AVFrame* (kind 1) or AVPacket* (kind 0)
  void* owner = nullptr;
  int ownership = 0;
  uint64_t capture = 0;
};

class IAllocator {
 public:
  explicit IAllocator(int type) : mType(type) {}
  IAllocator(const IAllocator&) = delete;
  IAllocator& operator=(const IAllocator&) = delete;
  virtual ~IAllocator() = default;
  // Makes the queue's copy of link->item; returns the new item, null on failure.
  virtual void* alloc(ULink* link) = 0;
  virtual void release(ULink* link) = 0;

  int type() const { return mType; }

 private:
  friend class UAllocatorFactory;
  int mType;
  ULock mLock;
  int mRefCount = -1;
};

class UAVPacketAllocator : public IAllocator {
 public:
  UAVPacketAllocator() : IAllocator(UALLOCATOR_TYPE_PACKET) {}
  void* alloc(ULink* link) override;
  void release(ULink* link) override;
};

// Sample and picture buffers: copies into the node's own buffer, growing it when needed. A
// producer that already wrote into the node's buffer (item == buffer) costs no copy.
class UBufferAllocator : public IAllocator {
 public:
  UBufferAllocator(int type, const char* name) : IAllocator(type), mName(name) {}
  void* alloc(ULink* link) override;
  void release(ULink* link) override;

 private:
  const char* mName;
};

class UAudioPCMAllocator : public UBufferAllocator {
 public:
  UAudioPCMAllocator() : UBufferAllocator(UALLOCATOR_TYPE_PCM, "UAudioPCMAllocator") {}
};

class UVideoYUVAllocator : public UBufferAllocator {
 public:
  UVideoYUVAllocator() : UBufferAllocator(UALLOCATOR_TYPE_YUV, "UVideoYUVAllocator") {}
};

class UAVDataAllocator : public IAllocator {
 public:
  UAVDataAllocator() : IAllocator(UALLOCATOR_TYPE_AVDATA) {}
  void* alloc(ULink* link) override;
  void release(ULink* link) override;
};

// One shared allocator per type, counted; all of the factory's state is under one mutex.
class UAllocatorFactory {
 public:
  static IAllocator* GetAllocator(int type);
  static void DestoryAllocator(IAllocator* allocator);
  // Test hook: whether the factory currently holds an allocator of `type`.
  static bool hasAllocator(int type);
  // Test hook: how many queues share the allocator of `type` (their slots hold its buffers); 0 when
  // the factory holds none.
  static int users(int type);
};

// Bytes copied by the buffer allocators since start (the benchmark's count of payload copies).
struct UQueueCopyStats {
  static std::atomic<uint64_t> copies;
  static std::atomic<uint64_t> bytes;
};

class UQueue {
 public:
  UQueue(int type, int count, int dataType);
  UQueue(const UQueue&) = delete;
  UQueue& operator=(const UQueue&) = delete;
  ~UQueue();

  // False when the node was not queued (the copy failed); the node then still belongs to the
  // caller. Once queued, a node belongs to the queue's consumers: read nothing of it afterwards.
  bool put(ULink* link);
  bool putSorted(ULink* link);
  // wait != 0 blocks until a node is available (or the queue is closed).
  ULink* flush_get(int wait);
  ULink* peek();
  // The head node's time, read under the queue's lock (a peeked node may be taken and reused by
  // another thread at any moment); false when the queue is empty.
  bool headTime(double* time);
  ULink* at(int n);
  void close();
  void moveAllTo(UQueue* pool);

  int size();
  bool isClosed();
  int type() const { return mType; }

 private:
  void destroy();

  ULink* mHead = nullptr;
  ULink* mTail = nullptr;
  int mSize = 0;
  ULock mLock;
  USemaphore mSem;
  std::atomic<bool> mClosed{false};
  int mType = 0;
  int mDataType = 0;
  IAllocator* mAllocator = nullptr;
  int mSlotCount = 0;
  ULink* mSlots = nullptr;
};
