#pragma once
// Decoded images as GPU-ready tiles: RGBA8 pictures with full mip chains, cut
// to the maximum texture size, and the bit-packed masks some tiles carry.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace kd_core::plugins::document {

/// One tile's picture: every mip level from level 0, each max(w >> i, 1) ×
/// max(h >> i, 1) RGBA pixels, row 0 first. Colours stay premultiplied as
/// MuPDF delivers them.
struct ImageBuffer {
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  uint32_t level_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool translucent = false;        // some level-0 alpha below 255
  bool fully_transparent = false;  // every level-0 alpha is 0
};

/// A tile's mask at its own resolution: 1, 2, 4 or 8 bits a sample at level 0,
/// packed into words with its own mip chain. Bits per pixel 0: no mask.
struct MaskBuffer {
  std::shared_ptr<const std::vector<uint32_t>> words;
  uint64_t word_count = 0;
  uint32_t level_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t x = 0;  // first sample in the full mask
  uint32_t y = 0;
  uint32_t full_width = 0;
  uint32_t full_height = 0;
};

/// One tile of a cached image; it covers columns x .. x + w − 1 and rows
/// y .. y + h − 1 of the picture it was cut from.
struct ImageTile {
  MaskBuffer mask;
  ImageBuffer picture;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
};

using ImageTiles = boost::container::small_vector<ImageTile, 1>;

/// The tiles of one image, in the order they were cut; fully transparent
/// tiles are left out, so the list may have gaps or be empty.
struct CachedImage {
  ImageTiles tiles;
  uint32_t width = 0;   // of the picture the tiles were cut from
  uint32_t height = 0;
  bool translucent = false;  // some kept tile has alpha below 255 or a mask
};

/// floor(log2(max(w, h))) + 1: the levels of a full mip chain.
uint32_t mip_level_count(uint32_t w, uint32_t h);

/// Byte offset of `level` in a chain of w × h RGBA pixels.
uint64_t image_level_offset(uint32_t level, uint32_t w, uint32_t h);

/// A zero-filled level chain of `levels` levels for w × h pixels; callers fill
/// it while they are its only holder.
std::shared_ptr<std::vector<uint8_t>> new_image_buffer(uint32_t levels, uint32_t w, uint32_t h);

/// Fills levels 1 .. L − 1 of `pixels` from level 0 by 2 × 2 box averages
/// (pairs along a single row or column); odd last rows and columns are dropped.
void build_mip_chain(std::vector<uint8_t>& pixels, uint32_t levels, uint32_t w, uint32_t h);

/// The picture of image rectangle (x, y, w, h) from W-wide samples of n (3 or
/// 4) bytes a pixel, with its mip chain.
ImageBuffer extract_image_tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> samples,
                               uint32_t W, uint32_t n);

/// Cuts a W × H picture into tiles of at most max_w × max_h, column-major.
CachedImage build_plain_tiles(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n, uint32_t max_w,
                              uint32_t max_h);

/// The same with a soft mask whose size divides the picture's merged into the
/// pixels: every pixel is multiplied by its nearest mask sample.
CachedImage build_tiles_with_merged_mask(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n,
                                         std::span<const uint8_t> mask, uint32_t mask_w, uint32_t mask_h,
                                         uint32_t max_w, uint32_t max_h);

}  // namespace kd_core::plugins::document
