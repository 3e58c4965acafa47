// Image tiles, mip chains, mask buffers, image geometry and the image cache,
// on pictures built in memory and on real MuPDF images.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "kd_testing/mupdf_images.hpp"
#include "plugins/document/common/image_cache.hpp"
#include "plugins/document/assets/image_mask.hpp"
#include "plugins/document/tessellation/textured_quad.hpp"

using namespace kd_core::plugins::document;

namespace {

using Pixel = std::array<uint8_t, 4>;

// Mip levels lie back to back in one byte vector, so the address is the level's start plus a
// row-major offset in that level. The level's width is the full width halved per level and clamped
// to 1: a 5-wide buffer is 2 wide at level 1. Coordinates are not checked, so callers must stay
// inside the level. The 64-bit product keeps large offsets from wrapping.
Pixel pixel(const ImageBuffer& b, uint32_t level, uint32_t x, uint32_t y) {
  const uint32_t w = std::max<uint32_t>(b.width >> level, 1);
  const uint8_t* p = b.pixels->data() + image_level_offset(level, b.width, b.height) + (uint64_t(y) * w + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

/// W × H pixels of n bytes from f(x, y).
template <class F>
std::vector<uint8_t> picture(uint32_t W, uint32_t H, uint32_t n, F f) {
  // Bytes are interleaved row by row with no padding, the layout the tile builders read. With n =
  // 3 the fourth component of f's result is ignored, which is why three-byte callers can leave it
  // 0.
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const Pixel p = f(x, y);
      for (uint32_t k = 0; k < n && k < 4; ++k) out.push_back(p[k]);
    }
  return out;
}

// Three bytes per pixel, so there is no alpha that could affect a mask test. The cast to size_t
// widens W before the multiplication.
std::vector<uint8_t> white(uint32_t W, uint32_t H) { return std::vector<uint8_t>(size_t(W) * H * 3, 255); }

// Passed as the byte limit for a mask with its whole mip chain, never as a tile size.
constexpr uint32_t k16MiB = 16u << 20;

}  // namespace

// ---- tiles and mip chains ------------------------------------------------------

TEST(ImageTiles, CutsColumnMajorWithinTheMaximumSize) {
  // Expected tiles are listed column by column. For 33 × 20 with a limit of 16 the columns start
  // at 0, 16 and 32 (widths 16, 16, 1) and the rows at 0 and 16 (heights 16, 4). The level count
  // follows the longer side: 256 halves down to 1 in 9 levels, 16 in 5.
  struct Case {
    uint32_t W, H, max;
    std::vector<std::array<uint32_t, 4>> tiles;  // x, y, w, h
    uint32_t levels_of_first;
  } cases[] = {
      {1, 1, 8192, {{0, 0, 1, 1}}, 1},
      {256, 100, 8192, {{0, 0, 256, 100}}, 9},
      {33, 20, 16, {{0, 0, 16, 16}, {0, 16, 16, 4}, {16, 0, 16, 16}, {16, 16, 16, 4}, {32, 0, 1, 16}, {32, 16, 1, 4}},
       5},
  };
  for (const Case& c : cases) {
    // Red and green hold the pixel's own column and row, so a sample read from the wrong place
    // shows up. The largest column is 255, so no value wraps in a byte.
    const auto rgb = picture(c.W, c.H, 3, [](uint32_t x, uint32_t y) { return Pixel{uint8_t(x), uint8_t(y), 7, 0}; });
    const CachedImage img = build_plain_tiles(rgb, c.W, c.H, 3, c.max, c.max);
    EXPECT_EQ(img.width, c.W);
    EXPECT_EQ(img.height, c.H);
    EXPECT_FALSE(img.translucent);
    ASSERT_EQ(img.tiles.size(), c.tiles.size()) << c.W;
    for (size_t i = 0; i < c.tiles.size(); ++i) {
      const ImageTile& t = img.tiles[i];
      EXPECT_EQ((std::array<uint32_t, 4>{t.x, t.y, t.picture.width, t.picture.height}), c.tiles[i]) << c.W << " " << i;
      EXPECT_EQ(t.mask.bits_per_pixel, 0u);
      EXPECT_FALSE(t.picture.translucent);
      EXPECT_FALSE(t.picture.fully_transparent);
      // Level 0 is the image's own pixels, alpha 255.
      const uint32_t lx = t.picture.width - 1, ly = t.picture.height - 1;
      // The tile's last pixel is the sensitive one: a wrong stride or a wrong origin in either
      // direction changes it. For the 33 × 20 case the tile at (16, 16) must end with (31, 19).
      EXPECT_EQ(pixel(t.picture, 0, lx, ly), (Pixel{uint8_t(t.x + lx), uint8_t(t.y + ly), 7, 255}));
      // The offset of the level after the last one is the size of the whole chain, so this proves
      // that the buffer has neither a gap nor a tail.
      EXPECT_EQ(t.picture.pixels->size(),
                image_level_offset(t.picture.level_count, t.picture.width, t.picture.height));
    }
    EXPECT_EQ(img.tiles[0].picture.level_count, c.levels_of_first);
  }
  // The last level of a 256 × 100 chain is one pixel.
  EXPECT_EQ(image_level_offset(9, 256, 100) - image_level_offset(8, 256, 100), 4u);
}

TEST(ImageTiles, DropsFullyTransparentTiles) {
  auto none = picture(8, 8, 4, [](uint32_t, uint32_t) { return Pixel{0, 0, 0, 0}; });
  CachedImage empty = build_plain_tiles(none, 8, 8, 4, 8192, 8192);
  EXPECT_TRUE(empty.tiles.empty());
  // Translucency comes from the tiles that are kept; with none left the image does not count as
  // translucent, though its source was all alpha 0.
  EXPECT_FALSE(empty.translucent);

  // Alpha 0 in the right half of 40 columns, tiles 16 wide: the column at
  // 32 holds only transparent pixels, the one at 16 some of both.
  auto half = picture(40, 10, 4, [](uint32_t x, uint32_t) { return x < 20 ? Pixel{9, 9, 9, 255} : Pixel{0, 0, 0, 0}; });
  // Columns 0 to 15 are opaque, 16 to 31 change at 20, and 32 to 39 are transparent. Two tiles
  // remain, and the mixed one alone makes the whole image translucent.
  CachedImage left = build_plain_tiles(half, 40, 10, 4, 16, 16);
  ASSERT_EQ(left.tiles.size(), 2u);
  EXPECT_EQ(left.tiles[0].x, 0u);
  EXPECT_FALSE(left.tiles[0].picture.translucent);
  EXPECT_EQ(left.tiles[1].x, 16u);
  EXPECT_TRUE(left.tiles[1].picture.translucent);
  EXPECT_TRUE(left.translucent);
}

TEST(ImageTiles, MipLevelsAverageAndDropOddEdges) {
  // A single row: the first two pixels make the next level, the third is dropped.
  auto row = picture(3, 1, 4, [](uint32_t x, uint32_t) {
    return x == 0 ? Pixel{10, 21, 30, 255} : x == 1 ? Pixel{30, 40, 51, 255} : Pixel{200, 200, 200, 0};
  });
  // The height is already 1, so only pairs along the row are averaged: (10 + 30) / 2 = 20, (21 +
  // 40) / 2 = 30 and (30 + 51) / 2 = 40, with halves cut off. If the transparent third pixel
  // leaked in, the alpha would fall below 255.
  ImageBuffer r = extract_image_tile(0, 0, 3, 1, row, 3, 4);
  ASSERT_EQ(r.level_count, 2u);
  EXPECT_EQ(pixel(r, 1, 0, 0), (Pixel{20, 30, 40, 255}));

  // A 5 × 4 box filter: the fifth column never reaches level 1; sums truncate.
  auto box = picture(5, 4, 4, [](uint32_t x, uint32_t y) {
    // The fifth column is pure white so that any use of it in a lower level would raise the
    // averages checked below.
    if (x == 4) return Pixel{255, 255, 255, 255};
    // Red is 1 only at (0, 0) and 2 elsewhere, which exposes rounding. Green alternates between 0
    // and 40 by column, so each 2 × 2 box averages to (0 + 40 + 0 + 40) >> 2 = 20.
    return Pixel{uint8_t(x + y == 0 ? 1 : 2), uint8_t(40 * (x % 2)), 0, 255};
  });
  ImageBuffer b = extract_image_tile(0, 0, 5, 4, box, 5, 4);
  ASSERT_EQ(b.level_count, 3u);
  EXPECT_EQ(pixel(b, 1, 0, 0), (Pixel{1, 20, 0, 255}));  // (1 + 2 + 2 + 2) >> 2
  EXPECT_EQ(pixel(b, 1, 1, 0), (Pixel{2, 20, 0, 255}));
  EXPECT_EQ(pixel(b, 1, 1, 1), (Pixel{2, 20, 0, 255}));
  // Level 2 of a 2 × 2 level is its box average again.
  EXPECT_EQ(pixel(b, 2, 0, 0), (Pixel{1, 20, 0, 255}));  // (1 + 2 + 2 + 2) >> 2

  // A tile out of the middle reads the right pixels of a wider image.
  auto grid = picture(7, 5, 3, [](uint32_t x, uint32_t y) { return Pixel{uint8_t(x), uint8_t(y), 0, 0}; });
  // The arguments are the tile's x, y, width and height, then the source pixels, the width of the
  // source image and its bytes per pixel. Pixel (2, 1) of this tile is therefore (4, 2) in the
  // image.
  ImageBuffer t = extract_image_tile(2, 1, 3, 2, grid, 7, 3);
  EXPECT_EQ(pixel(t, 0, 0, 0), (Pixel{2, 1, 0, 255}));
  EXPECT_EQ(pixel(t, 0, 2, 1), (Pixel{4, 2, 0, 255}));
}

TEST(ImageTiles, MergedMasksMultiplyEveryChannel) {
  const std::vector<uint8_t> mask = {255, 0, 128, 255};  // 2 × 2 over 4 × 6: 2 × 3 pixels a sample
  auto rgb = picture(4, 6, 3, [](uint32_t, uint32_t) { return Pixel{255, 100, 7, 0}; });
  // Pixel (x, y) takes mask sample (x / 2, y / 3). Under the 128 the channels become 255 → 128,
  // 100 → 50 and 7 → 4; 7 × 128 / 255 is 3.51, so the product is rounded, not cut. Colour is
  // scaled together with alpha, and the result needs no separate mask.
  CachedImage m = build_tiles_with_merged_mask(rgb, 4, 6, 3, mask, 2, 2, 8192, 8192);
  ASSERT_EQ(m.tiles.size(), 1u);
  const ImageBuffer& p = m.tiles[0].picture;
  EXPECT_EQ(pixel(p, 0, 1, 2), (Pixel{255, 100, 7, 255}));
  EXPECT_EQ(pixel(p, 0, 2, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel(p, 0, 0, 3), (Pixel{128, 50, 4, 128}));
  EXPECT_EQ(m.tiles[0].mask.bits_per_pixel, 0u);
  EXPECT_TRUE(m.translucent);

  auto rgba = picture(4, 6, 4, [](uint32_t, uint32_t) { return Pixel{200, 200, 200, 200}; });
  // The picture's own alpha is multiplied too: 200 × 128 / 255 gives 100 in each channel. Under a
  // sample of 255 the pixel keeps its value.
  CachedImage a = build_tiles_with_merged_mask(rgba, 4, 6, 4, mask, 2, 2, 8192, 8192);
  EXPECT_EQ(pixel(a.tiles[0].picture, 0, 0, 5), (Pixel{100, 100, 100, 100}));
  EXPECT_EQ(pixel(a.tiles[0].picture, 0, 3, 5), (Pixel{200, 200, 200, 200}));

  // A mask that hides one tile wholly drops it.
  CachedImage cut = build_tiles_with_merged_mask(rgb, 4, 6, 3, mask, 2, 2, 2, 3);
  ASSERT_EQ(cut.tiles.size(), 3u);
  EXPECT_EQ((std::array<uint32_t, 2>{cut.tiles[2].x, cut.tiles[2].y}), (std::array<uint32_t, 2>{2, 3}));
}

// ---- masks ---------------------------------------------------------------------

TEST(ImageMasks, MaxMaskSideFitsTheByteLimit) {
  // At 1 bit the chain of a square of side s takes about s² + s² + (2/3)s² bits, since the bits
  // per sample grow to 4 and then 8 as the area shrinks. With s = 7094 that is about 134.2 million
  // bits, just under 16 MiB. At 8 bits it is (32/3)s² bits, hence half the side. Sixteen times the
  // limit gives about four times the side.
  const uint32_t small[] = {7094, 6050, 4486, 3547}, large[] = {28377, 24200, 17947, 14188};
  const uint32_t bits[] = {1, 2, 4, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(max_mask_side(k16MiB, bits[i]), small[i]) << bits[i];
    EXPECT_EQ(max_mask_side(256u << 20, bits[i]), large[i]) << bits[i];
    // The whole chain of a square of that side and its header fit; one more does not.
    for (uint32_t limit : {k16MiB, 256u << 20}) {
      const uint32_t s = max_mask_side(limit, bits[i]);
      // Word counts are in units of 32 bits, so they are multiplied by 4 to compare with a limit
      // in bytes; the 32 added is the header.
      EXPECT_LE(mask_word_count(bits[i], s, s, mip_level_count(s, s)) * 4 + 32, limit) << bits[i];
    }
  }
}

TEST(ImageMasks, QuantisesAndBuildsLevels) {
  // The mask has the picture's size and the tile limit is far larger, so there is one tile at most
  // and sample (x, y) belongs to pixel (x, y). P is the number of bits per sample at level 0.
  auto one_tile = [](std::vector<uint8_t> mask, uint32_t w, uint32_t h, uint32_t P) {
    return build_masked_tiles(white(w, h), w, h, 3, mask, w, h, P, 8192, 8192, k16MiB);
  };
  // 254 packs as 0 yet keeps a mask; 255 packs as 1.
  CachedImage a = one_tile({254, 255}, 2, 1, 1);
  ASSERT_EQ(a.tiles.size(), 1u);
  EXPECT_EQ(read_mask_sample(a.tiles[0].mask, 0, 0, 0), 0u);
  EXPECT_EQ(read_mask_sample(a.tiles[0].mask, 0, 1, 0), 1u);
  // Samples are scaled by 3 / 255 and cut: 84 gives 0.99 → 0, 85 gives 1, 170 gives 2 and 255
  // gives 3. Taking the top two bits instead would turn 84 into 1.
  CachedImage b = one_tile({84, 85, 255, 170}, 4, 1, 2);
  const uint32_t two_bits[] = {0, 1, 3, 2};
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(read_mask_sample(b.tiles[0].mask, 0, x, 0), two_bits[x]);

  // 4 × 4 at one bit, all set but the first: sums of four as the bits grow.
  std::vector<uint8_t> m(16, 255);
  // One cleared sample leaves 3 in the first 2 × 2 block of level 1 and 4 in the other three.
  // Level 2 adds these: 3 + 4 + 4 + 4 = 15. A sum of 4 no longer fits one or two bits, and 16 no
  // longer fits four, which is why the levels use 1, 4 and 8 bits.
  m[0] = 0;
  CachedImage c = one_tile(m, 4, 4, 1);
  ASSERT_EQ(c.tiles.size(), 1u);
  const MaskBuffer& mb = c.tiles[0].mask;
  EXPECT_EQ(mb.level_count, 3u);
  EXPECT_EQ(mb.word_count, 2u);  // 16 + 16 + 8 bits
  EXPECT_EQ((std::array<uint32_t, 3>{mask_level(1, 4, 4, 0).bits, mask_level(1, 4, 4, 1).bits,
                                     mask_level(1, 4, 4, 2).bits}),
            (std::array<uint32_t, 3>{1, 4, 8}));
  // Samples are packed from the lowest bit upwards, so the cleared first sample is bit 0 of the
  // first word. The upper half of the word already belongs to level 1 and is masked off.
  EXPECT_EQ((*mb.words)[0] & 0xFFFF, 0xFFFEu);
  EXPECT_EQ(read_mask_sample(mb, 1, 0, 0), 3u);
  EXPECT_EQ(read_mask_sample(mb, 1, 1, 0), 4u);
  EXPECT_EQ(read_mask_sample(mb, 1, 1, 1), 4u);
  EXPECT_EQ(read_mask_sample(mb, 2, 0, 0), 15u);
  EXPECT_TRUE(c.translucent);

  // A 3 × 1 mask at 8 bits: the truncated mean of the first two.
  CachedImage d = one_tile({10, 21, 99}, 3, 1, 8);
  EXPECT_EQ(read_mask_sample(d.tiles[0].mask, 1, 0, 0), 15u);

  // Bits per level and their largest values for every P.
  EXPECT_EQ(mask_level_bits(1, 3), 8u);
  EXPECT_EQ(mask_level_bits(2, 1), 4u);
  EXPECT_EQ(mask_level_bits(4, 1), 8u);
  EXPECT_EQ(mask_level_bits(8, 30), 8u);
  std::vector<uint8_t> full(32 * 32, 255);
  full[5] = 0;  // not all full, so the mask is kept
  for (uint32_t P : {1u, 2u, 4u, 8u}) {
    CachedImage f = one_tile(full, 32, 32, P);
    // The largest values follow from summing: 15 at P = 4 becomes 60 and then 240. At P = 8 there
    // is no room to sum, so levels are averaged and full coverage stays 255.
    const uint32_t top = (1u << P) - 1;
    const uint32_t expect[] = {P == 1 ? 4u : P == 2 ? 12u : P == 4 ? 60u : 255u,
                               P == 1 ? 16u : P == 2 ? 48u : P == 4 ? 240u : 255u};
    // A block away from the cleared sample holds each level's largest value.
    EXPECT_EQ(read_mask_sample(f.tiles[0].mask, 0, 31, 31), top) << P;
    EXPECT_EQ(read_mask_sample(f.tiles[0].mask, 1, 15, 15), expect[0]) << P;
    EXPECT_EQ(read_mask_sample(f.tiles[0].mask, 2, 7, 7), expect[1]) << P;
  }
}

TEST(ImageMasks, EmptyAndFullMasksDropOrKeepTheTileUnmasked) {
  auto rgb = white(4, 4);
  // The mask is coarser than the picture and does not divide it evenly, yet an all-zero mask still
  // removes the tile.
  CachedImage zero = build_masked_tiles(rgb, 4, 4, 3, std::vector<uint8_t>(9, 0), 3, 3, 8, 8192, 8192, k16MiB);
  EXPECT_TRUE(zero.tiles.empty());
  CachedImage full = build_masked_tiles(rgb, 4, 4, 3, std::vector<uint8_t>(9, 255), 3, 3, 8, 8192, 8192, k16MiB);
  ASSERT_EQ(full.tiles.size(), 1u);
  // A mask of nothing but 255 changes no pixel, so the tile is kept without a mask buffer and the
  // image stays opaque. Zero bits per pixel is the sign for no mask.
  EXPECT_EQ(full.tiles[0].mask.bits_per_pixel, 0u);
  EXPECT_FALSE(full.translucent);
  // A 3 × 3 mask on a 4 × 4 picture: one tile with the whole mask.
  CachedImage odd = build_masked_tiles(rgb, 4, 4, 3, std::vector<uint8_t>{0, 50, 100, 150, 200, 250, 255, 1, 2}, 3, 3, 8, 8192, 8192,
                                       k16MiB);
  ASSERT_EQ(odd.tiles.size(), 1u);
  const MaskBuffer& m = odd.tiles[0].mask;
  // A mask buffer records both its own region and the size of the full mask it was cut from. With
  // a single tile the two agree.
  EXPECT_EQ((std::array<uint32_t, 6>{m.x, m.y, m.width, m.height, m.full_width, m.full_height}),
            (std::array<uint32_t, 6>{0, 0, 3, 3, 3, 3}));
  EXPECT_EQ(read_mask_sample(m, 0, 1, 1), 200u);
  EXPECT_TRUE(odd.translucent);
}

TEST(ImageMasks, TilesCarryTheirShareOfTheMask) {
  // 10 × 10 picture and mask in tiles of 4: each tile's mask is the full
  // mask's region under it, sample for sample.
  std::vector<uint8_t> mask(100);
  // The values run from 1 to 251 and do not repeat within the 100 samples. Without a 0 or a 255,
  // no tile can be dropped as empty or lose its mask as full, and a region cut at the wrong place
  // cannot match by chance.
  for (uint32_t i = 0; i < 100; ++i) mask[i] = uint8_t(i * 7 % 251 + 1);
  CachedImage t = build_masked_tiles(white(10, 10), 10, 10, 3, mask, 10, 10, 8, 4, 4, k16MiB);
  // Ten pixels in steps of four make tiles of 4, 4 and 2 in each direction, hence 3 × 3.
  ASSERT_EQ(t.tiles.size(), 9u);
  uint64_t covered = 0;
  for (const ImageTile& tile : t.tiles) {
    const MaskBuffer& m = tile.mask;
    ASSERT_EQ(m.bits_per_pixel, 8u);
    EXPECT_EQ(m.x, tile.x);
    EXPECT_EQ(m.y, tile.y);
    EXPECT_EQ(m.width, tile.picture.width);
    EXPECT_EQ(m.height, tile.picture.height);
    for (uint32_t y = 0; y < m.height; ++y)
      for (uint32_t x = 0; x < m.width; ++x) EXPECT_EQ(read_mask_sample(m, 0, x, y), mask[(m.y + y) * 10 + m.x + x]);
    covered += uint64_t(m.width) * m.height;
  }
  // Where picture and mask have the same size, the tiles' regions share out the mask: together
  // with the origins checked above, their sizes add up to its 100 samples.
  EXPECT_EQ(covered, 100u);

  // Every pixel of every tile finds its sample (column floor(mask width × X /
  // W), row likewise) inside its tile's region, also where tile edges cut
  // samples and where the mask is finer than the picture.
  struct Cut {
    uint32_t W, H, mw, mh, max;
  } cuts[] = {{5, 6, 2, 2, 2}, {8, 1, 2, 1, 1}, {3, 3, 10, 10, 1}, {7, 5, 3, 4, 3}, {10, 10, 10, 10, 4}};
  for (const Cut& c : cuts) {
    // A constant 100 is neither empty nor full, so each tile must survive with its mask, and the
    // pixel count below can be compared with the whole picture.
    CachedImage img = build_masked_tiles(white(c.W, c.H), c.W, c.H, 3, std::vector<uint8_t>(c.mw * c.mh, 100), c.mw,
                                         c.mh, 8, c.max, c.max, k16MiB);
    uint64_t pixels = 0;
    for (const ImageTile& tile : img.tiles) {
      const MaskBuffer& m = tile.mask;
      ASSERT_EQ(m.bits_per_pixel, 8u);
      for (uint32_t y = tile.y; y < tile.y + tile.picture.height; ++y)
        for (uint32_t x = tile.x; x < tile.x + tile.picture.width; ++x, ++pixels) {
          // For W = 5 and mask width 2, pixel 2 uses sample 0 and pixel 3 uses sample 1, so a tile
          // over columns 2 and 3 needs both samples. Signed 64-bit arithmetic lets a region that
          // starts too late show as a negative index instead of wrapping.
          const int64_t mx = int64_t(c.mw) * x / c.W - m.x, my = int64_t(c.mh) * y / c.H - m.y;
          EXPECT_TRUE(mx >= 0 && mx < m.width && my >= 0 && my < m.height)
              << c.W << "x" << c.H << " over " << c.mw << "x" << c.mh << " at " << x << "," << y;
        }
    }
    EXPECT_EQ(pixels, uint64_t(c.W) * c.H);
  }

  // Tiles narrower than a mask sample still get the sample their pixels use:
  // 8 one-pixel tiles over a 2-sample mask keep the four under the 128.
  CachedImage narrow = build_masked_tiles(white(8, 1), 8, 1, 3, std::vector<uint8_t>{128, 0}, 2, 1, 8, 1, 1, k16MiB);
  ASSERT_EQ(narrow.tiles.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(narrow.tiles[i].x, i);
    // Each of these tiles covers only a quarter of a sample, yet its region is rounded out to one
    // whole sample and never to nothing.
    EXPECT_EQ(narrow.tiles[i].mask.width, 1u);
    EXPECT_EQ(read_mask_sample(narrow.tiles[i].mask, 0, 0, 0), 128u);
  }
}

TEST(ImageMasks, StencilsBecomeWhitePixelsWithMasks) {
  std::vector<uint8_t> s(100 * 100);
  // Coverage is 0 where x + y is a multiple of 3 and 255 elsewhere, so (0, 0) is clear and (1, 0)
  // is set.
  for (uint32_t i = 0; i < s.size(); ++i) s[i] = (i / 100 + i % 100) % 3 ? 255 : 0;
  // The shape lives wholly in the mask, so a single white pixel is enough for the picture and the
  // image's size is 1 × 1, not 100 × 100. The mask keeps the full resolution, with levels of side
  // 100, 50, 25, 12, 6, 3 and 1.
  CachedImage st = build_stencil_tiles(s, 100, 100, 1, k16MiB);
  EXPECT_EQ(st.width, 1u);
  EXPECT_EQ(st.height, 1u);
  EXPECT_TRUE(st.translucent);
  ASSERT_EQ(st.tiles.size(), 1u);
  const ImageTile& t = st.tiles[0];
  EXPECT_EQ((std::array<uint32_t, 2>{t.picture.width, t.picture.height}), (std::array<uint32_t, 2>{1, 1}));
  EXPECT_EQ(pixel(t.picture, 0, 0, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ((std::array<uint32_t, 4>{t.mask.width, t.mask.height, t.mask.level_count, t.mask.bits_per_pixel}),
            (std::array<uint32_t, 4>{100, 100, 7, 1}));
  EXPECT_EQ(read_mask_sample(t.mask, 0, 0, 0), 0u);
  EXPECT_EQ(read_mask_sample(t.mask, 0, 1, 0), 1u);
  EXPECT_TRUE(build_stencil_tiles({}, 0, 0, 1, k16MiB).tiles.empty());
}

// ---- geometry ------------------------------------------------------------------

namespace {

// The shape is added first because its result says which shape the polygon belongs to. The clip
// ends up with exactly one shape, which a later test relies on when it checks that drawing leaves
// the clip unchanged.
kd_tess::SolidTessellator rect_clip(float x0, float y0, float x1, float y1) {
  kd_tess::SolidTessellator clip;
  const kd_tess::Point r[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  clip.add_polygon(r, clip.add_shape(kd_tess::inside_nonzero, true));
  return clip;
}

ImageDrawParams params(std::array<float, 6> m) {
  ImageDrawParams p;
  p.matrix = m;
  // The inverse must belong to the matrix handed over with it, so both are set from the same m; a
  // test that changes one has to change the other. The layer and image numbers are arbitrary marks
  // that tests look for in the output.
  p.inverse = invert_image_matrix(m);
  p.depth = 9;
  p.layer = 3;
  p.image = 0x1234;
  return p;
}

}  // namespace

TEST(ImageGeometry, AWholeImageInsideTheClipIsOneQuad) {
  ImagePieces out;
  kd_tess::SolidTessellator clip = rect_clip(0, 0, 500, 500);
  const TileRect whole{0, 0, 8, 4};
  // The matrix maps the unit square to the page: x = 100u + 10 and y = 50v + 20. The corners are
  // therefore (10, 20) and (110, 70), whatever the image's size in pixels.
  build_image_geometry(out, {&whole, 1}, 8, 4, false, params({100, 0, 0, 50, 10, 20}), clip);
  ASSERT_EQ(out.size(), 1u);
  const ImagePiece& p = out[0];
  EXPECT_EQ(p.geometry.vertices.size(), 4u);
  EXPECT_EQ(p.geometry.indices.size(), 6u);
  EXPECT_EQ(p.bounds, (std::array<float, 4>{10, 20, 110, 70}));
  EXPECT_EQ(p.geometry.tile, 0u);
  EXPECT_EQ(p.geometry.image, 0x1234u);
  EXPECT_EQ(p.geometry.layer, 3u);
  EXPECT_FALSE(p.translucent);
  for (const auto& v : p.geometry.vertices) {
    // Exact comparison is intended: an uncut quad's corners must get texture coordinates of
    // exactly 0 or 1.
    EXPECT_EQ(v.u, v.x == 10 ? 0.0f : 1.0f);
    EXPECT_EQ(v.v, v.y == 20 ? 0.0f : 1.0f);
    EXPECT_EQ(v.mask, kd_tess::kNoMask);
    EXPECT_EQ((std::array<uint8_t, 4>{v.r, v.g, v.b, v.a}), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  }

  ImagePieces none;
  kd_tess::SolidTessellator far = rect_clip(300, 300, 400, 400);
  build_image_geometry(none, {&whole, 1}, 8, 4, false, params({100, 0, 0, 50, 10, 20}), far);
  EXPECT_TRUE(none.empty());
}

TEST(ImageGeometry, TilesMeetAlongTheirSharedEdge) {
  ImagePieces out;
  kd_tess::SolidTessellator clip = rect_clip(-100, -100, 500, 500);
  const TileRect tiles[2] = {{0, 0, 8, 8}, {8, 0, 8, 8}};
  // The tiles split a 16-pixel image at column 8, which lands at x = 10 + 100 × 8 / 16 = 60.
  // Texture coordinates count within a tile, so the same edge is u = 1 for the left tile and u = 0
  // for the right one.
  build_image_geometry(out, tiles, 16, 8, false, params({100, 0, 0, 50, 10, 20}), clip);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].geometry.tile, 0u);
  EXPECT_EQ(out[1].geometry.tile, 1u);
  // The clip passed in is left as it was for the next tile.
  EXPECT_EQ(clip.shapes.size(), 1u);
  for (int i = 0; i < 2; ++i)
    for (const auto& v : out[i].geometry.vertices) {
      // The position is compared exactly, while u gets a tolerance; only vertices on the shared
      // edge are held to the tile's end value.
      if (v.x == 60) {
        EXPECT_NEAR(v.u, i == 0 ? 1.0f : 0.0f, 1e-6f);
      }
      EXPECT_GE(v.u, -1e-6f);
      EXPECT_LE(v.u, 1 + 1e-6f);
    }
}

TEST(ImageGeometry, RotatedAndClippedTexelsLandOnTheirPositions) {
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  // A turn by 0.5 radians with sides of 80 and 60, moved by (50, 5). The image reaches past the
  // clip, so pieces are cut along lines that are not parallel to their own edges.
  const std::array<float, 6> m{80 * c, 80 * s, -60 * s, 60 * c, 50, 5};
  kd_tess::SolidTessellator clip = rect_clip(20, 20, 90, 70);
  const TileRect tiles[4] = {{0, 0, 5, 3}, {0, 3, 5, 3}, {5, 0, 5, 3}, {5, 3, 5, 3}};
  ImagePieces out;
  ImageDrawParams p = params(m);
  p.rgb = {10, 20, 30};
  p.alpha = 0.25f;
  p.depth = 0x01234567;
  build_image_geometry(out, tiles, 10, 6, false, p, clip);
  ASSERT_FALSE(out.empty());
  for (const ImagePiece& piece : out) {
    EXPECT_TRUE(piece.translucent);  // alpha below 1
    EXPECT_FLOAT_EQ(piece.alpha, 0.25f);
    EXPECT_EQ(piece.geometry.depth, 0x01234567u);
    const TileRect& t = tiles[piece.geometry.tile];
    for (const auto& v : piece.geometry.vertices) {
      EXPECT_GE(v.x, 20 - 1e-3f);
      EXPECT_LE(v.x, 90 + 1e-3f);
      EXPECT_GE(v.y, 20 - 1e-3f);
      EXPECT_LE(v.y, 70 + 1e-3f);
      // The tile's (u, v) back in image units, then through the matrix.
      const float iu = (t.x + v.u * t.w) / 10.0f, iv = (t.y + v.v * t.h) / 6.0f;
      EXPECT_NEAR(m[0] * iu + m[2] * iv + m[4], v.x, 1e-3f);
      EXPECT_NEAR(m[1] * iu + m[3] * iv + m[5], v.y, 1e-3f);
      // A vertex carries only the low 24 bits of the depth, 0x234567 out of 0x01234567, while the
      // piece's geometry keeps the full value.
      EXPECT_EQ(v.depth, 0x00234567u);
      // Opacity travels in the piece's alpha, so the vertex alpha stays 255; putting 0.25 into
      // both would state it twice.
      EXPECT_EQ((std::array<uint8_t, 4>{v.r, v.g, v.b, v.a}), (std::array<uint8_t, 4>{10, 20, 30, 255}));
    }
  }
  // The pieces cover the part of the image inside the clip: compare areas.
  double area = 0;
  for (const ImagePiece& piece : out)
    for (size_t i = 0; i + 2 < piece.geometry.indices.size(); i += 3) {
      const auto& a = piece.geometry.vertices[piece.geometry.indices[i]];
      const auto& b = piece.geometry.vertices[piece.geometry.indices[i + 1]];
      const auto& d = piece.geometry.vertices[piece.geometry.indices[i + 2]];
      // Half the absolute cross product of two sides, so the winding of a triangle does not
      // matter. Overlapping triangles would be counted twice and make the sum too large.
      area += std::fabs((b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x)) / 2;
    }
  // Sampled: points of the clip rectangle whose image coordinates are inside the square.
  const std::array<float, 6> inv = invert_image_matrix(m);
  double inside = 0;
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 700; ++x) {
      // The clip is 70 × 50 units, sampled at the centres of 0.1-unit cells, so each hit stands
      // for 0.01 of area.
      const float px = 20 + (x + 0.5f) * 0.1f, py = 20 + (y + 0.5f) * 0.1f;
      const float u = inv[0] * px + inv[2] * py + inv[4], v = inv[1] * px + inv[3] * py + inv[5];
      inside += u >= 0 && u <= 1 && v >= 0 && v <= 1 ? 0.01 : 0;
    }
  // One percent allows for cells that the image's slanted edges cut through.
  EXPECT_NEAR(area, inside, inside * 0.01);
}

TEST(ImageGeometry, NonFiniteCornersGiveNoPiece) {
  ImagePieces out;
  kd_tess::SolidTessellator clip = rect_clip(0, 0, 100, 100);
  const TileRect whole{0, 0, 2, 2};
  // The right-hand corners are at 3e38 + 3e38, beyond the largest float of about 3.4e38, and
  // become infinite although each matrix entry is finite.
  build_image_geometry(out, {&whole, 1}, 2, 2, false, params({3e38f, 0, 0, 3e38f, 3e38f, 0}), clip);
  EXPECT_TRUE(out.empty());
}

// A finite quad near the float's limit breaks the sweep's invariants (its
// slopes and crossings are not numbers): the quad is reported and nothing of
// it is kept, and the program goes on.
TEST(TexturedQuad, AQuadWhoseSweepBreaksDownIsDroppedWithItsError) {
  // Each coordinate fits a float, but the distances do not: from the third corner to the fourth x
  // grows by about 5.0e38, past the float limit of about 3.4e38.
  const kd_tess::Point quad[4] = {{9.80649e+37f, -1.13456e+36f},
                                  {7.30174e+37f, -2.55725e+38f},
                                  {-2.31152e+38f, 1.72171e+38f},
                                  {2.69694e+38f, -2.6156e+38f}};
  kd_tess::SolidTessellator page = rect_clip(0, 0, 612, 792), scratch;
  std::vector<kd_tess::ImageVertex> vertices;
  std::vector<uint32_t> indices;
  kd_tess::BBox bbox;
  auto clipped = clip_textured_quad(
      page, scratch, quad, QuadPaint{}, [](float, float) { return std::array<float, 2>{0, 0}; }, vertices, indices,
      bbox);
  ASSERT_FALSE(clipped.ok());
  // The error text is part of what is checked, so changing the wording of that failure also breaks
  // this test.
  EXPECT_NE(clipped.error().message.find("Partial compare for Scalar failed"), std::string::npos);
  EXPECT_TRUE(vertices.empty());
  EXPECT_TRUE(indices.empty());
}

// A quad that a rectangular clip holds is taken whole without a sweep; the
// result must be the mesh the sweep gives for the same region.
TEST(TexturedQuad, AQuadInsideRectangularClipsMatchesTheSweep) {
  // Holds one resulting mesh and measures it in ways that do not depend on how it was made: by
  // area, by point coverage and by its set of corners. Differences are taken in double so that
  // float cancellation does not blur the comparison.
  struct Out {
    std::vector<kd_tess::ImageVertex> vertices;
    std::vector<uint32_t> indices;
    double area() const {
      double a = 0;
      for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        const auto &p = vertices[indices[i]], &q = vertices[indices[i + 1]], &r = vertices[indices[i + 2]];
        a += std::fabs((double(q.x) - p.x) * (double(r.y) - p.y) - (double(q.y) - p.y) * (double(r.x) - p.x)) / 2;
      }
      return a;
    }
    // How many triangles hold the point: 1 inside the region, 0 outside.
    int cover(double x, double y) const {
      int n = 0;
      for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        const auto &p = vertices[indices[i]], &q = vertices[indices[i + 1]], &r = vertices[indices[i + 2]];
        auto side = [&](const kd_tess::ImageVertex& a, const kd_tess::ImageVertex& b) {
          return (double(b.x) - a.x) * (y - a.y) - (double(b.y) - a.y) * (x - a.x);
        };
        const double d0 = side(p, q), d1 = side(q, r), d2 = side(r, p);
        // The point must lie strictly on the same side of all three edges, with either winding
        // accepted. A point exactly on an edge counts for no triangle, so the two neighbours that
        // share the edge do not both claim it.
        n += (d0 > 0 && d1 > 0 && d2 > 0) || (d0 < 0 && d1 < 0 && d2 < 0);
      }
      return n;
    }
    // Sorting makes the comparison independent of vertex order; including u and v also catches
    // texture coordinates attached to the wrong corner.
    std::vector<std::array<float, 4>> corners() const {
      std::vector<std::array<float, 4>> c;
      for (const auto& v : vertices) c.push_back({v.x, v.y, v.u, v.v});
      std::sort(c.begin(), c.end());
      return c;
    }
  };
  auto draw = [](const kd_tess::SolidTessellator& clip, const kd_tess::Point (&q)[4]) {
    Out out;
    // A fresh scratch tessellator for each call keeps one case from seeing what an earlier one
    // left behind.
    kd_tess::SolidTessellator scratch;
    kd_tess::BBox bbox;
    // Texture coordinates that tell the corners apart.
    EXPECT_TRUE(clip_textured_quad(
                    clip, scratch, q, QuadPaint{},
                    [](float x, float y) { return std::array<float, 2>{x / 100, y / 200}; }, out.vertices,
                    out.indices, bbox)
                    .ok());
    return out;
  };
  kd_tess::SolidTessellator page = rect_clip(-100, -100, 500, 500);
  // The same region with a second clip shape that is no rectangle: swept.
  kd_tess::SolidTessellator swept = rect_clip(-100, -100, 500, 500);
  // The triangle's long side is the line x + y = 2000, while the page's farthest corner sums to
  // only 1000. The shape therefore cuts nothing and serves only to keep the shortcut from
  // applying.
  const kd_tess::Point big[3] = {{-1000, -1000}, {3000, -1000}, {-1000, 3000}};
  swept.add_polygon(big, swept.add_shape(kd_tess::inside_nonzero, true));
  // These two checks guard the whole comparison: if both clips took the same path, equal meshes
  // would prove nothing.
  ASSERT_TRUE(kd_tess::clip_rects_hold(page.shapes, page.edges, 0, 0, 10, 10));
  ASSERT_FALSE(kd_tess::clip_rects_hold(swept.shapes, swept.edges, 0, 0, 10, 10));

  struct Case {
    const char* name;
    kd_tess::Point quad[4];
    double area;
  };
  // The areas are worked out by hand: 50 × 30 for the upright quads, 50 × 50 for the rotated one
  // with sides (40, 30) and (−30, 40), and base 50 × height 40 for the sheared one. The tiny quad
  // covers about 4e-8, which is 0 within the tolerance; the flat one has all its corners on a
  // line.
  const Case cases[] = {
      {"upright", {{10, 20}, {60, 20}, {60, 50}, {10, 50}}, 1500},
      {"mirrored", {{10, 20}, {10, 50}, {60, 50}, {60, 20}}, 1500},
      {"upright from another corner", {{60, 50}, {10, 50}, {10, 20}, {60, 20}}, 1500},
      {"upright and tiny", {{10, 20}, {10.0002f, 20}, {10.0002f, 20.0002f}, {10, 20.0002f}}, 0},
      {"rotated", {{100, 100}, {140, 130}, {110, 170}, {70, 140}}, 2500},
      {"sheared", {{0, 0}, {50, 0}, {80, 40}, {30, 40}}, 2000},
      {"flat", {{10, 10}, {20, 20}, {30, 30}, {40, 40}}, 0},
  };
  for (const Case& c : cases) {
    const Out fast = draw(page, c.quad), slow = draw(swept, c.quad);
    EXPECT_NEAR(fast.area(), c.area, 1e-3) << c.name;
    EXPECT_NEAR(slow.area(), c.area, 1e-3) << c.name;
    EXPECT_EQ(fast.corners(), slow.corners()) << c.name;
    // Not only the same region: the same mesh, vertex for vertex.
    EXPECT_EQ(fast.indices, slow.indices) << c.name;
    // The shorter length bounds the loop so that a mismatch in vertex count is reported by the
    // corner comparison and not by reading past the end.
    for (size_t i = 0; i < std::min(fast.vertices.size(), slow.vertices.size()); ++i) {
      EXPECT_EQ(fast.vertices[i].x, slow.vertices[i].x) << c.name << " vertex " << i;
      EXPECT_EQ(fast.vertices[i].y, slow.vertices[i].y) << c.name << " vertex " << i;
    }
    int differ = 0;
    // The start of −10.37 with steps of 2.5 keeps samples off whole coordinates, where the upright
    // edges run. A point held by more than one triangle also counts as a difference, so overlaps
    // fail even if both meshes agree.
    for (double y = -10.37; y < 200; y += 2.5)
      for (double x = -10.37; x < 200; x += 2.5) differ += fast.cover(x, y) != slow.cover(x, y) || fast.cover(x, y) > 1;
    EXPECT_EQ(differ, 0) << c.name;
  }

  // Across the clip's edge the sweep cuts the quad.
  const kd_tess::Point across[4] = {{450, 0}, {550, 0}, {550, 10}, {450, 10}};
  // The quad spans x from 450 to 550 and the clip ends at 500, so 50 × 10 remains.
  EXPECT_NEAR(draw(page, across).area(), 500, 1e-3);
}

// ---- the cache -----------------------------------------------------------------

namespace {

/// Collects the log lines written while it lives.
struct LogCapture {
  // The logger is given this string's address, so the object must stay where it was built and
  // outlive the capture. The destructor detaches it before the string goes away.
  std::string lines;
  LogCapture() { kd::log::capture_into(&lines); }
  ~LogCapture() { kd::log::capture_into(nullptr); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  }
};

// The item takes over the caller's reference to the image, so tests do not drop the image
// themselves. The matrix places it on a 100 × 100 square at the origin; the colour matters for
// stencils.
DeviceItem image_item(fz_image* image, bool stencil = false, std::array<uint8_t, 3> rgb = {255, 255, 255}) {
  DeviceItem item;
  item.kind = ItemKind::Image;
  item.image = ImageRef::adopt(image);
  item.matrix = {100, 0, 0, 100, 0, 0};
  item.is_mask = stencil ? 1 : 0;
  item.rgb = rgb;
  return item;
}

ImagePieces draw(ImageCache& cache, const DeviceItem& item) {
  // The clip is far larger than the square the items are placed on, so an empty result means that
  // the cache had nothing to draw, not that the clip removed it.
  kd_tess::SolidTessellator clip = rect_clip(-1000, -1000, 1000, 1000);
  ImagePieces out;
  const fz_matrix& m = item.matrix;
  cache.tessellate_image(out, clip, item, 5, 0, invert_image_matrix({m.a, m.b, m.c, m.d, m.e, m.f}));
  return out;
}

// The key is the image's address, the same number that a piece's geometry carries. A missing entry
// and a failed decode both give the shared empty image, whose tile list is empty. The reference
// points into the cache's entry, so use it only while the cache lives.
const CachedImage& cached(const ImageCache& cache, const DeviceItem& item) {
  static CachedImage none;
  auto entry = cache.get(reinterpret_cast<uint64_t>(item.image.get()));
  if (!entry || !(*entry)->cached) return none;
  return *(*entry)->cached;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty cache and the
// entry counts and warnings below are not affected by other tests.
class ImageCacheTest : public ::testing::Test {
 protected:
  fz_context* ctx = kd_mupdf::thread_context();
  ImageCache cache{8192, 8192, k16MiB};
};

}  // namespace

TEST_F(ImageCacheTest, DecodesEachImageOnceAndKeepsOneReference) {
  const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6};
  DeviceItem item = image_item(kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 2, 1, false, px));
  ASSERT_TRUE(item.image);
  // Counted before the first draw, so the extra reference seen afterwards is the cache's own.
  // Holding it matters because entries are keyed by address: a freed image's address could be
  // given to a new one, which would then find the old pixels.
  const int refs = kd_testing::image_refs(item.image.get());
  ImagePieces first = draw(cache, item);
  EXPECT_EQ(kd_testing::image_refs(item.image.get()), refs + 1);
  ImagePieces second = draw(cache, item);
  EXPECT_EQ(kd_testing::image_refs(item.image.get()), refs + 1);
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].geometry.image, reinterpret_cast<uint64_t>(item.image.get()));
  EXPECT_EQ(second[0].geometry.image, first[0].geometry.image);
  EXPECT_EQ(second[0].geometry.tile, 0u);
  // The tile handed out by key shares the cached pixels.
  std::optional<ImageTile> tile = cache.tile(first[0].geometry.image, 0);
  ASSERT_TRUE(tile);
  // Comparing the pointers, not the bytes, shows that no copy of the pixels was made.
  EXPECT_EQ(tile->picture.pixels.get(), cached(cache, item).tiles[0].picture.pixels.get());
  EXPECT_EQ(pixel(tile->picture, 0, 1, 0), (Pixel{4, 5, 6, 255}));
  // An index past the last tile gives an empty result, so callers have to test it before use.
  EXPECT_FALSE(cache.tile(first[0].geometry.image, 1));
}

