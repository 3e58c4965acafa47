/*
 * Cuts a decoded picture of 3 or 4 samples a pixel into RGBA8 tiles, multiplying a soft mask into
 * them if there is one, and gives each tile its mip chain. The single-tile and whole-picture entry
 * points all end in make_tile, which checks the rectangle against the samples, allocates a zeroed
 * chain, writes level 0 and has build_mip_chain derive the rest. Allocation and filling share
 * level_side and image_level_offset, so they agree on where each level lies. The loops work on raw
 * pointers and rely on the assertions ahead of them.
 */
#include "plugins/document/common/image_buffer.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "kd/assert.hpp"

namespace kd_core::plugins::document {
namespace {

// Shifting a 32-bit value by 32 or more is undefined, hence the guard. A side stops at 1: 5 gives
// 5, 2, 1, 1.
uint32_t level_side(uint32_t side, uint32_t level) { return std::max<uint32_t>(level >= 32 ? 0 : side >> level, 1); }

/// A soft mask at an exact ratio to the picture: the nearest sample of every pixel.
struct MergedMask {
  std::span<const uint8_t> samples;
  uint32_t width = 0;
  uint32_t rx = 1;  // picture pixels per mask sample
  uint32_t ry = 1;
  // X and Y count in the whole picture, not in the tile. With width 3 and rx = ry = 2, pixel (5,
  // 2) reads sample 3 × 1 + 2 = 5.
  uint8_t at(uint32_t X, uint32_t Y) const { return samples[size_t(width) * (Y / ry) + X / rx]; }
};

/// The nearest integer to c × m / 255.
uint8_t scale_by(uint32_t c, uint32_t m) {
  // Rounds without dividing: c = 200, m = 128 gives t = 25728, then (25728 + 100) >> 8 = 100, for
  // an exact 100.39. m = 255 returns c unchanged.
  const uint32_t t = c * m + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}

ImageBuffer make_tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> samples, uint32_t W,
                      uint32_t n, const MergedMask* mask) {
  KD_ASSERT(n == 3 || n == 4, "image tiles take 3 or 4 samples a pixel, not {}", n);
  const uint32_t levels = mip_level_count(w, h);
  KD_ASSERT(uint64_t(x) + w <= W, "tile columns {}..{} beyond the image width {}", x, uint64_t(x) + w, W);
  // The furthest sample read ends the tile's bottom row. For W = 10, n = 3 and tile (4, 2, 3, 2)
  // that needs (10 × 3 + 7) × 3 = 111 samples. The 64-bit casts keep the products from wrapping.
  KD_ASSERT((uint64_t(W) * (uint64_t(y) + h - 1) + x + w) * n <= samples.size(),
            "tile ({}, {}, {}, {}) reads past the {} samples of the image", x, y, w, h, samples.size());
  auto pixels = new_image_buffer(levels, w, h);
  uint8_t* out = pixels->data();
  // Both flags judge alpha after the mask is applied, so an opaque picture under a zero mask
  // counts as fully transparent.
  bool translucent = false, transparent = true;
  for (uint32_t j = 0; j < h; ++j) {
    const uint8_t* row = samples.data() + (uint64_t(W) * (y + j) + x) * n;
    for (uint32_t i = 0; i < w; ++i, out += 4) {
      const uint8_t* p = row + uint64_t(i) * n;
      uint8_t a = n == 4 ? p[3] : 255;
      if (mask) {
        const uint32_t m = mask->at(x + i, y + j);
        // Colours are premultiplied, so they shrink together with alpha; scaling alpha alone would
        // leave colours brighter than their coverage. With 3 samples the pixel was opaque, and its
        // new alpha is the mask sample itself.
        out[0] = scale_by(p[0], m), out[1] = scale_by(p[1], m), out[2] = scale_by(p[2], m);
        a = n == 4 ? scale_by(a, m) : uint8_t(m);
      } else {
        out[0] = p[0], out[1] = p[1], out[2] = p[2];
      }
      out[3] = a;
      translucent |= a != 255;
      transparent &= a == 0;
    }
  }
  // Needs level 0 complete, and must come before the buffer moves into b, which holds it as const.
  build_mip_chain(*pixels, levels, w, h);
  ImageBuffer b;
  b.level_count = levels;
  b.width = w;
  b.height = h;
  b.translucent = translucent;
  b.fully_transparent = transparent;
  b.pixels = std::move(pixels);
  return b;
}

CachedImage cut_tiles(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n, uint32_t max_w,
                      uint32_t max_h, const MergedMask* mask) {
  KD_ASSERT(max_w > 0 && max_h > 0, "a maximum tile size of {} × {}", max_w, max_h);
  CachedImage out;
  out.width = W;
  out.height = H;
  // The step is clipped to what is left, so x lands exactly on W and cannot wrap: W = 1000 with
  // max_w = 400 gives columns at 0, 400 and 800, the last 200 wide.
  for (uint32_t x = 0; x < W; x += std::min(max_w, W - x)) {
    const uint32_t w = std::min(max_w, W - x);
    for (uint32_t y = 0; y < H; y += std::min(max_h, H - y)) {
      const uint32_t h = std::min(max_h, H - y);
      ImageBuffer picture = make_tile(x, y, w, h, samples, W, n, mask);
      // A skipped tile takes no slot, so a tile's index in the list does not give its grid
      // position; t.x and t.y do. It does not count towards the image's translucency either.
      if (picture.fully_transparent) continue;
      out.translucent |= picture.translucent;
      ImageTile& t = out.tiles.emplace_back();
      t.picture = std::move(picture);
      t.x = x;
      t.y = y;
      t.image_width = W;
      t.image_height = H;
    }
  }
  return out;
}

}  // namespace

