/*
 * Packs the glyph and image pictures that a run of geometries uses into atlases and appends the
 * geometries to a mesh, one page per atlas. The run is sorted so that uses of one picture are
 * neighbours, then walked once: each new picture asks the packer for a cell, and a refusal closes
 * the atlas and opens the next. Closing an atlas copies the pictures, points texture coordinates
 * at them, writes mask records for images and pushes the geometries in draw order. The picture map
 * is consumed on the way, since a closed atlas erases the entries it copied.
 */
#include "plugins/document/assets/atlases.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "kd/assert.hpp"
#include "plugins/document/assets/atlas_packer.hpp"
#include "plugins/document/common/image_cache.hpp"

namespace kd_core::plugins::document {
namespace {

using kd_tess::ImageVertex;
template <class K>
using Placements = std::unordered_map<K, PicturePlacement, PairHash>;

// Subtraction that stops at 0 instead of wrapping, for gaps that rounding may turn negative.
uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// The overloads let the sorting and packing templates treat glyphs and image tiles alike.
GlyphKey key_of(const GlyphMesh& g) { return {g.font, g.glyph}; }
ImageKey key_of(const ImageGeometry& g) { return {g.image, g.tile}; }

/// Where a picture goes in the packing order: larger cells first, then
/// squarer ones, then by key; a picture that is absent goes last.
template <class Key>
struct PackingRank {
  uint32_t area = 0, squareness = 0;
  Key key{};
  bool operator<(const PackingRank& o) const {
    if (area != o.area) return area > o.area;
    // The difference of the sides, so a smaller value is the squarer cell: 20 x 20 gives 0 and
    // goes before 40 x 10, which has the same area but gives 30.
    if (squareness != o.squareness) return squareness < o.squareness;
    return key < o.key;
  }
};

template <class Key>
PackingRank<Key> packing_rank(const Key& key, uint32_t w, uint32_t h, bool present) {
  // Area 0 puts an absent picture behind each one whose cell has an area; the key still orders
  // absent pictures among themselves.
  if (!present) return {0, 0, key};
  return {w * h, w > h ? w - h : h - w, key};
}

// The picture must still be in the map, so ranking has to happen before an atlas is finished and
// erases its entries.
PackingRank<GlyphKey> glyph_rank(const GlyphImages& images, const GlyphMesh& g) {
  auto it = images.find(key_of(g));
  KD_ASSERT(it != images.end(), "The `glyph_images` should already contain all glyph images");
  return packing_rank(key_of(g), it->second.cell_width, it->second.cell_height, it->second.pixels != nullptr);
}

PackingRank<ImageKey> image_rank(const PackedImages& images, const ImageGeometry& g) {
  auto it = images.find(key_of(g));
  KD_ASSERT(it != images.end(), "The `images` should already contain all images");
  return packing_rank(key_of(g), it->second.cell_width, it->second.cell_height, it->second.tile.has_value());
}

/// Sorts a run into packing order. A page draws a few hundred pictures
/// thousands of times: each picture is ranked once and the pictures sorted,
/// and the geometries go under their picture in the order they came.
template <class G, class RankOf>
void sort_into_packing_order(std::span<G*> run, RankOf&& rank_of) {
  using Rank = decltype(rank_of(*run[0]));
  std::unordered_map<decltype(key_of(*run[0])), uint32_t, PairHash> slot_of;
  std::vector<std::pair<Rank, uint32_t>> pictures;  // rank, slot
  std::vector<uint32_t> slot(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    // A new picture takes the next free slot, which is also its index in `pictures` until the sort
    // below moves it. The slot is therefore stored beside the rank.
    auto [at, fresh] = slot_of.try_emplace(key_of(*run[i]), uint32_t(pictures.size()));
    if (fresh) pictures.emplace_back(rank_of(*run[i]), at->second);
    slot[i] = at->second;
  }
  // An unstable sort is enough: every picture occurs once, and the key in its rank settles ties of
  // area and squareness.
  std::sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Each picture's first place in the sorted run.
  std::vector<uint32_t> next(pictures.size(), 0);
  // First `next` counts the uses of each slot, then the loop below swaps each count for the place
  // where that picture's uses begin. With 2 uses of slot 0, 3 of slot 1 and slot 1 ranked first,
  // slot 1 starts at 0 and slot 0 at 3.
  for (uint32_t s : slot) ++next[s];
  uint32_t place = 0;
  for (const auto& [rank, s] : pictures) place += std::exchange(next[s], place);
  std::vector<G*> sorted(run.size());
  // Walking the run in its old order and advancing the picture's place each time keeps the uses of
  // one picture in the order they came.
  for (size_t i = 0; i < run.size(); ++i) sorted[next[slot[i]]++] = run[i];
  std::copy(sorted.begin(), sorted.end(), run.begin());
}

/// Points the geometry's (u, v), which run 0..1 over its picture, into the atlas.
void rewrite_uv(std::span<ImageVertex> vertices, const PicturePlacement& p, uint32_t W, uint32_t H) {
  // A picture 64 wide at x = 32 in an atlas 256 wide gets scale 0.25 and offset 0.125, so u from 0
  // to 1 becomes 0.125 to 0.375. The coordinates are overwritten, so this may run only once per
  // geometry.
  const float ox = float(p.x) / float(W), oy = float(p.y) / float(H);
  const float sx = float(p.w) / float(W), sy = float(p.h) / float(H);
  for (ImageVertex& v : vertices) {
    // For a turned picture the atlas x axis follows the picture's v, matching the transposed copy.
    // Both values are read before either is written.
    const float s = p.rotated ? v.v : v.u, t = p.rotated ? v.u : v.v;
    v.u = s * sx + ox;
    v.v = t * sy + oy;
  }
}

/// Sorts the run into draw order and pushes it, one segment per layer run.
/// Ascending (layer, depth), stable: with the opaque pass's greater-or-equal
/// depth test the later of two equal depths wins, so equal keys keep paint order.
template <class G>
void push_in_draw_order(std::span<G*> run, MeshBuilder<ImageVertex>& builder, std::vector<MeshSegment>& segments) {
  // Reorders the caller's span itself, so the packing order is gone afterwards.
  std::stable_sort(run.begin(), run.end(), [](const G* a, const G* b) {
    return a->layer != b->layer ? a->layer < b->layer : a->depth < b->depth;
  });
  push_items_with_segments(builder, run, segments);
}

/// Copies an RGBA picture of pw × ph into a level of width aw at (x, y);
/// transposed when `rotated` (picture (col k, row j) to (x + j, y + k)).
void copy_picture(uint8_t* level, uint32_t aw, uint32_t ah, const uint8_t* src, uint32_t pw, uint32_t ph, uint32_t x,
                  uint32_t y, bool rotated) {
  const uint32_t out_w = rotated ? ph : pw, out_h = rotated ? pw : ph;
  KD_ASSERT(uint64_t(x) + out_w <= aw && uint64_t(y) + out_h <= ah, "A picture copy of {}x{} at ({}, {}) reaches past its {}x{} atlas", out_w, out_h, x, y, aw, ah);
  if (!rotated) {
    // A picture as wide as the level must sit at x = 0 by the assertion above, so its rows are
    // contiguous in both buffers and one copy does.
    if (pw == aw) {
      std::memcpy(level + size_t(y) * aw * 4, src, size_t(pw) * ph * 4);
      return;
    }
    for (uint32_t j = 0; j < ph; ++j)
      std::memcpy(level + (size_t(y + j) * aw + x) * 4, src + size_t(j) * pw * 4, size_t(pw) * 4);
    return;
  }
  // A source row becomes a destination column, so neighbouring texels end up a whole row apart and
  // are copied one at a time.
  for (uint32_t j = 0; j < ph; ++j)
    for (uint32_t k = 0; k < pw; ++k)
      std::memcpy(level + (size_t(y + k) * aw + x + j) * 4, src + (size_t(j) * pw + k) * 4, 4);
}

/// Extends rectangle (x, y, w, h) of a level outward by copies of its border
/// texels, corners included.
void extend_edges(uint8_t* level, uint32_t aw, uint32_t ah, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                  uint32_t left, uint32_t top, uint32_t right, uint32_t bottom) {
  // The margins are cut at the level's borders. The rectangle itself must lie inside the level and
  // be at least 1 x 1, because its outermost texels are the source of the copies.
  left = std::min(left, x);
  top = std::min(top, y);
  right = std::min(right, sub0(aw, x + w));
  bottom = std::min(bottom, sub0(ah, y + h));
  auto px = [&](uint32_t c, uint32_t r) { return level + (size_t(r) * aw + c) * 4; };
  // The sides are filled first; the rows copied above and below then include the side margins,
  // which is what fills the corners.
  for (uint32_t r = y; r < y + h; ++r) {
    for (uint32_t c = x - left; c < x; ++c) std::memcpy(px(c, r), px(x, r), 4);
    for (uint32_t c = x + w; c < x + w + right; ++c) std::memcpy(px(c, r), px(x + w - 1, r), 4);
  }
  const size_t row_bytes = size_t(left + w + right) * 4;
  for (uint32_t r = y - top; r < y; ++r) std::memcpy(px(x - left, r), px(x - left, y), row_bytes);
  for (uint32_t r = y + h; r < y + h + bottom; ++r) std::memcpy(px(x - left, r), px(x - left, y + h - 1), row_bytes);
}

}  // namespace

// Levels 3, 4, 5 and 6 give 1, 2, 4 and 8 texels, and 7 or more give 16. This is the total for
// both sides of an axis, which the packing step splits in two.
uint32_t image_cell_pad(uint32_t mips) { return mips <= 2 ? 0 : 1u << (std::min(mips, 7u) - 3); }

PackedGlyph packed_glyph(const GlyphCache& cache, uint64_t font, uint32_t glyph, uint32_t max_w, uint32_t max_h) {
  PackedGlyph p;
  if (auto entry = cache.get(font, glyph); entry && (*entry)->image && (*entry)->image->pixels) {
    // When the cache gives no picture, the result keeps null pixels and a 0 x 0 cell, which the
    // ranking reads as absent.
    const GlyphImage& img = *(*entry)->image;
    // A picture larger than a texture has no atlas to go to.
    if (img.width > max_w || img.height > max_h) return p;
    p.pixels = img.pixels;
    p.width = img.width;
    p.height = img.height;
    // A picture that already fills the limit gets no gap: with a limit of 256, a width of 256
    // keeps a cell of 256, while 100 gets 101.
    p.cell_width = std::min(max_w, img.width + 1);
    p.cell_height = std::min(max_h, img.height + 1);
  }
  return p;
}

PackedImage packed_image(const ImageCache& cache, uint64_t image, uint64_t tile, uint32_t max_w, uint32_t max_h) {
  PackedImage p;
  p.tile = cache.tile(image, tile);
  // A tile without pixels or beyond the limits counts as absent, so later steps may read the
  // picture of a present tile without checking again.
  if (p.tile && (!p.tile->picture.pixels || p.tile->picture.width > max_w || p.tile->picture.height > max_h))
    p.tile.reset();
  if (p.tile) {
    // A tile 100 wide with 5 levels gets a cell 104 wide, as long as the limit allows it.
    const uint32_t pad = image_cell_pad(p.tile->picture.level_count);
    p.cell_width = std::min(max_w, p.tile->picture.width + pad);
    p.cell_height = std::min(max_h, p.tile->picture.height + pad);
  }
  return p;
}

// Looks up and ranks both glyphs on every call. Two uses of the same glyph compare as equal, with
// neither before the other.
bool glyph_packing_order(const GlyphImages& images, const GlyphMesh& a, const GlyphMesh& b) {
  return glyph_rank(images, a) < glyph_rank(images, b);
}

bool image_packing_order(const PackedImages& images, const ImageGeometry& a, const ImageGeometry& b) {
  return image_rank(images, a) < image_rank(images, b);
}

// Expects the run in packing order and a placement for each of its glyphs. It rewrites the
// vertices, removes the copied glyphs from `images` and leaves the run in draw order.
void finish_glyph_atlas(uint32_t w, uint32_t h, const Placements<GlyphKey>& placements, GlyphImages& images,
                        std::span<GlyphMesh*> run, MeshBuilder<ImageVertex>& builder,
                        std::vector<MeshSegment>& segments, std::vector<GlyphAtlasPage>& pages, bool texels) {
  KD_ASSERT(!run.empty() && w > 0 && h > 0, "A glyph atlas needs glyphs and a size");
  auto recipe = std::make_shared<GlyphAtlasRecipe>();
  recipe->width = w;
  recipe->height = h;
  // The run is in packing order, so the uses of one glyph are neighbours:
  // its placement is looked up and its picture copied at the first of them.
  const PicturePlacement* placed = nullptr;
  GlyphKey placed_key{};
  for (GlyphMesh* g : run) {
    const GlyphKey key = key_of(*g);
    // `placed` points into the placement map, which does not change here, so the pointer holds for
    // the whole loop.
    if (!placed || key != placed_key) {
      auto p = placements.find(key);
      KD_ASSERT(p != placements.end(), "A packed glyph has no placement");
      placed = &p->second;
      placed_key = key;
      if (auto it = images.find(key); it != images.end()) {
        KD_ASSERT(it->second.pixels != nullptr,
                  "While packing glyph images, only geometries with a valid image should be rendered into the glyph atlas");
        const PackedGlyph& pg = it->second;
        KD_ASSERT(pg.pixels->size() >= size_t(pg.width) * pg.height * 4, "A glyph image is shorter than its size");
        recipe->glyphs.push_back(
            {pg.pixels, std::max(1u, pg.width), std::max(1u, pg.height), placed->x, placed->y, placed->rotated});
        // The recipe entry above has its own handle to the pixels by now. `pg` refers into the
        // erased entry and must not be used after this.
        images.erase(it);
      }
    }
    rewrite_uv({g->vertices.data(), g->vertices.size()}, *placed, w, h);
  }
  GlyphAtlasPage page;
  // The index and segment counts are read before and after the push, so the page covers exactly
  // what this atlas adds. The push must come after the loop above, which needs the packing order
  // and rewrites the coordinates.
  page.index_start = uint32_t(builder.index_count());
  page.segment_range[0] = uint32_t(segments.size());
  push_in_draw_order(run, builder, segments);
  page.segment_range[1] = uint32_t(segments.size());
  // The recipe is read here and moved into the page on the next line, so the two cannot trade
  // places.
  page.image = telvo_render::image::glyph_atlas_image(w, h, texels ? assemble_glyph_atlas(*recipe) : std::vector<uint8_t>{});
  page.recipe = std::move(recipe);
  pages.push_back(std::move(page));
}

std::vector<uint8_t> assemble_glyph_atlas(const GlyphAtlasRecipe& recipe) {
  const uint32_t w = recipe.width, h = recipe.height;
  // Starts from zeroed texels, so the gaps between glyphs stay zero; unlike image tiles, glyphs
  // get no extended edges.
  std::vector<uint8_t> texels(size_t(w) * h * 4, 0);
  for (const GlyphPlacement& g : recipe.glyphs)
    copy_picture(texels.data(), w, h, g.pixels->data(), g.width, g.height, g.x, g.y, g.rotated);
  return texels;
}

MaskRecordHeader mask_record_header(const ImageTile& tile, uint32_t x, uint32_t y, bool rotated, uint32_t W,
                                    uint32_t H) {
  const MaskBuffer& m = tile.mask;
  MaskRecordHeader r;
  r.mips = m.level_count;
  r.width = m.width;
  r.height = m.height;
  // The low 8 bits hold the bits per pixel and bit 8 the turn: 8 bits per pixel gives 8 upright
  // and 264 turned.
  r.packed_bpp_transpose = (m.bits_per_pixel & 0xFF) | (rotated ? 1u << 8 : 0u);
  // Atlas texel → picture texel → full-mask sample → this tile's share of the
  // mask. The mask's share is sized to every sample the tile touches, so it
  // need not line up with the tile: each axis keeps its own ratio and origin.
  auto axis = [](double atlas_side, double placed, double tile_pos, double full, double image_side, double mask_pos,
                 double mask_side, float& scale, float& offset) {
    // With an atlas side of 1024, a tile from 256 of an image of 1024 placed at 100, a full mask
    // of 512 and a share of 128 samples from 128, the ratio is 0.5, the scale 4 and the offset
    // (156 * 0.5 - 128) / 128 = -0.390625. Atlas texel 100 then maps to 100 / 1024 * 4 - 0.390625
    // = 0, the start of the share. An empty image or mask side gives zeros instead of a division
    // by zero.
    const double ratio = image_side > 0 ? full / image_side : 0;
    scale = mask_side > 0 ? float(atlas_side * ratio / mask_side) : 0.0f;
    offset = mask_side > 0 ? float(((tile_pos - placed) * ratio - mask_pos) / mask_side) : 0.0f;
  };
  if (!rotated) {
    axis(W, x, tile.x, m.full_width, tile.image_width, m.x, m.width, r.u_scale, r.u_offset);
    axis(H, y, tile.y, m.full_height, tile.image_height, m.y, m.height, r.v_scale, r.v_offset);
  } else {
    // In a turned tile the atlas x axis runs along the tile's y, so u takes the vertical measures
    // and v the horizontal ones.
    axis(W, x, tile.y, m.full_height, tile.image_height, m.y, m.height, r.u_scale, r.u_offset);
    axis(H, y, tile.x, m.full_width, tile.image_width, m.x, m.width, r.v_scale, r.v_offset);
  }
  return r;
}

void write_mask_record(std::vector<uint32_t>& buffer, uint32_t offset, const ImageTile& tile, uint32_t x, uint32_t y,
                       bool rotated, uint32_t W, uint32_t H) {
  if (tile.mask.bits_per_pixel == 0) return;
  const uint64_t words = mask_record_words(tile);
  // Checks both ends of the copy: room for header and texels in the buffer, and enough words in
  // the source.
  KD_ASSERT(uint64_t(offset) + words <= buffer.size() && tile.mask.words &&
                tile.mask.words->size() >= tile.mask.word_count,
            "A mask record reaches past its buffer");
  const MaskRecordHeader r = mask_record_header(tile, x, y, rotated, W, H);
  uint32_t* out = buffer.data() + offset;
  out[0] = r.mips;
  out[1] = r.width;
  out[2] = r.height;
  out[3] = r.packed_bpp_transpose;
  // The floats are stored by their bit patterns, since the buffer holds 32-bit integers.
  std::memcpy(out + 4, &r.u_scale, 4);
  std::memcpy(out + 5, &r.v_scale, 4);
  std::memcpy(out + 6, &r.u_offset, 4);
  std::memcpy(out + 7, &r.v_offset, 4);
  // The texels start after the 8 header words, which is the 8 that `mask_record_words` adds.
  std::copy_n(tile.mask.words->begin(), tile.mask.word_count, out + 8);
}

void finish_image_atlas(uint32_t W, uint32_t H, uint64_t mask_words, const Placements<ImageKey>& placements,
                        PackedImages& images, std::span<ImageGeometry*> run, MeshBuilder<ImageVertex>& builder,
                        std::vector<MeshSegment>& segments, std::vector<ImageAtlasPage>& pages) {
  KD_ASSERT(!run.empty() && W > 0 && H > 0, "An image atlas needs images and a size");
  // Holds at least one word, so the storage buffer is not empty when no tile has a mask.
  std::vector<uint32_t> mask(std::max<uint64_t>(1, mask_words), 0);
  // The full chain down to 1 x 1: a longer side of 1024 gives 11 levels, and 300 gives 9.
  const uint32_t L = uint32_t(std::bit_width(std::max(W, H)));
  std::vector<uint8_t> texels(telvo_render::image::mip_chain_bytes(W, H, L), 0);
  for (ImageGeometry* g : run) {
    auto pit = placements.find(key_of(*g));
    KD_ASSERT(pit != placements.end(), "A packed image has no placement");
    const PicturePlacement& p = pit->second;
    // Only the first use of a tile finds its entry and copies the picture. Later uses skip to the
    // coordinates, which each geometry needs.
    if (auto it = images.find(key_of(*g)); it != images.end()) {
      KD_ASSERT(it->second.tile.has_value(),
                "While packing images, only geometries with a valid image should be rendered into the image atlas");
      const ImageTile& tile = *it->second.tile;
      const ImageBuffer& pic = tile.picture;
      // A tile fills only the levels it has; the atlas levels beyond them stay zero in its area.
      for (uint32_t i = 0; i < pic.level_count && i < L; ++i) {
        const uint32_t Pw = std::max(W >> i, 1u), Ph = std::max(H >> i, 1u);
        // Positions are scaled by the real level size and rounded down, in 64 bits so that the
        // product cannot overflow. The clamp keeps the start inside the level, so at least one
        // texel can be written.
        const uint32_t xi = std::min(Pw - 1, uint32_t(uint64_t(p.x) * Pw / W));
        const uint32_t yi = std::min(Ph - 1, uint32_t(uint64_t(p.y) * Ph / H));
        const uint32_t wi = std::min(Pw, std::max(p.w >> i, 1u));
        const uint32_t hi = std::min(Ph, std::max(p.h >> i, 1u));
        // The gap in this level is the distance between the scaled cell edge and the scaled
        // picture edge. In an atlas 256 wide, a picture at x = 8 with a left gap of 4 starts at 2
        // in level 2 and its cell at 1, which leaves 1.
        const uint32_t left = sub0(xi, uint32_t(uint64_t(p.x - p.gap_left) * Pw / W));
        const uint32_t top = sub0(yi, uint32_t(uint64_t(p.y - p.gap_top) * Ph / H));
        // The scaled cell end less the picture's width and start. With width 100 and a right gap
        // of 4 in that example, it is 28 - 25 - 2 = 1; rounding can push it below zero, hence
        // `sub0`.
        const uint32_t right = sub0(sub0(uint32_t(uint64_t(p.x + p.w + p.gap_right) * Pw / W), wi), xi);
        const uint32_t bottom = sub0(sub0(uint32_t(uint64_t(p.y + p.h + p.gap_bottom) * Ph / H), hi), yi);
        // The size of the source level before any turn, as the pixels are stored.
        const uint32_t sw = std::max(pic.width >> i, 1u), sh = std::max(pic.height >> i, 1u);
        const uint64_t src = image_level_offset(i, pic.width, pic.height);
        KD_ASSERT(src + uint64_t(sw) * sh * 4 <= pic.pixels->size(), "A tile level reaches past its picture");
        uint8_t* level = texels.data() + image_level_offset(i, W, H);
        // A level the atlas level cannot hold whole (odd sizes halve apart) is cut.
        const uint32_t cw = p.rotated ? std::min(sh, Pw - xi) : std::min(sw, Pw - xi);
        const uint32_t chh = p.rotated ? std::min(sw, Ph - yi) : std::min(sh, Ph - yi);
        // Nothing is cut, so the plain copy applies; its assertion would fail for a level that
        // reaches past the atlas.
        if (cw == (p.rotated ? sh : sw) && chh == (p.rotated ? sw : sh)) {
          copy_picture(level, Pw, Ph, pic.pixels->data() + src, sw, sh, xi, yi, p.rotated);
        } else {
          for (uint32_t r = 0; r < chh; ++r)
            for (uint32_t c = 0; c < cw; ++c) {
              // Goes from the destination back to the source, so that a cut drops the right and
              // bottom of the placed rectangle, whether turned or not.
              const uint32_t sx = p.rotated ? r : c, sy = p.rotated ? c : r;
              std::memcpy(level + (size_t(yi + r) * Pw + xi + c) * 4,
                          pic.pixels->data() + src + (size_t(sy) * sw + sx) * 4, 4);
            }
        }
        // The rectangle is limited to the texels actually written; otherwise the margin would
        // repeat texels that were never filled.
        extend_edges(level, Pw, Ph, xi, yi, std::min(wi, cw), std::min(hi, chh), left, top, right, bottom);
      }
      if (p.mask_offset != ~0u) write_mask_record(mask, p.mask_offset, tile, p.x, p.y, p.rotated, W, H);
      // `tile` and `pic` refer into this entry, so it goes only after the levels and the mask
      // record are written.
      images.erase(it);
    }
    rewrite_uv(g->vertices, p, W, H);
    // Each vertex carries the word offset of its tile's mask record, or ~0u for a tile without
    // mask.
    for (ImageVertex& v : g->vertices) v.mask = p.mask_offset;
  }
  ImageAtlasPage page;
  page.index_start = uint32_t(builder.index_count());
  page.segment_range[0] = uint32_t(segments.size());
  push_in_draw_order(run, builder, segments);
  page.segment_range[1] = uint32_t(segments.size());
  page.mask_buffer = TelvoStorageBuffer(std::move(mask));
  page.image = telvo_render::image::image_atlas_image(W, H, std::move(texels));
  pages.push_back(std::move(page));
}

namespace {

/// The atlas protocol over a run in packing order: every distinct picture
/// gets a cell; a full atlas (or `closes`) is finished and the next begins
/// with the picture that did not fit.
template <class G, class Key, class Images, class Start, class Place, class Finish>
void pack_run(std::span<G*> run, Images& images, uint32_t max_w, uint32_t max_h, Start&& start, Place&& place,
              Finish&& finish) {
  // The first picture opens an atlas without being asked whether it fits, so the run must not be
  // empty.
  if (run.empty()) return;
  Placements<Key> placements;
  // Throws when the picture is missing. A finished atlas erases its entries, but the sorted run
  // keeps all uses of a picture in one atlas, so none is asked for again.
  auto cell = [&](G* g) -> const auto& { return images.at(key_of(*g)); };
  auto begin_atlas = [&](G* g) {
    const auto& c = cell(g);
    placements.clear();
    // The packer starts with the first cell at (0, 0), so `start` makes up that placement itself
    // and does not call `insert`.
    AtlasPacker packer(max_w, max_h, c.cell_width, c.cell_height);
    placements[key_of(*g)] = start(g, c);
    return packer;
  };
  size_t first = 0;
  AtlasPacker packer = begin_atlas(run[0]);
  for (size_t k = 1; k < run.size(); ++k) {
    // Relies on the sorted run: a repeated picture directly follows its first use and shares that
    // placement.
    if (key_of(*run[k]) == key_of(*run[k - 1])) continue;
    const auto& c = cell(run[k]);
    std::optional<PicturePlacement> placed = place(run[k], c, packer);
    if (placed) {
      placements[key_of(*run[k])] = *placed;
      continue;
    }
    // Covers the uses from `first` up to, but without, k. Finishing reorders that part of the run,
    // which the loop does not read again: the next comparison is between k + 1 and k.
    finish(packer.width(), packer.height(), placements, run.subspan(first, k - first));
    first = k;
    packer = begin_atlas(run[k]);
  }
  // The open atlas holds at least one picture here, so the last page is never empty.
  finish(packer.width(), packer.height(), placements, run.subspan(first));
}

}  // namespace

void pack_glyph_atlases(std::span<GlyphMesh*> run, GlyphImages& images, uint32_t max_w, uint32_t max_h,
                        MeshBuilder<ImageVertex>& builder, std::vector<MeshSegment>& segments,
                        std::vector<GlyphAtlasPage>& pages, bool texels) {
  if (run.empty()) return;
  sort_into_packing_order(run, [&](const GlyphMesh& g) { return glyph_rank(images, g); });
  auto start = [](GlyphMesh*, const PackedGlyph& c) {
    // The picture sits at the top left of its cell, and the whole gap lies to the right and below.
    PicturePlacement p;
    p.w = std::min(c.width, c.cell_width);
    p.h = std::min(c.height, c.cell_height);
    p.gap_right = c.cell_width - p.w;
    p.gap_bottom = c.cell_height - p.h;
    return p;
  };
  auto place = [](GlyphMesh*, const PackedGlyph& c, AtlasPacker& packer) -> std::optional<PicturePlacement> {
    auto a = packer.insert(c.cell_width, c.cell_height);
    if (!a) return std::nullopt;
    PicturePlacement p;
    p.x = a->x;
    p.y = a->y;
    p.rotated = a->rotated;
    // The packer returns the cell as placed, so a turned picture swaps its sides too. A 10 x 20
    // glyph has an 11 x 21 cell; turned, that is 21 x 11 with a 20 x 10 picture, and both gaps
    // stay 1.
    p.w = std::min(a->rotated ? c.height : c.width, a->width);
    p.h = std::min(a->rotated ? c.width : c.height, a->height);
    p.gap_right = a->width - p.w;
    p.gap_bottom = a->height - p.h;
    return p;
  };
  auto finish = [&](uint32_t w, uint32_t h, const Placements<GlyphKey>& placements, std::span<GlyphMesh*> atlas) {
    finish_glyph_atlas(w, h, placements, images, atlas, builder, segments, pages, texels);
  };
  pack_run<GlyphMesh, GlyphKey>(run, images, max_w, max_h, start, place, finish);
}

void pack_image_atlases(std::span<ImageGeometry*> run, PackedImages& images, uint32_t max_w, uint32_t max_h,
                        uint64_t mask_word_budget, MeshBuilder<ImageVertex>& builder,
                        std::vector<MeshSegment>& segments, std::vector<ImageAtlasPage>& pages) {
  if (run.empty()) return;
  sort_into_packing_order(run, [&](const ImageGeometry& g) { return image_rank(images, g); });
  // Mask words taken in the open atlas, which is also the offset where the next record goes.
  uint64_t used = 0;
  auto pads = [](PicturePlacement& p, uint32_t cell_w, uint32_t cell_h) {
    // Splits the margin between both sides, with an odd texel going right or below: 1 becomes 0
    // and 1, and 16 becomes 8 and 8.
    const uint32_t sx = cell_w - p.w, sy = cell_h - p.h;
    p.gap_left = sx / 2;
    p.gap_right = (sx + 1) / 2;
    p.gap_top = sy / 2;
    p.gap_bottom = (sy + 1) / 2;
  };
  auto start = [&](ImageGeometry*, const PackedImage& c) {
    PicturePlacement p;
    p.w = std::min(c.tile->picture.width, c.cell_width);
    p.h = std::min(c.tile->picture.height, c.cell_height);
    pads(p, c.cell_width, c.cell_height);
    // Placements name the picture's corner and not the cell's, so the leading gap is added.
    p.x = p.gap_left;
    p.y = p.gap_top;
    const uint64_t need = mask_record_words(*c.tile);
    // The first mask starts at word 0 and is taken even when it alone exceeds the budget;
    // otherwise such a tile would fit no atlas.
    p.mask_offset = need ? 0 : ~0u;
    used = need;
    return p;
  };
  auto place = [&](ImageGeometry*, const PackedImage& c, AtlasPacker& packer) -> std::optional<PicturePlacement> {
    const uint64_t need = mask_record_words(*c.tile);
    // With a budget of 1000 and 900 used, a record of 101 words closes the atlas. The test comes
    // before `insert`, because a refusal after it would leave a cell in the packer and enlarge the
    // finished atlas. Tiles without a mask pass even when the budget is spent.
    if (need && need > (used >= mask_word_budget ? 0 : mask_word_budget - used)) return std::nullopt;
    auto a = packer.insert(c.cell_width, c.cell_height);
    if (!a) return std::nullopt;
    PicturePlacement p;
    p.rotated = a->rotated;
    p.w = std::min(a->rotated ? c.tile->picture.height : c.tile->picture.width, a->width);
    p.h = std::min(a->rotated ? c.tile->picture.width : c.tile->picture.height, a->height);
    pads(p, a->width, a->height);
    p.x = a->x + p.gap_left;
    p.y = a->y + p.gap_top;
    // The record begins where the earlier ones end, so the offset is taken before `used` grows.
    p.mask_offset = need ? uint32_t(used) : ~0u;
    used += need;
    return p;
  };
  auto finish = [&](uint32_t w, uint32_t h, const Placements<ImageKey>& placements, std::span<ImageGeometry*> atlas) {
    finish_image_atlas(w, h, used, placements, images, atlas, builder, segments, pages);
  };
  // `used` belongs to the open atlas: a finish reads it before the next start resets it.
  pack_run<ImageGeometry, ImageKey>(run, images, max_w, max_h, start, place, finish);
}

}  // namespace kd_core::plugins::document
