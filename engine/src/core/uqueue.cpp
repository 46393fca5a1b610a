/*
 * Passes media data between threads in linked ULink nodes. A pool queue owns a fixed array of
 * nodes; a producer takes one, points it at its data and puts it in a list queue, whose allocator
 * gives the node its own copy, reference or record, and the consumer puts the node back in the
 * pool. Each queue pairs its list, under one lock, with a semaphore counting the nodes to be had.
 * Queues of the same data type share an allocator through a counting factory. A pool has to
 * outlive the use of its nodes.
 */
#include "engine/core/uqueue.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "platform/log.h"
#include "platform/picture_memory.h"

std::atomic<uint64_t> UQueueCopyStats::copies{0};
std::atomic<uint64_t> UQueueCopyStats::bytes{0};

namespace {

void clearLink(ULink* link) {
  link->item = nullptr;
  link->size = 0;
  link->flags = 0;
  link->next = nullptr;
}

// For kind 1 the AVFrame only points at the pixels, so av_frame_free does not free them; they go
// through owner, with the function that ownership selects. With a null owner no pixels are freed
// here.
void freeAVData(UAVDataRecord* rec) {
  if (rec->kind == 1) {
    if (rec->owner) {
      if (rec->ownership == 1)
        av_free(rec->owner);
      else
        std::free(rec->owner);
    }
    AVFrame* frame = static_cast<AVFrame*>(rec->frame);
    av_frame_free(&frame);
  } else if (rec->kind == 0) {
    AVPacket* pkt = static_cast<AVPacket*>(rec->frame);
    av_packet_free(&pkt);
  }
  delete rec;
}

}  // namespace

// ---- allocators -------------------------------------------------------------------------------

void* UAVPacketAllocator::alloc(ULink* link) {
  link->next = nullptr;
  const AVPacket* src = static_cast<const AVPacket*>(link->item);
  if (!src) return nullptr;
  AVPacket* copy = av_packet_alloc();
  if (!copy) {
    platform::log_error("UAVPacketAllocator::alloc:av_malloc failed");
    return nullptr;
  }
  // A reference, not a byte copy: the demuxer's buffers are reference counted.
  if (av_packet_ref(copy, src) < 0) {
    platform::log_error("UAVPacketAllocator::alloc:av_dup_packet failed");
    av_packet_free(&copy);
    return nullptr;
  }
  link->item = copy;
  return copy;
}

// A packet flagged kLinkFlagKeepPacket is not freed, but the node forgets it, so whoever set the
// flag needs a pointer of their own.
void UAVPacketAllocator::release(ULink* link) {
  if (link->item && link->flags != kLinkFlagKeepPacket) {
    AVPacket* pkt = static_cast<AVPacket*>(link->item);
    av_packet_free(&pkt);
  }
  clearLink(link);
}

// Copies the data into a buffer that stays with the node between uses and grows only when needed:
// a capacity of 4096 takes 1024 bytes as it is, while 8192 bytes raise it to 8192. Afterwards
// link->item points at the node's buffer, and the caller may reuse its own memory.
void* UBufferAllocator::alloc(ULink* link) {
  link->next = nullptr;
  if (!link->item) {
    platform::log_error("%s::alloc:av_malloc link->item == NULL", mName);
    return nullptr;
  }
  if (link->size <= 0) {
    platform::log_error("%s::alloc:link->size <= 0", mName);
    return nullptr;
  }
  if (link->item == link->buffer && link->size <= link->capacity) return link->buffer;
  if (link->capacity < link->size) {
    void* grown;
    if (!link->buffer) {
      // Our own picture memory, not av_malloc: the thread checker's FFmpeg entries name av_malloc
      // (FFmpeg's threads show nothing else), and they would hide a race over this node's buffer
      // between our own threads. av_realloc and av_freep take it as they take av_malloc's.
      grown = platform::picture_memory_alloc(static_cast<size_t>(link->size));
      if (!grown) {
        platform::log_error("%s::alloc:picture_memory_alloc failed", mName);
        return nullptr;
      }
    } else {
      grown = av_realloc(link->buffer, static_cast<size_t>(link->size));
      if (!grown) {
        platform::log_error("%s::alloc:av_realloc failed", mName);
        return nullptr;
      }
    }
    link->buffer = grown;
    link->capacity = link->size;
  }
  std::memcpy(link->buffer, link->item, static_cast<size_t>(link->size));
  UQueueCopyStats::copies.fetch_add(1, std::memory_order_relaxed);
  UQueueCopyStats::bytes.fetch_add(static_cast<uint64_t>(link->size), std::memory_order_relaxed);
  link->item = link->buffer;
  return link->buffer;
}

void UBufferAllocator::release(ULink* link) {
  av_freep(&link->buffer);
  link->capacity = 0;
  clearLink(link);
}

