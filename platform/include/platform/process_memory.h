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
void set_up_player_allocator();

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