TEST_F(ImageCacheTest, AFailedDecodeIsWarnedOnceAndRemembered) {
  DeviceItem item = image_item(kd_testing::new_failing_image(ctx, 4, 4));
  ASSERT_TRUE(item.image);
  LogCapture log;
  EXPECT_TRUE(draw(cache, item).empty());
  EXPECT_TRUE(draw(cache, item).empty());
  EXPECT_EQ(log.count("Failed to convert image to pixmap: Error"), 1u) << log.lines;
  EXPECT_EQ(log.count("test image cannot be decoded"), 1u);
  auto entry = cache.get(reinterpret_cast<uint64_t>(item.image.get()));
  ASSERT_TRUE(entry);
  // A failed decode leaves an entry whose image is null. That is how the second draw knows not to
  // try, or warn, again, and how a failure differs from an image that was not seen yet.
  EXPECT_FALSE((*entry)->cached);
}

TEST_F(ImageCacheTest, ConvertsEveryColourSpaceToRgb) {
  struct Case {
    const char* name;
    fz_colorspace* cs;
    std::vector<uint8_t> samples;  // one pixel
    Pixel expect;
    int tolerance;
  } cases[] = {
      {"rgb", fz_device_rgb(ctx), {30, 20, 10}, {30, 20, 10, 255}, 0},
      {"bgr", fz_device_bgr(ctx), {10, 20, 30}, {30, 20, 10, 255}, 0},
      {"gray", fz_device_gray(ctx), {200}, {200, 200, 200, 255}, 0},
      {"cmyk black", fz_device_cmyk(ctx), {0, 0, 0, 255}, {35, 31, 32, 255}, 40},
      {"cmyk white", fz_device_cmyk(ctx), {0, 0, 0, 0}, {255, 255, 255, 255}, 2},
  };
  for (const Case& c : cases) {
    // Each pass creates an image and lets go of it at the end. The reference in the cache keeps
    // its address taken, so the next case cannot hit the entry of the previous one.
    DeviceItem item = image_item(kd_testing::new_test_image(ctx, c.cs, 1, 1, false, c.samples));
    ASSERT_EQ(draw(cache, item).size(), 1u) << c.name;
    const Pixel p = pixel(cached(cache, item).tiles[0].picture, 0, 0, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[size_t(k)], c.expect[size_t(k)], c.tolerance) << c.name << " " << k;
  }
}