uint32_t mip_level_count(uint32_t w, uint32_t h) {
  const uint32_t m = std::max(w, h);
  KD_ASSERT(m > 0, "argument of integer logarithm must be positive");
  // bit_width is floor(log2(m)) + 1 for m > 0: a longer side of 5 gives 3 levels, of sides 5, 2
  // and 1.
  return uint32_t(std::bit_width(m));
}

// Sums the levels before `level`, so passing the level count gives the size of the whole chain.
// For 5 × 3 the levels take 60, 8 and 4 bytes: offsets 0, 60 and 68, total 72.
uint64_t image_level_offset(uint32_t level, uint32_t w, uint32_t h) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < level; ++i) {
    const uint64_t px = uint64_t(level_side(w, i)) * level_side(h, i);
    KD_ASSERT(bytes <= (std::numeric_limits<uint64_t>::max() - 4 * px), "image level chain of {} × {} overflows", w,
              h);
    bytes += 4 * px;
  }
  return bytes;
}

std::shared_ptr<std::vector<uint8_t>> new_image_buffer(uint32_t levels, uint32_t w, uint32_t h) {
  const uint64_t bytes = image_level_offset(levels, w, h);
  KD_ASSERT(bytes <= std::numeric_limits<size_t>::max() / 2, "image level chain of {} bytes is not addressable",
            bytes);
  return std::make_shared<std::vector<uint8_t>>(size_t(bytes), uint8_t(0));
}

void build_mip_chain(std::vector<uint8_t>& pixels, uint32_t levels, uint32_t w, uint32_t h) {
  KD_ASSERT(image_level_offset(levels, w, h) <= pixels.size(), "mip chain of {} levels past the buffer's {} bytes",
            levels, pixels.size());
  // Runs upwards because each level is averaged from the one just written.
  for (uint32_t i = 0; i + 1 < levels; ++i) {
    const uint32_t sw = level_side(w, i), sh = level_side(h, i);
    const uint32_t dw = level_side(w, i + 1), dh = level_side(h, i + 1);
    const uint8_t* src = pixels.data() + image_level_offset(i, w, h);
    uint8_t* dst = pixels.data() + image_level_offset(i + 1, w, h);
    if (sw == 1 || sh == 1) {
      // A single row or column: pairs in memory order.
      const uint32_t count = std::max(dw, dh);
      // A 5 × 1 level gives 2 pixels from 4, and the fifth is dropped. A 1 × 1 level has no pair,
      // so this fires when `levels` goes past the end of the full chain.
      KD_ASSERT(2 * uint64_t(count) <= uint64_t(sw) * sh, "mip level {} of {} × {} has no pixel pairs", i, sw, sh);
      for (uint32_t k = 0; k < count; ++k)
        for (int c = 0; c < 4; ++c) dst[4 * k + c] = uint8_t((src[8 * k + c] + src[8 * k + 4 + c]) >> 1);
      continue;
    }
    // Both sides are at least 2 here, so row 2y + 1 and column 2x + 1 exist: 5 × 3 becomes 2 × 1
    // from columns 0..3 of rows 0 and 1. Averages round down.
    for (uint32_t y = 0; y < dh; ++y) {
      const uint8_t* r0 = src + uint64_t(2 * y) * sw * 4;
      const uint8_t* r1 = r0 + uint64_t(sw) * 4;
      uint8_t* d = dst + uint64_t(y) * dw * 4;
      for (uint32_t x = 0; x < dw; ++x)
        for (int c = 0; c < 4; ++c)
          d[4 * x + c] =
              uint8_t((r0[8 * x + c] + r0[8 * x + 4 + c] + r1[8 * x + c] + r1[8 * x + 4 + c]) >> 2);
    }
  }
}

ImageBuffer extract_image_tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> samples,
                               uint32_t W, uint32_t n) {
  return make_tile(x, y, w, h, samples, W, n, nullptr);
}

CachedImage build_plain_tiles(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n, uint32_t max_w,
                              uint32_t max_h) {
  return cut_tiles(samples, W, H, n, max_w, max_h, nullptr);
}

CachedImage build_tiles_with_merged_mask(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n,
                                         std::span<const uint8_t> mask, uint32_t mask_w, uint32_t mask_h,
                                         uint32_t max_w, uint32_t max_h) {
  // Exact division keeps the mask lookup in range: W = 100 and mask_w = 50 give rx = 2, and column
  // 99 reads sample 49. The zero tests come first because % by zero is undefined.
  KD_ASSERT(mask_w > 0 && mask_h > 0 && W % mask_w == 0 && H % mask_h == 0,
            "a {} × {} mask does not divide a {} × {} image", mask_w, mask_h, W, H);
  KD_ASSERT(uint64_t(mask_w) * mask_h <= mask.size(), "a {} × {} mask in {} samples", mask_w, mask_h, mask.size());
  const MergedMask m{mask, mask_w, W / mask_w, H / mask_h};
  return cut_tiles(samples, W, H, n, max_w, max_h, &m);
}

}  // namespace kd_core::plugins::document
