#pragma once
// The reversible scrambling of the built-in picture: every byte is XORed with a
// xorshift keystream, so the executable holds no readable JPEG. Applying it
// twice gives the bytes back; the build's generator and the program share it.
#include <cstddef>
#include <cstdint>

namespace kd_core::plugins::telvo_app {

inline constexpr uint64_t kPictureKeySeed = 0x9E3779B97F4A7C15ull;

/// Scrambles or unscrambles `n` bytes from `in` into `out` (they may be the same).
inline void scramble_picture(const unsigned char* in, unsigned char* out, size_t n) {
  uint64_t state = kPictureKeySeed;
  for (size_t i = 0; i < n; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = in[i + k] ^ (unsigned char)(state >> (8 * k));
  }
}

}  // namespace kd_core::plugins::telvo_app
