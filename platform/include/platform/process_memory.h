// How a process that plays sets up its allocator. Call first thing in main, before any thread
// starts.
#pragma once

namespace platform {

// Every play starts threads (decoders, the render and sound threads, the stream cache's, the play
// answer's worker); each thread that allocates would otherwise get an allocator arena of its own,
// up to eight per core. Memory freed in one is not reused by the next play's threads (the process
// grew by about 15 MB a play), and a fresh arena grows a page per system call: a worker that builds
// the records of a play list of tens of thousands of segments made 8,000 such calls a play.
// The arenas are bounded to two.
void set_up_player_allocator();

}  // namespace platform