TEST_F(ImageCacheTest, SoftMasksAreMergedAtExactRatiosAndKeptApartOtherwise) {
  const std::vector<uint8_t> mask_px = {0, 255, 255, 0};
  fz_image* mask = kd_testing::new_test_image(ctx, fz_device_gray(ctx), 2, 2, false, mask_px);
  ASSERT_TRUE(mask);
  // A 4 × 6 picture over a 2 × 2 mask has whole ratios of 2 and 3, so the mask is multiplied into
  // the pixels. Five columns over two samples give 2.5, and there the mask stays a buffer of its
  // own.
  DeviceItem even = image_item(kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 4, 6, false,
                                                          std::vector<uint8_t>(4 * 6 * 3, 200), mask));
  DeviceItem odd = image_item(kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 5, 6, false,
                                                         std::vector<uint8_t>(5 * 6 * 3, 200), mask));
  // Both images have been created with the mask, so the test gives up its own reference here and
  // does not use the pointer again.
  fz_drop_image(ctx, mask);
  ImagePieces e = draw(cache, even);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].translucent);
  const CachedImage& ce = cached(cache, even);
  EXPECT_EQ(ce.tiles[0].mask.bits_per_pixel, 0u);
  EXPECT_EQ(pixel(ce.tiles[0].picture, 0, 0, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel(ce.tiles[0].picture, 0, 3, 0), (Pixel{200, 200, 200, 255}));

  ImagePieces o = draw(cache, odd);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].translucent);
  const CachedImage& co = cached(cache, odd);
  const MaskBuffer& m = co.tiles[0].mask;
  EXPECT_EQ((std::array<uint32_t, 3>{m.width, m.height, m.bits_per_pixel}), (std::array<uint32_t, 3>{2, 2, 8}));
  EXPECT_EQ(pixel(co.tiles[0].picture, 0, 0, 0), (Pixel{200, 200, 200, 255}));  // the picture stays whole
}

