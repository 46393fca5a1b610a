// CRC-32 of the chunk files (reflected, polynomial 0xEDB88320, initial and final complement: the
// checksum of zlib and IEEE 802.3). Checksumming sits on the replay path of every block loaded from
// disk, so it uses carry-less multiplication where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamcache {

// Continues `crc` (0 to start) over `length` bytes.
uint32_t chunk_crc32(const uint8_t* data, size_t length, uint32_t crc);
// The same with tables only (eight bytes per step); for tests that compare the two.
uint32_t chunk_crc32_tables(const uint8_t* data, size_t length, uint32_t crc);
// Whether chunk_crc32 folds with carry-less multiplication on this machine.
bool chunk_crc32_uses_clmul();

}  // namespace streamcache
