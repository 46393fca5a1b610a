/*
 * Computes the reflected CRC-32 of a buffer, through lookup tables or, on x86-64 processors with
 * the needed instructions, by carry-less multiplication. chunk_crc32 hands the longest
 * multiple-of-16 prefix to the folding code and the tail to the tables, with one complemented
 * state running through both. The complement is applied at entry and exit of the outer functions,
 * so a result can be passed back in as crc to continue over the next piece of data. The tables and
 * the processor check are each made once, on first use.
 */
#include "external_cache_crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace streamcache {
namespace {

using crc_tables_t = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the classic byte-at-a-time table; tables 1..7 fold eight bytes per step.
const crc_tables_t& crc_tables() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together.
  static const crc_tables_t tables = [] {
    crc_tables_t t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // For i = 128, seven shifts bring the set bit down to 1 and the eighth step yields
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    // Entry t[s][i] is the effect of byte i followed by s zero bytes, so table 0 must be complete
    // before this loop.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
  }();
  return tables;
}

// On the complemented state (no pre or post complement here).
uint32_t crc_state_tables(const uint8_t* data, size_t length, uint32_t c) {
  const crc_tables_t& t = crc_tables();
  while (length >= 8) {
    uint32_t one, two;
    std::memcpy(&one, data, 4);
    std::memcpy(&two, data + 4, 4);
    // The state is 32 bits wide, so it mixes into the first four bytes only.
    one ^= c;
    // The first byte has seven more after it and uses t[7]; the last has none and uses t[0].
    // Taking the lowest bits as the first byte relies on little-endian loads.
    c = t[7][one & 0xff] ^ t[6][(one >> 8) & 0xff] ^ t[5][(one >> 16) & 0xff] ^ t[4][one >> 24] ^
        t[3][two & 0xff] ^ t[2][(two >> 8) & 0xff] ^ t[1][(two >> 16) & 0xff] ^ t[0][two >> 24];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) c = t[0][(c ^ *data++) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication (Gopal et al., "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", Intel, 2009), with the bit-reflected constants for this
// polynomial: x^(4*128+32) and x^(4*128-32) mod P for the four-lane fold, x^(128+32) and x^(128-32)
// for the one-lane fold, x^64 for 64 to 32 bits, then Barrett reduction with P' and mu.
// `length` is at least 64 and a multiple of 16; works on the complemented state.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_128(__m128i acc, __m128i next, __m128i k) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc_state_clmul(const uint8_t* buf, size_t length,
                                                                   uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4ull, 0x01c6e41596ull};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124ull, 0x0000000000ull};
  alignas(16) static const uint64_t poly[] = {0x01db710641ull, 0x01f7011641ull};

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  // The incoming state enters through the first four bytes, as in the table code.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  length -= 64;

  // Each lane is carried 64 bytes forward and combined with the data found there, so the lanes
  // stay independent until they are merged.
  while (length >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30)));
    buf += 64;
    length -= 64;
  }

  // Four lanes into one.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold_128(x1, x2, k);
  x1 = fold_128(x1, x3, k);
  x1 = fold_128(x1, x4, k);
  while (length >= 16) {
    x1 = fold_128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), k);
    buf += 16;
    length -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  // Keeps the low 32 bits of each 64-bit half.
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The reduced remainder ends up in the second 32-bit lane.
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool detect_clmul() {
  __builtin_cpu_init();
  // Both features are required, because the folding functions are compiled for both and would hit
  // an illegal instruction without them.
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

}  // namespace

bool chunk_crc32_uses_clmul() {
#if defined(__x86_64__)
  static const bool has = detect_clmul();
  return has;
#else
  return false;
#endif
}

uint32_t chunk_crc32_tables(const uint8_t* data, size_t length, uint32_t crc) {
  return ~crc_state_tables(data, length, ~crc);
}

uint32_t chunk_crc32(const uint8_t* data, size_t length, uint32_t crc) {
  uint32_t c = ~crc;
#if defined(__x86_64__)
  // The folding code loads 64 bytes before it looks at the length, so shorter input goes to the
  // tables.
  if (length >= 64 && chunk_crc32_uses_clmul()) {
    // For 100 bytes this gives 96: one 64-byte load, two 16-byte folds, and 4 bytes left for the
    // tables.
    size_t folded = length & ~static_cast<size_t>(15);
    c = crc_state_clmul(data, folded, c);
    data += folded;
    length -= folded;
  }
#endif
  // With nothing left the state passes through unchanged, so an empty buffer returns crc itself.
  return ~crc_state_tables(data, length, c);
}

}  // namespace streamcache