// Wraps the caller's UAVData in a record that the node keeps. For kind 1 no pixels are copied: the
// record takes over owner, and on failure the caller still has it. Kind 0 takes a packet
// reference.
void* UAVDataAllocator::alloc(ULink* link) {
  link->next = nullptr;
  const UAVData* d = static_cast<const UAVData*>(link->item);
  if (!d) {
    platform::log_error("UAVDataAllocator::alloc:av_malloc link->item == NULL");
    return nullptr;
  }
  auto* rec = new (std::nothrow) UAVDataRecord;
  if (!rec) return nullptr;
  rec->kind = d->kind;
  rec->capture = d->capture;
  if (d->kind == 1) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
      platform::log_error("UAVFrameAllocator::alloc:avcodec_alloc_frame failed");
      delete rec;
      return nullptr;
    }
    // Points the planes into d->data with an alignment of 1, so rows carry no padding: YUV420P at
    // 640x360 has its planes at offsets 0, 230400 and 288000.
    if (!d->data || d->width <= 0 || d->height <= 0 ||
        av_image_fill_arrays(frame->data, frame->linesize, static_cast<const uint8_t*>(d->data),
                             static_cast<AVPixelFormat>(d->pixfmt), d->width, d->height, 1) < 0) {
      av_frame_free(&frame);
      delete rec;
      return nullptr;
    }
    frame->format = d->pixfmt;
    frame->width = d->width;
    frame->height = d->height;
    rec->frame = frame;
    rec->owner = d->owner;
    rec->ownership = d->ownership;
  } else if (d->kind == 0) {
    AVPacket* copy = av_packet_alloc();
    if (!copy || !d->data || av_packet_ref(copy, static_cast<const AVPacket*>(d->data)) < 0) {
      platform::log_error("UAVPacketAllocator::alloc:av_dup_packet failed");
      av_packet_free(&copy);
      delete rec;
      return nullptr;
    }
    rec->frame = copy;
  } else if (d->kind != -1) {
    platform::log_error("UAVFrameAllocator::alloc:AVdata_type AV_NONE");
    delete rec;
    return nullptr;
  }
  link->item = rec;
  return rec;
}

void UAVDataAllocator::release(ULink* link) {
  auto* rec = static_cast<UAVDataRecord*>(link->item);
  if (rec) {
    if (rec->kind != 1 && rec->kind != 0 && rec->kind != -1) {
      platform::log_error("UAVFrameAllocator::release:AVdata_type AV_NONE");
      return;
    }
    freeAVData(rec);
  }
  clearLink(link);
}

// ---- factory ----------------------------------------------------------------------------------

namespace {

// Never deleted, so it still works for a queue that is destroyed while the program's static
// objects go away.
std::mutex& factoryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
IAllocator* g_allocators[5] = {};

const char* allocatorName(int type) {
  switch (type) {
    case UALLOCATOR_TYPE_PACKET: return "UALLOCATOR_TYPE_PACKET";
    case UALLOCATOR_TYPE_PCM: return "UALLOCATOR_TYPE_PCM";
    case UALLOCATOR_TYPE_YUV: return "UALLOCATOR_TYPE_YUV";
    default: return "UALLOCATOR_TYPE_AVDATA";
  }
}

}  // namespace