TEST_F(ImageCacheTest, UnusableMasksAndStencilsAreWarnedAbout) {
  fz_image* rgb_mask =
      kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 2, 2, false, std::vector<uint8_t>(12, 9));
  fz_image* gray_mask = kd_testing::new_test_image(ctx, fz_device_gray(ctx), 2, 2, false, std::vector<uint8_t>{0, 255, 255, 0});
  std::vector<uint8_t> coverage(16, 255);
  // One clear sample keeps the coverage from being all 255, in which case no mask buffer would be
  // needed and there would be nothing to read back.
  coverage[0] = 0;
  DeviceItem three = image_item(
      kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 4, 4, false, std::vector<uint8_t>(48, 90), rgb_mask));
  // Without a colour space and with alpha the pixmap has a single alpha channel, which is what a
  // stencil must have. The two stencils after it each break one condition: grey has one channel
  // but no alpha, and RGB with alpha has four channels.
  DeviceItem stencil_with_mask =
      image_item(kd_testing::new_test_image(ctx, nullptr, 4, 4, true, coverage, gray_mask), true, {200, 10, 0});
  DeviceItem gray_stencil =
      image_item(kd_testing::new_test_image(ctx, fz_device_gray(ctx), 4, 4, false, coverage), true);
  DeviceItem rgba_stencil =
      image_item(kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 1, 1, true, std::vector<uint8_t>{1, 2, 3, 4}), true);
  fz_drop_image(ctx, rgb_mask);
  fz_drop_image(ctx, gray_mask);
  LogCapture log;

  ImagePieces a = draw(cache, three);
  EXPECT_EQ(log.count("Expected image mask to have exactly 1 channel, got 3 instead"), 1u) << log.lines;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].translucent);  // drawn unmasked

  ImagePieces b = draw(cache, stencil_with_mask);
  EXPECT_EQ(log.count("Expected pixmap to not have a mask, ignoring"), 1u) << log.lines;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].translucent);
  // The stencil's colour reaches the screen through the vertices; the cached picture is white, so
  // one cached stencil does not depend on the colour it is drawn in.
  for (const auto& v : b[0].geometry.vertices)
    EXPECT_EQ((std::array<uint8_t, 4>{v.r, v.g, v.b, v.a}), (std::array<uint8_t, 4>{200, 10, 0, 255}));
  const CachedImage& cs = cached(cache, stencil_with_mask);
  ASSERT_EQ(cs.tiles.size(), 1u);
  EXPECT_EQ(cs.tiles[0].mask.bits_per_pixel, 8u);
  EXPECT_EQ(read_mask_sample(cs.tiles[0].mask, 0, 0, 0), 0u);
  EXPECT_EQ(read_mask_sample(cs.tiles[0].mask, 0, 1, 0), 255u);

  EXPECT_TRUE(draw(cache, gray_stencil).empty());
  EXPECT_EQ(log.count("Expected pixmap to have an alpha channel, but it didn't"), 1u) << log.lines;
  EXPECT_TRUE(draw(cache, rgba_stencil).empty());
  EXPECT_EQ(log.count("Expected pixmap to have exactly 1 channel, got 4 instead"), 1u) << log.lines;
  // Remembered: no second warning.
  EXPECT_TRUE(draw(cache, rgba_stencil).empty());
  EXPECT_EQ(log.count("Expected pixmap to have exactly 1 channel"), 1u);
}

