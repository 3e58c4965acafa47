/*
 * Cuts a picture and a mask of a different resolution into tiles, each carrying its own region of
 * the mask as a bit-packed mip chain. The byte limit is first turned into a square side, then into
 * bounds on a tile's mask width and height, and tile_span fits picture pixels to those bounds.
 * Level 0 is packed from the 8-bit mask and each further level is reduced from the one before.
 * Writing, reducing and reading agree on where samples lie because they share the layout that
 * mask_level computes. Stencils take the same path, with a white picture of one pixel per tile.
 */
#include "plugins/document/assets/image_mask.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kd/assert.hpp"

namespace kd_core::plugins::document {
namespace {

// Sides halve rounding down and stop at 1, so 5 goes 5, 2, 1, 1. Shifting a 32-bit value by 32 or
// more is undefined, hence the test on level.
uint32_t level_side(uint32_t side, uint32_t level) { return std::max<uint32_t>(level >= 32 ? 0 : side >> level, 1); }

/// Truncates toward zero and saturates; negative and NaN give 0.
uint32_t to_u32(float x) {
  if (!(x > 0.0f)) return 0;
  // As a float this constant is 2^32, so whatever passes the test fits the cast.
  if (x >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(x);
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t(a) + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(s);
}

/// Samples per row of a mask tile: s² / 16.3216.
uint32_t mask_tile_width_bound(uint32_t s) { return to_u32(float(s) / 16.3216f * float(s)); }

/// Rows of a mask tile mtw samples wide: s² / (max(mtw, 16) × 1.0201).
uint32_t mask_tile_height_bound(uint32_t s, uint32_t mtw) {
  // The divisor in the width bound is 16 × 1.0201, so the widest mask tile still gets about 16
  // rows, and width times height stays near s² / 1.0201 at most. With s = 4040 a tile 4000 samples
  // wide may have about 4000 rows.
  return to_u32(float(s) / (std::max(float(mtw), 16.0f) * 1.0201f) * float(s));
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint64_t isqrt(uint64_t c) {
  // The double result may be slightly off for large c; the two loops settle it on the largest s
  // with s² <= c, so 24 gives 4 and 25 gives 5.
  uint64_t s = uint64_t(std::sqrt(double(c)));
  while (s > 0 && s * s > c) --s;
  while ((s + 1) * (s + 1) <= c) ++s;
  return s;
}

/// A mask's words with sample access by bit position.
struct MaskWords {
  std::vector<uint32_t>& words;
  uint32_t get(uint64_t bit, uint32_t bits) const {
    KD_ASSERT(bit / 32 < words.size(), "mask read at bit {} past {} words", bit, words.size());
    const uint32_t m = bits == 32 ? ~0u : (1u << bits) - 1;
    // A sample never straddles two words: widths are 1, 2, 4 or 8, levels start on byte
    // boundaries, and samples follow each other without gaps. Bit 36 with 4 bits is word 1,
    // shifted by 4.
    return (words[bit / 32] >> (bit % 32)) & m;
  }
  void set(uint64_t bit, uint32_t bits, uint32_t value) {
    KD_ASSERT(bit / 32 < words.size(), "mask write at bit {} past {} words", bit, words.size());
    const uint32_t m = (1u << bits) - 1;
    uint32_t& w = words[bit / 32];
    w = (w & ~(m << (bit % 32))) | ((value & m) << (bit % 32));
  }
};

/// Level k + 1 from level k: sums of four samples (q = 2) while the bits grow,
/// truncated averages (q = 0) once they stay at 8.
void reduce_mask_level(MaskWords& mw, uint32_t P, uint32_t w, uint32_t h, uint32_t k) {
  const MaskLevel src = mask_level(P, w, h, k), dst = mask_level(P, w, h, k + 1);
  // A fully covered sample grows from level to level until q drops to 0: 1, 4, 16, 64, 64 for P =
  // 1, and 15, 60, 240, 240 for P = 4. With P = 8 each level is an average. Stored values
  // therefore have a different full scale per level.
  const uint32_t q = k + (P - 1) / 2 < 3 ? 2 : 0;
  // With one side down to 1, samples pair up along the other. Halving instead of quartering keeps
  // the scale of the four-sample case: two full 1-bit samples give (4 + 4) >> 1 = 4.
  if (src.width == 1 || src.height == 1) {
    const uint32_t count = std::max(dst.width, dst.height);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t a = mw.get(src.bit_offset + uint64_t(2 * i) * src.bits, src.bits);
      const uint32_t b = mw.get(src.bit_offset + uint64_t(2 * i + 1) * src.bits, src.bits);
      mw.set(dst.bit_offset + uint64_t(i) * dst.bits, dst.bits, ((a << q) + (b << q)) >> 1);
    }
    return;
  }
  auto at = [&](uint32_t x, uint32_t y) {
    return mw.get(src.bit_offset + (uint64_t(y) * src.width + x) * src.bits, src.bits);
  };
  // Halved sides round down, so the reads stay inside the source; a width of 5 gives 2 samples,
  // taken from columns 0 to 3.
  for (uint32_t y = 0; y < dst.height; ++y)
    for (uint32_t x = 0; x < dst.width; ++x) {
      const uint32_t sum = (at(2 * x, 2 * y) << q) + (at(2 * x + 1, 2 * y) << q) + (at(2 * x, 2 * y + 1) << q) +
                           (at(2 * x + 1, 2 * y + 1) << q);
      mw.set(dst.bit_offset + (uint64_t(y) * dst.width + x) * dst.bits, dst.bits, sum >> 2);
    }
}

}  // namespace

uint32_t mask_level_bits(uint32_t P, uint32_t k) {
  // One-bit masks go 1, 4, 8, 8 because a sum of four samples can be 4, which 2 bits cannot hold.
  // Two-bit masks go 2, 4, 8 and four-bit masks 4, 8, 8.
  const uint64_t shift = P == 1 ? 2 * uint64_t(k) : k;
  const uint64_t b = shift >= 32 ? 0 : (uint64_t(P) << shift) & 0xFFFFFFFFu;
  return b == 1 || b == 2 || b == 4 ? uint32_t(b) : 8;
}

MaskLevel mask_level(uint32_t P, uint32_t mw, uint32_t mh, uint32_t level) {
  uint64_t bit = 0;
  for (uint32_t i = 0; i < level; ++i) {
    const uint64_t bits = uint64_t(mask_level_bits(P, i)) * level_side(mw, i) * level_side(mh, i);
    // Only whole levels are padded to a byte, not rows. A 5 × 3 mask at P = 1 has 15 bits, so
    // level 1 starts at bit 16; its 2 × 1 samples of 4 bits put level 2 at bit 24.
    bit += (bits + 7) / 8 * 8;
  }
  return MaskLevel{bit, level_side(mw, level), level_side(mh, level), mask_level_bits(P, level)};
}

// Coordinates are in samples of the given level within this tile's region, and the result is the
// raw stored value, on that level's own scale.
uint32_t read_mask_sample(const MaskBuffer& mask, uint32_t level, uint32_t x, uint32_t y) {
  const MaskLevel l = mask_level(mask.bits_per_pixel, mask.width, mask.height, level);
  KD_ASSERT(mask.words && level < mask.level_count && x < l.width && y < l.height,
            "mask sample ({}, {}) of level {} outside the mask", x, y, level);
  const uint64_t bit = l.bit_offset + (uint64_t(y) * l.width + x) * l.bits;
  KD_ASSERT(bit / 32 < mask.words->size(), "mask read at bit {} past {} words", bit, mask.words->size());
  return ((*mask.words)[bit / 32] >> (bit % 32)) & ((1u << l.bits) - 1);
}

uint64_t mask_word_count(uint32_t P, uint32_t mw, uint32_t mh, uint32_t levels) {
  // The offset of the level after the last one is the size of the whole chain.
  return (mask_level(P, mw, mh, levels).bit_offset + 31) / 32;
}

uint32_t max_mask_side(uint32_t byte_limit, uint32_t P) {
  KD_ASSERT(byte_limit >= 32, "a mask byte limit of {} holds no header", byte_limit);
  const uint64_t d = (8 * uint64_t(byte_limit) - 256) * 3;
  uint64_t c = 0;
  // The divisors are three times the bits a whole mip chain spends per level 0 sample. For P = 1
  // that is 1 + 4/4 + 8/16 + 8/64 and so on, or 8/3; the others come to 11/3, 20/3 and 32/3. A
  // limit of 16777216 bytes at P = 8 gives a side of 3547.
  switch (P) {
    case 1: c = (d - 48) / 8; break;
    case 2: c = (d - 48) / 11; break;
    case 4: c = (d - 24) / 20; break;
    default: c = d / 32; break;
  }
  return uint32_t(isqrt(c));
}

namespace {

/// One tile along an axis of `pixels` picture pixels over `samples` mask
/// samples: its size from pixel `p0`, and the mask samples its pixels touch.
struct TileSpan {
  uint32_t size;
  uint32_t mask_start;
  uint32_t mask_size;
};

TileSpan tile_span(uint32_t p0, uint32_t pixels, uint32_t samples, uint32_t sample_bound, uint32_t max_size) {
  // Take 10 pixels over 4 samples with a bound of 3. From pixel 0 the end is 3 × 10 / 4 = 7, so
  // the tile has 7 pixels and samples 0 to 2. From pixel 7 it starts at sample 2 again and has 3
  // pixels and 2 samples.
  const uint32_t m0 = uint32_t(uint64_t(samples) * p0 / pixels);
  const uint64_t end = uint64_t(std::min(saturating_add(m0, sample_bound), samples)) * pixels / samples;
  // At least one pixel is taken even when the bound covers less than that, so the callers' loops
  // advance.
  uint32_t size = end > p0 ? uint32_t(end - p0) : 1;
  size = std::min({size, pixels - p0, max_size});
  // Every sample the tile's pixels touch, the one a tile edge cuts included,
  // so no pixel of the tile looks up a sample outside its region.
  const uint64_t touched = ceil_div(uint64_t(samples) * (p0 + size), pixels) - m0;
  return {size, m0, std::max<uint32_t>(uint32_t(std::min<uint64_t>(sample_bound, touched)), 1)};
}

}  // namespace

CachedImage build_masked_tiles(std::span<const uint8_t> samples, uint32_t W, uint32_t H, uint32_t n,
                               std::span<const uint8_t> mask, uint32_t full_w, uint32_t full_h, uint32_t P,
                               uint32_t max_w, uint32_t max_h, uint32_t byte_limit) {
  KD_ASSERT(P == 1 || P == 2 || P == 4 || P == 8, "{} bits per mask sample", P);
  KD_ASSERT(max_w > 0 && max_h > 0, "a maximum tile size of {} × {}", max_w, max_h);
  KD_ASSERT(full_w > 0 && full_h > 0 && uint64_t(full_w) * full_h <= mask.size(),
            "a {} × {} mask in {} samples", full_w, full_h, mask.size());
  CachedImage out;
  out.width = W;
  out.height = H;
  const uint32_t s = max_mask_side(byte_limit, P);
  const uint32_t U = mask_tile_width_bound(s);
  // 255 / divisor is the largest P-bit value, so 255 maps to full coverage; at P = 2 a sample of
  // 200 becomes 2.
  const uint32_t divisor = P == 1 ? 255 : P == 2 ? 85 : P == 4 ? 17 : 1;
  for (uint32_t x0 = 0; x0 < W;) {
    const auto [w, mx0, mtw] = tile_span(x0, W, full_w, U, max_w);
    // The height bound depends on this column's mask width, so a narrow last column may get taller
    // tiles.
    const uint32_t V = mask_tile_height_bound(s, mtw);
    for (uint32_t y0 = 0; y0 < H;) {
      const auto [h, my0, mth] = tile_span(y0, H, full_h, V, max_h);
      ImageBuffer picture = extract_image_tile(x0, y0, w, h, samples, W, n);
      if (!picture.fully_transparent) {
        const uint32_t levels = mip_level_count(mtw, mth);
        auto words = std::make_shared<std::vector<uint32_t>>(size_t(mask_word_count(P, mtw, mth, levels)), 0u);
        MaskWords mwords{*words};
        bool all_zero = true, all_full = true;
        uint64_t bit = 0;
        KD_ASSERT(uint64_t(full_w) * (my0 + mth - 1) + mx0 + mtw <= mask.size(),
                  "mask region ({}, {}, {}, {}) past the {} mask samples", mx0, my0, mtw, mth, mask.size());
        for (uint32_t r = 0; r < mth; ++r) {
          const uint8_t* row = mask.data() + uint64_t(full_w) * (my0 + r) + mx0;
          for (uint32_t c = 0; c < mtw; ++c, bit += P) {
            const uint8_t v = row[c];
            // Both flags look at the 8-bit samples, not the packed ones, so a lone 254 keeps the
            // tile from counting as full.
            all_zero &= v == 0;
            all_full &= v == 255;
            mwords.set(bit, P, v / divisor);
          }
        }
        // A tile whose mask is all zero is dropped, and one that is all 255 is kept without a
        // mask, leaving its translucency to the picture.
        if (!all_zero) {
          ImageTile& t = out.tiles.emplace_back();
          t.x = x0;
          t.y = y0;
          t.image_width = W;
          t.image_height = H;
          if (all_full) {
            out.translucent |= picture.translucent;
          } else {
            // Levels must be built in ascending order, as each reads the one before.
            for (uint32_t k = 0; k + 1 < levels; ++k) reduce_mask_level(mwords, P, mtw, mth, k);
            // The count has to be read before words is moved away on the next line.
            t.mask.word_count = words->size();
            t.mask.words = std::move(words);
            t.mask.level_count = levels;
            t.mask.width = mtw;
            t.mask.height = mth;
            t.mask.bits_per_pixel = P;
            t.mask.x = mx0;
            t.mask.y = my0;
            t.mask.full_width = full_w;
            t.mask.full_height = full_h;
            out.translucent = true;
          }
          t.picture = std::move(picture);
        }
      }
      y0 += h;
    }
    x0 += w;
  }
  return out;
}

CachedImage build_stencil_tiles(std::span<const uint8_t> stencil, uint32_t W, uint32_t H, uint32_t P,
                                uint32_t byte_limit) {
  // An empty stencil draws nothing (and would divide by zero below).
  if (W == 0 || H == 0) return {};
  const uint32_t s = max_mask_side(byte_limit, P);
  const uint32_t tw = std::min(mask_tile_width_bound(s), W);
  const uint32_t th = tw ? std::min(mask_tile_height_bound(s, tw), H) : 0;
  KD_ASSERT(tw > 0 && th > 0, "attempt to divide by zero");
  // Rounding up keeps a cell within the bounds: a width of 1000 with tw = 300 gives 4 cells of 250
  // samples.
  const uint32_t across = (W - 1) / tw + 1, down = (H - 1) / th + 1;
  boost::container::small_vector<uint8_t, 48> white(size_t(across) * down * 3, uint8_t(255));
  // A maximum tile size of 1 × 1 makes each white pixel a tile of its own, with the shape coming
  // from the mask. The result's width and height therefore count cells, not stencil samples.
  return build_masked_tiles({white.data(), white.size()}, across, down, 3, stencil, W, H, P, 1, 1, byte_limit);
}

}  // namespace kd_core::plugins::document
