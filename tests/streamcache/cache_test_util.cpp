/*
 * Makes and reads test files, builds rwstream addresses, polls for conditions and keeps a block
 * store in memory. save_block copies a block, compares it with the expected stream if one is set,
 * and files it in the map from which has_block and load_block answer; preload fills the same map
 * directly. One mutex guards the maps and the save log, and the counters are atomic. The expected
 * content and the save delay are read outside that mutex, so they must be set before other threads
 * save.
 */
#include "cache_test_util.h"

#include <sys/stat.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "support/media.h"

namespace cachetest {

std::string random_file(const std::string& name, int64_t bytes) {
  return testsupport::ensure_file(name, "head -c " + std::to_string(bytes) + " /dev/urandom > {out}");
}

// A file that cannot be opened gives an empty string, just as an empty file does; file_size tells
// them apart with -1 and 0.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string rws_address(const std::string& url, int player_id, int ads) {
  return "rwstream://[[:url=\"" + url + "\":]][[:playerid=\"" + std::to_string(player_id) +
         "\":]][[:ads=\"" + std::to_string(ads) + "\":]]";
}

bool memory_storage_t::open_stream(int, int) { return true; }

bool memory_storage_t::get_size(int index, int64_t& size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sizes_.find(index);
  if (it == sizes_.end()) return false;
  size = it->second;
  return true;
}

bool memory_storage_t::set_size(int index, int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  sizes_[index] = size;
  return true;
}

bool memory_storage_t::has_block(int index, int block_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.count({index, block_number}) != 0;
}

bool memory_storage_t::load_block(int index, int block_number, streamcache::memory_block_t* block) {
  // Counted before the lookup, so failed loads are included.
  ++loads_;
  std::lock_guard<std::mutex> lock(mutex_);
  // A later save does not clear the mark, and has_block ignores it: a damaged block can be
  // reported as held and still fail to load.
  if (damaged_.count({index, block_number})) return false;
  auto it = blocks_.find({index, block_number});
  if (it == blocks_.end()) return false;
  std::memcpy(block, it->second.data(), sizeof(streamcache::memory_block_t));
  return true;
}

bool memory_storage_t::save_block(int index, int block_number, streamcache::memory_block_t* block) {
  // Sleeps without the lock and before the block is filed, so other threads can load meanwhile and
  // do not see the new contents yet.
  if (save_delay_ms_ > 0) platform::sleep_ms(save_delay_ms_);
  std::vector<uint8_t> copy(sizeof(streamcache::memory_block_t));
  std::memcpy(copy.data(), block, copy.size());
  int bits = 0;
  for (int i = 0; i < streamcache::kPresenceMapSize; ++i) bits += std::popcount(copy[i]);
  if (!expected_.empty()) {
    const int64_t start = static_cast<int64_t>(block_number) * streamcache::kBlockSize;
    for (int p = 0; p < streamcache::kPiecesPerBlock; ++p) {
      // Piece p has bit p & 7 of map byte p >> 3, so piece 10 is bit 2 of byte 1. Unmarked pieces
      // may hold anything.
      if (!((copy[p >> 3] >> (p & 7)) & 1)) continue;
      const int64_t at = start + static_cast<int64_t>(p) * streamcache::kPieceSize;
      // The stream's last piece may be short, so just its real bytes are compared. A marked piece
      // that starts at or past the end gives n <= 0 and counts as bad without reaching memcmp.
      const int64_t n = std::min<int64_t>(streamcache::kPieceSize, static_cast<int64_t>(expected_.size()) - at);
      if (n <= 0 || std::memcmp(copy.data() + streamcache::kPresenceMapSize + p * streamcache::kPieceSize,
                                expected_.data() + at, static_cast<size_t>(n)) != 0) {
        // One mismatch settles it, so a save adds at most 1 here; the block is stored all the
        // same.
        ++bad_saves_;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_[{index, block_number}] = std::move(copy);
  saved_.emplace_back(index, block_number, bits);
  ++saves_;
  return true;
}

void memory_storage_t::preload(int index, int block_number, const std::string& content) {
  std::vector<uint8_t> bytes(sizeof(streamcache::memory_block_t), 0);
  const int64_t start = static_cast<int64_t>(block_number) * streamcache::kBlockSize;
  // The content must reach past start, or n is not positive and the copy length is meaningless.
  const int64_t n = std::min<int64_t>(streamcache::kBlockSize, static_cast<int64_t>(content.size()) - start);
  std::memcpy(bytes.data() + streamcache::kPresenceMapSize, content.data() + start, static_cast<size_t>(n));
  // Rounds up so that a partial last piece is marked present: two pieces and one byte give three.
  const int pieces = static_cast<int>((n + streamcache::kPieceSize - 1) / streamcache::kPieceSize);
  for (int p = 0; p < pieces; ++p) bytes[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_[{index, block_number}] = std::move(bytes);
}

void memory_storage_t::preload_size(int index, int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  sizes_[index] = size;
}

void memory_storage_t::damage(int index, int block_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  damaged_[{index, block_number}] = true;
}

std::vector<std::pair<int, int>> memory_storage_t::saved(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<int, int>> out;
  for (const auto& [i, number, bits] : saved_) {
    if (i == index) out.emplace_back(number, bits);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const int64_t deadline = platform::now_ms() + timeout_ms;
  while (!done()) {
    // The condition is tested before the clock, so even a timeout of 0 tests it once.
    if (platform::now_ms() >= deadline) return false;
    platform::sleep_ms(1);
  }
  return true;
}

}  // namespace cachetest
