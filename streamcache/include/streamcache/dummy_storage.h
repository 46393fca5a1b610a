// Storage that stores nothing: the stream cache works from memory alone.
#pragma once

#include "streamcache/interfaces.h"

namespace streamcache {

class dummy_storage : public storage_base_t {
 public:
  bool open_stream(int, int) override { return false; }
  bool get_size(int, int64_t&) override { return false; }
  bool set_size(int, int64_t) override { return false; }
  bool has_block(int, int) override { return false; }
  bool load_block(int, int, memory_block_t*) override { return false; }  // nothing loaded
  bool save_block(int, int, memory_block_t*) override { return true; }
  bool init() override { return true; }
  bool release() override { return true; }
  int trash(const char*) override { return 0; }
  // Nothing is stored, so nothing can be copied: a failure, not a silent success.
  int copy_to(const char*, const char*) override { return -1; }
};

}  // namespace streamcache