TEST_F(ImageCacheTest, AWhollyTransparentImageIsCachedWithoutTiles) {
  DeviceItem item = image_item(
      kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 3, 3, true, std::vector<uint8_t>(3 * 3 * 4, 0)));
  EXPECT_TRUE(draw(cache, item).empty());
  auto entry = cache.get(reinterpret_cast<uint64_t>(item.image.get()));
  // The entry does hold an image here, only one without tiles. This sets it apart from a failed
  // decode, where the image is null, though both draw nothing.
  ASSERT_TRUE(entry && (*entry)->cached);
  EXPECT_TRUE((*entry)->cached->tiles.empty());
}

TEST_F(ImageCacheTest, LargeImagesAreCutToTheMaximumTextureSize) {
  ImageCache small{64, 64, k16MiB};
  std::vector<uint8_t> px(200 * 100 * 3);
  // The pattern repeats after 251 bytes while a row has 600, so each row starts 98 further into
  // the pattern and a tile cut from a wrong row does not match.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i % 251);
  DeviceItem item = image_item(kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 200, 100, false, px));
  ImagePieces pieces = draw(small, item);
  // The columns are 64, 64, 64 and 8 wide and the rows 64 and 36 high, so even the smallest tile
  // contains the pixel (1, 1) checked below.
  ASSERT_EQ(pieces.size(), 8u);  // 4 columns × 2 rows
  const CachedImage& c = cached(small, item);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The tile is looked up through the index in the piece, as a renderer would do, and not
    // through the piece's position in the list.
    const ImageTile& t = c.tiles[pieces[i].geometry.tile];
    EXPECT_LE(t.picture.width, 64u);
    EXPECT_LE(t.picture.height, 64u);
    // Pixel (1, 1) of the tile is pixel (x + 1, y + 1) of the image.
    const size_t at = (size_t(t.y + 1) * 200 + t.x + 1) * 3;
    EXPECT_EQ(pixel(t.picture, 0, 1, 1), (Pixel{px[at], px[at + 1], px[at + 2], 255}));
  }
}

TEST_F(ImageCacheTest, ConcurrentFirstDrawsEndWithOneEntry) {
  std::vector<uint8_t> px(64 * 64 * 3, 77);
  DeviceItem item = image_item(kd_testing::new_test_image(ctx, fz_device_rgb(ctx), 64, 64, false, px));
  const int refs = kd_testing::image_refs(item.image.get());
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the values are read only after the joins.
  std::vector<size_t> counts(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread reports in and then spins until all eight have, so that their first draws of
      // the uncached image overlap as far as possible.
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      counts[size_t(t)] = draw(cache, item).size();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.size(), 1u);
  // Threads that lose the race must give back any reference they took, or the count would end
  // above one extra.
  EXPECT_EQ(kd_testing::image_refs(item.image.get()), refs + 1);
  for (size_t n : counts) EXPECT_EQ(n, 1u);
}
