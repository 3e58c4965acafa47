#pragma once
// Tiles whose mask cannot be merged into their pixels: soft masks at an odd
// ratio to their image, and stencils. Masks are quantised to P bits, packed
// into words with a mip chain, and cut so one tile's mask fits the storage
// buffer limit.
#include <cstdint>
#include <span>

#include "plugins/document/common/image_buffer.hpp"

namespace kd_core::plugins::document {

/// Where one mask level lies in a tile's words.
struct MaskLevel {
  uint64_t bit_offset = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 0;  // per sample: 1, 2, 4 or 8
};

/// The bits a sample of level k takes for P bits at level 0.
uint32_t mask_level_bits(uint32_t bits_per_pixel, uint32_t level);

/// Level k of an mw × mh mask of P bits; levels start on whole bytes.
MaskLevel mask_level(uint32_t bits_per_pixel, uint32_t mw, uint32_t mh, uint32_t level);

/// Sample (x, y) of level k of a tile's mask, as stored (0 .. the level's largest value).
uint32_t read_mask_sample(const MaskBuffer& mask, uint32_t level, uint32_t x, uint32_t y);

/// The words of a whole chain of `levels` levels.
uint64_t mask_word_count(uint32_t bits_per_pixel, uint32_t mw, uint32_t mh, uint32_t levels);

/// The side of the largest square mask of P bits whose chain and header fit
/// `byte_limit` bytes (at most 256 MiB).
uint32_t max_mask_side(uint32_t byte_limit, uint32_t bits_per_pixel);

/// P for an image's bits per component: 1, 2 and 4 stay, anything else is 8.
inline uint32_t mask_bits_for(uint32_t bpc) { return bpc == 1 || bpc == 2 || bpc == 4 ? bpc : 8; }

/// Cuts a W × H picture of n (3 or 4) bytes a pixel into tiles that each carry
/// their share of a full_w × full_h one-byte mask. Tiles the mask hides wholly
/// are dropped; where it is 255 throughout a tile keeps no mask.
CachedImage build_masked_tiles(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n,
                               std::span<const uint8_t> mask, uint32_t full_w, uint32_t full_h,
                               uint32_t bits_per_pixel, uint32_t max_w, uint32_t max_h, uint32_t byte_limit);

/// A stencil as one white pixel per tile, each with a mask of its share of the
/// W × H stencil samples; the fill colour comes from the vertices.
CachedImage build_stencil_tiles(std::span<const uint8_t> stencil, uint32_t W, uint32_t H, uint32_t bits_per_pixel,
                                uint32_t byte_limit);

}  // namespace kd_core::plugins::document
