// The stream library's shared random source: the C library's rand, seeded once from the clock.
// Good enough to spread choices (which busy download slot to evict, unique names); anything that
// a peer must not predict (the Digest client nonce) takes bytes from `secure_random_bytes`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamcache {

// A number in [0, RAND_MAX]; the first call anywhere in the process seeds with the time in seconds.
int library_rand();

// Fills `out` from OpenSSL's generator; false when it could not (then `out` must not be used).
bool secure_random_bytes(uint8_t* out, size_t length);

}  // namespace streamcache
