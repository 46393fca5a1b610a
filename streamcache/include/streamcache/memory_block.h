// One 256 KiB block of a stream: a 32-byte presence map (bit k set when piece k holds data, byte
// k / 8, least significant bit first) followed by 256 pieces of 1 KiB. The layout is what the disk
// cache stores, so it has no other members.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "streamcache/interfaces.h"

namespace streamcache {

inline constexpr int kPiecesPerBlock = 256;       // pieces per block
inline constexpr int64_t kBlockSize = 262144;     // bytes of data per block
inline constexpr int kPresenceMapSize = 32;       // bytes of presence bits per block

struct memory_block_t {
  uint8_t map[kPresenceMapSize];
  uint8_t data[kBlockSize];

  uint8_t* presence_map() { return map; }

  // The downloader copies a piece and then sets its bit with release ordering; the reader tests the
  // bit with acquire ordering before it copies, so a set bit publishes the piece's bytes.
  bool has_piece(int piece) const {
    return (std::atomic_ref<const uint8_t>(map[piece >> 3]).load(std::memory_order_acquire) >> (piece & 7)) & 1;
  }
  // Marks pieces [first, first + count), whose bytes are already in place. Only the block's one
  // downloader sets bits, so a plain release store per map byte does (a locked read-modify-write
  // would wait for the pieces' stores to reach the cache), and a batch costs a handful of stores
  // however many pieces it holds.
  void set_pieces(int first, int count) {
    const int end = first + count;
    while (first < end) {
      const int byte_index = first >> 3;
      const int upto = std::min(end, (byte_index + 1) << 3);
      const unsigned bits = ((1u << (upto - first)) - 1u) << (first & 7);
      std::atomic_ref<uint8_t> byte(map[byte_index]);
      byte.store(static_cast<uint8_t>(byte.load(std::memory_order_relaxed) | bits), std::memory_order_release);
      first = upto;
    }
  }
  bool all_present() const {
    for (int i = 0; i < kPresenceMapSize; ++i) {
      if (std::atomic_ref<const uint8_t>(map[i]).load(std::memory_order_acquire) != 0xff) return false;
    }
    return true;
  }
  // Only while no downloader writes into the block (window start, stop, or a slide of a block the
  // reader has passed).
  void clear_map() { clear_presence_map(map); }

  // Clears a presence map of kPresenceMapSize bytes (a block's, or a stored chunk's in its layout).
  static void clear_presence_map(uint8_t* bits) {
    for (int i = 0; i < kPresenceMapSize; ++i) std::atomic_ref<uint8_t>(bits[i]).store(0, std::memory_order_relaxed);
  }
};

static_assert(sizeof(memory_block_t) == 262176, "a block is its presence map and 256 pieces");
static_assert(kPieceSize * kPiecesPerBlock == kBlockSize);

}  // namespace streamcache