// Makes the allocator of a type on first use and shares it afterwards. mRefCount is one less than
// the number of users, so 0 still means one user. Each successful call needs one DestoryAllocator.
IAllocator* UAllocatorFactory::GetAllocator(int type) {
  if (type < UALLOCATOR_TYPE_PACKET || type > UALLOCATOR_TYPE_AVDATA) {
    platform::log_error("UAllocatorFactory::GetAllocator type = %d", type);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(factoryMutex());
  IAllocator*& slot = g_allocators[type];
  if (!slot) {
    switch (type) {
      case UALLOCATOR_TYPE_PACKET: slot = new (std::nothrow) UAVPacketAllocator; break;
      case UALLOCATOR_TYPE_PCM: slot = new (std::nothrow) UAudioPCMAllocator; break;
      case UALLOCATOR_TYPE_YUV: slot = new (std::nothrow) UVideoYUVAllocator; break;
      default: slot = new (std::nothrow) UAVDataAllocator; break;
    }
    if (!slot) return nullptr;
  }
  ULockGuard guard(slot->mLock);
  ++slot->mRefCount;
  return slot;
}

void UAllocatorFactory::DestoryAllocator(IAllocator* allocator) {
  if (!allocator) return;
  int type = allocator->type();
  if (type < UALLOCATOR_TYPE_PACKET || type > UALLOCATOR_TYPE_AVDATA) return;
  std::lock_guard<std::mutex> lock(factoryMutex());
  {
    // The guard's block ends before the delete below, because the lock is a member of the
    // allocator.
    ULockGuard guard(allocator->mLock);
    if (allocator->mRefCount > 0) {
      --allocator->mRefCount;
      return;
    }
  }
  if (g_allocators[type] != allocator)
    platform::log_error("UAllocatorFactory::DestoryAllocator error%d", type);
  else
    g_allocators[type] = nullptr;
  platform::log_info("UAllocatorFactory::DestoryAllocator %s", allocatorName(type));
  delete allocator;
}

bool UAllocatorFactory::hasAllocator(int type) {
  if (type < UALLOCATOR_TYPE_PACKET || type > UALLOCATOR_TYPE_AVDATA) return false;
  std::lock_guard<std::mutex> lock(factoryMutex());
  return g_allocators[type] != nullptr;
}

int UAllocatorFactory::users(int type) {
  if (type < UALLOCATOR_TYPE_PACKET || type > UALLOCATOR_TYPE_AVDATA) return 0;
  std::lock_guard<std::mutex> lock(factoryMutex());
  IAllocator* a = g_allocators[type];
  if (!a) return 0;
  ULockGuard guard(a->mLock);
  return a->mRefCount + 1;
}

// ---- queue ------------------------------------------------------------------------------------

UQueue::UQueue(int type, int count, int dataType) : mLock(ULock::kNormal), mSem(0) {
  if (count > 10000 || count < 0 || type < UQUEUE_TYPE_PACKET || type > UQUEUE_TYPE_AVDATA) {
    platform::log_error("UQueue: param err1");
    destroy();
    return;
  }
  if (type != UQUEUE_TYPE_PACKET && count != 0) {
    platform::log_error("UQueue: param err2");
    destroy();
    return;
  }
  if (type == UQUEUE_TYPE_PACKET && count == 0) {
    platform::log_error("UQueue: param err3");
    destroy();
    return;
  }
  mType = type;
  mDataType = dataType;
  if (type == UQUEUE_TYPE_PACKET) {
    if (dataType < UQUEUE_TYPE_AVPACKET || dataType > UQUEUE_TYPE_AVDATA) {
      platform::log_error("UQueue::UQueue:data_type UQUEUE_TYPE_UNKNOWN");
      destroy();
      return;
    }
    mAllocator = UAllocatorFactory::GetAllocator(dataType - 1);
    if (!mAllocator) {
      platform::log_error("UQueue::UQueue:UAllocatorFactory::GetAllocator failed");
      destroy();
      return;
    }
  } else {
    mAllocator = UAllocatorFactory::GetAllocator(type - 1);
    if (!mAllocator) {
      platform::log_error("UQueue::UQueue:UAllocatorFactory::GetAllocator failed2");
      destroy();
      return;
    }
  }
  mSlotCount = count;
  mSize = count;
  // One unit per node at hand: a pool of 8 starts at 8, and a ninth waiting flush_get blocks until
  // a node is put back.
  mSem.reset(count);
  if (type == UQUEUE_TYPE_PACKET) {
    mSlots = new (std::nothrow) ULink[static_cast<size_t>(count)];
    if (!mSlots) {
      platform::log_error("UQueue::UQueue:mSlots malloc failed");
      destroy();
      return;
    }
    for (int i = 0; i + 1 < count; ++i) mSlots[i].next = &mSlots[i + 1];
    mHead = &mSlots[0];
    mTail = &mSlots[count - 1];
  }
}

// Goes through the array, not the list, so nodes that are out in another queue are released too
// and must not be used any more. The allocator is given up after that, since the release needs it.
// A second call finds nothing left to free.
void UQueue::destroy() {
  if (mType == UQUEUE_TYPE_PACKET && mSlots) {
    if (!mAllocator) {
      platform::log_error("UQueue::~UQueue:mAllocator == NULL && UQUEUE_TYPE_PACKET == mType");
    } else {
      for (int i = 0; i < mSlotCount; ++i) mAllocator->release(&mSlots[i]);
    }
  }
  UAllocatorFactory::DestoryAllocator(mAllocator);
  mAllocator = nullptr;
  delete[] mSlots;
  mSlots = nullptr;
  mHead = mTail = nullptr;
  mSize = 0;
  mSlotCount = 0;
  mClosed = true;
  mType = 0;
  mSem.reset(0);
}

UQueue::~UQueue() { destroy(); }

bool UQueue::put(ULink* link) {
  if (!link) return false;
  {
    ULockGuard guard(mLock);
    link->next = nullptr;
    if (!mAllocator) {
      platform::log_error("UQueue::put:mAllocator == NULL");
      return false;
    }
    if (mType == UQUEUE_TYPE_PACKET) {
      // Packets and records are let go when the node comes back to the pool. For the other data
      // types the node keeps its buffer, which UBufferAllocator::alloc can then reuse.
      if (mDataType == UQUEUE_TYPE_AVPACKET || mDataType == UQUEUE_TYPE_AVDATA) mAllocator->release(link);
    } else if (!mAllocator->alloc(link)) {
      platform::log_error("UQueue::put:mAllocator->alloc failed");
      return false;
    }
    link->next = nullptr;
    if (mTail)
      mTail->next = link;
    else
      mHead = link;
    mTail = link;
    ++mSize;
    // Counted under the same lock, so that a node a consumer sees at the head (headTime, peek,
    // size) can be taken at once: posted after the lock, a producer that lost its core in between
    // left the node in sight but not to be had.
    mSem.post();
  }
  return true;
}

// Inserts by key. A key below the head's goes in front only if it is at most 10000 lower: with the
// head at 20000, 19960 goes in front, while 5 counts as wrapped and goes behind the head, before
// the first later key that is not smaller.
bool UQueue::putSorted(ULink* link) {
  if (!link) return false;
  {
    ULockGuard guard(mLock);
    if (!mAllocator) {
      platform::log_error("UQueue::put:mAllocator == NULL");
      return false;
    }
    if (!mAllocator->alloc(link)) {
      platform::log_error("UQueue::put:mAllocator->alloc failed");
      return false;
    }
    link->next = nullptr;
    if (!mHead) {
      mHead = mTail = link;
    } else if (link->key < mHead->key && mHead->key - link->key <= 10000) {
      link->next = mHead;
      mHead = link;
    } else {
      // Behind the head: before the first later node whose key is equal or greater (a wrapped
      // key more than 10 s below the head finds its place among the keys after the head too).
      ULink* p = mHead;
      while (p->next && p->next->key < link->key) p = p->next;
      link->next = p->next;
      p->next = link;
      if (!link->next) mTail = link;
    }
    ++mSize;
    // Time values follow the ascending order along the list while the pictures keep key order.
    bool swapped = true;
    // Keys 0 and 80 with times 0 and 40, joined by key 40 with time 80, give times 0, 80, 40 along
    // the list; the passes swap them to 0, 40, 80.
    while (swapped) {
      swapped = false;
      for (ULink* p = mHead; p && p->next; p = p->next) {
        if (p->time > p->next->time) {
          std::swap(p->time, p->next->time);
          std::swap(p->timeMs, p->next->timeMs);
          swapped = true;
        }
      }
    }
    mSem.post();  // under the lock, as in put
  }
  return true;
}

// The semaphore is waited on before mLock is taken, because put posts while it holds that lock.
// mClosed is tested again after the wait, since close wakes the waiters without giving them a
// node.
ULink* UQueue::flush_get(int wait) {
  // A closed queue never blocks: its waiters were released by close, later callers get null.
  if (mClosed) return nullptr;
  if (wait) mSem.wait();
  if (mClosed) return nullptr;
  ULockGuard guard(mLock);
  if ((wait || mSem.tryWait() == 0) && mSize > 0) {
    ULink* link = mHead;
    if (!link) {
      platform::log_error("UQueue::flush_get:mHead == NULL,mSize=%d", mSize);
      return nullptr;
    }
    mHead = link->next;
    if (!mHead) mTail = nullptr;
    link->next = nullptr;
    --mSize;
    return link;
  }
  return nullptr;
}

ULink* UQueue::peek() {
  ULockGuard guard(mLock);
  return mSize > 0 ? mHead : nullptr;
}

// Copies the value under the lock, so unlike peek it hands out no pointer to a node that another
// thread could take.
bool UQueue::headTime(double* time) {
  ULockGuard guard(mLock);
  if (mSize <= 0 || !mHead) return false;
  *time = mHead->time;
  return true;
}

ULink* UQueue::at(int n) {
  if (n < 0) return nullptr;
  ULockGuard guard(mLock);
  ULink* p = mHead;
  for (int i = 0; p && i < n; ++i) p = p->next;
  return p;
}

void UQueue::close() {
  // Set before the semaphore is raised, so that a woken waiter finds it in flush_get's second
  // test.
  mClosed = true;
  // Every waiter leaves, not only one: a pool may have several producers waiting for a slot.
  mSem.reset(1 << 20);
}

// Returns the nodes of a list to a pool. The break covers a queue emptied by another consumer
// after size was read, and a closed queue, which gives out nothing.
void UQueue::moveAllTo(UQueue* pool) {
  if (!pool || mType < UQUEUE_TYPE_AVPACKET || pool->mType != UQUEUE_TYPE_PACKET) return;
  while (size() > 0) {
    ULink* link = flush_get(0);
    if (!link) break;
    pool->put(link);
  }
}

int UQueue::size() {
  ULockGuard guard(mLock);
  return mSize;
}

bool UQueue::isClosed() { return mClosed; }
