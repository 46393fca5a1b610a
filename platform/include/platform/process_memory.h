// How a process that plays sets up its allocator. Call first thing in main, before any thread
// starts.
#pragma once

#include <cstddef>

namespace platform {

// Every play starts threads (decoders, the render and sound threads, the stream cache's, the play
// answer's worker); each thread that allocates would otherwise get an allocator arena of its own,
// up to eight per core. Memory freed in one is not reused by the next play's threads (the process
// grew by about 15 MB a play), and a fresh arena grows a page per system call: a worker that builds
// the records of a play list of tens of thousands of segments made 8,000 such calls a play.
// The arenas are bounded to two.
//
// A play's start passes large blocks from hand to hand (the play answer's body, its decoded text,
// the play list's text, the records of its segments: tens of MB for a long list), each freed a
// moment before the next is made. By default blocks above 128 KiB (later: above the largest freed)
// are mapped on their own and unmapped on free, and an arena's free top is given back above
// 128 KiB, so each next block lands on fresh pages, and a fresh page costs a fault and its zeroing
// (about 11 microseconds each on a virtual machine: 90-100 ms for 32 MB). Blocks up to
// kPlayerMmapThreshold are therefore served from the arenas and the free top is kept up to
// kPlayerTrimThreshold, so that a block reuses the pages its forerunner touched. What a play
// leaves free is given back when it ends (release_free_memory).
inline constexpr std::size_t kPlayerMmapThreshold = 32u << 20;
inline constexpr std::size_t kPlayerTrimThreshold = 32u << 20;
void set_up_player_allocator();

// Gives the pages of every free block of every arena back to the system (what lies free at an
// arena's top and the whole pages inside free blocks). For the end of a play, when what it made is
// gone: the process then holds no more than it uses.
void release_free_memory();
// The same on a thread of its own, soon: with tens of MB free it takes tens of milliseconds, which
// the thread that lets a player go (the main thread, as a screen closes) must not spend. Calls made
// while one runs are served by the next.
void release_free_memory_soon();

// About `bytes` of memory mapped ahead for the calling thread's allocator while this lives, for a
// thread about to make tens of thousands of small objects that stay (a long play's segment
// records). Each fresh page would otherwise be mapped at its first touch, one fault and (in a
// thread's own heap) one system call to widen the heap at a time; here the heap is widened in
// pieces and the system maps them all in one call, which costs a fraction of that (the machine
// still charges something for each page's first touch). The pieces are taken from the allocator,
// mapped and given back to it, the last kept until the end so that the others are not at the
// heap's end, which the allocator would return to the system; what follows is carved from them.
// Where the system or the allocator does otherwise, nothing is mapped ahead or it is returned:
// only the time is lost.
class HeapMappedAhead {
 public:
  explicit HeapMappedAhead(size_t bytes);
  ~HeapMappedAhead();
  HeapMappedAhead(const HeapMappedAhead&) = delete;
  HeapMappedAhead& operator=(const HeapMappedAhead&) = delete;

 private:
  void* last_ = nullptr;
};

}  // namespace platform
