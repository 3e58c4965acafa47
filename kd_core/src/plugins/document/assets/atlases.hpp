#pragma once
// Glyph and image atlases: the packing order of a run of geometries, the
// atlas protocol around `AtlasPacker`, and the step that fills one atlas,
// points every geometry's texture coordinates into it and appends the
// geometries to a mesh in draw order. The opaque mesh tasks and the
// transparent one share these, over pointers to their geometries.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/common/image_buffer.hpp"
#include "plugins/document/assets/mesh_builder.hpp"
#include "plugins/document/common/page_meshes.hpp"
#include "plugins/document/common/glyph_mesh.hpp"
#include "plugins/document/common/image_geometry.hpp"

namespace kd_core::plugins::document {

class ImageCache;

struct PairHash {
  template <class A, class B>
  size_t operator()(const std::pair<A, B>& p) const {
    uint64_t h = uint64_t(p.first) * 0x9E3779B97F4A7C15ull ^ (uint64_t(p.second) + 0x632BE59BD9B4E019ull);
    return size_t(h ^ (h >> 31));
  }
};

/// A glyph's picture and the cell it takes in an atlas (the picture plus a
/// one-texel gap right and below, within the atlas limits).
struct PackedGlyph {
  GlyphPixels pixels;  // null: no image
  uint32_t width = 0, height = 0;
  uint32_t cell_width = 0, cell_height = 0;
};
using GlyphKey = std::pair<uint64_t, uint32_t>;  // font, glyph id
using GlyphImages = std::unordered_map<GlyphKey, PackedGlyph, PairHash>;

/// One glyph image in an atlas: its picture and where it went.
struct GlyphPlacement {
  GlyphPixels pixels;
  uint32_t width = 0, height = 0;
  uint32_t x = 0, y = 0;
  bool rotated = false;
};
/// A glyph atlas as a list of glyph images to copy into a cleared texture.
struct GlyphAtlasRecipe {
  uint32_t width = 0, height = 0;
  std::vector<GlyphPlacement> glyphs;
};
/// The atlas texels the recipe gives, RGBA8, rows packed.
std::vector<uint8_t> assemble_glyph_atlas(const GlyphAtlasRecipe& recipe);

/// An image tile and its cell (the tile plus a margin that grows with its mip levels).
struct PackedImage {
  std::optional<ImageTile> tile;
  uint32_t cell_width = 0, cell_height = 0;
};
using ImageKey = std::pair<uint64_t, uint64_t>;  // image, tile index
using PackedImages = std::unordered_map<ImageKey, PackedImage, PairHash>;

/// Where a picture went in the current atlas: its level-0 rectangle (turned
/// when `rotated`), the gaps of its cell and, for images, its mask record.
struct PicturePlacement {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint32_t gap_left = 0, gap_top = 0, gap_right = 0, gap_bottom = 0;
  bool rotated = false;
  uint32_t mask_offset = ~0u;
};

/// The cell margin of a tile with `mips` levels.
uint32_t image_cell_pad(uint32_t mips);

/// The glyph's entry for packing, from the cache; no image when the cache has
/// none or when it is larger than an atlas may be.
PackedGlyph packed_glyph(const GlyphCache& cache, uint64_t font, uint32_t glyph, uint32_t max_w, uint32_t max_h);
/// The tile's entry for packing, from the cache; no tile when the cache has
/// none or when it is larger than an atlas may be.
PackedImage packed_image(const ImageCache& cache, uint64_t image, uint64_t tile, uint32_t max_w, uint32_t max_h);

/// True when a is packed before b: larger cell area, then squarer, then key.
bool glyph_packing_order(const GlyphImages& images, const GlyphMesh& a, const GlyphMesh& b);
bool image_packing_order(const PackedImages& images, const ImageGeometry& a, const ImageGeometry& b);

/// Packs the run (in any order; sorted here) into as many atlases as it needs,
/// pushing the geometries into `builder` and appending one page per atlas.
/// Every geometry's picture must be in `images`, with an image.
/// Without `texels` each atlas carries its recipe only, for results packed
/// as they are made.
void pack_glyph_atlases(std::span<GlyphMesh*> run, GlyphImages& images, uint32_t max_w, uint32_t max_h,
                        MeshBuilder<kd_tess::ImageVertex>& builder, std::vector<MeshSegment>& segments,
                        std::vector<GlyphAtlasPage>& pages, bool texels = true);
/// The same for image tiles; an atlas also closes when its mask records
/// would pass `mask_word_budget` words.
void pack_image_atlases(std::span<ImageGeometry*> run, PackedImages& images, uint32_t max_w, uint32_t max_h,
                        uint64_t mask_word_budget, MeshBuilder<kd_tess::ImageVertex>& builder,
                        std::vector<MeshSegment>& segments, std::vector<ImageAtlasPage>& pages);

/// Fills one glyph atlas of w × h from the run (in packing order).
void finish_glyph_atlas(uint32_t w, uint32_t h, const std::unordered_map<GlyphKey, PicturePlacement, PairHash>& placements,
                        GlyphImages& images, std::span<GlyphMesh*> run, MeshBuilder<kd_tess::ImageVertex>& builder,
                        std::vector<MeshSegment>& segments, std::vector<GlyphAtlasPage>& pages, bool texels = true);
/// Fills one image atlas of w × h with `mask_words` words of mask records.
void finish_image_atlas(uint32_t w, uint32_t h, uint64_t mask_words,
                        const std::unordered_map<ImageKey, PicturePlacement, PairHash>& placements,
                        PackedImages& images, std::span<ImageGeometry*> run,
                        MeshBuilder<kd_tess::ImageVertex>& builder, std::vector<MeshSegment>& segments,
                        std::vector<ImageAtlasPage>& pages);

/// The mask record's eight header words; the packed texels follow.
struct MaskRecordHeader {
  uint32_t mips = 0, width = 0, height = 0, packed_bpp_transpose = 0;
  float u_scale = 0, v_scale = 0, u_offset = 0, v_offset = 0;
};
/// The header for a tile placed at (x, y) in an atlas of W × H. The shader
/// maps atlas (u, v) to (u, v) · scale + offset, swapped when transposed:
/// the position in the tile's mask, 0..1 across its width and height.
MaskRecordHeader mask_record_header(const ImageTile& tile, uint32_t x, uint32_t y, bool rotated, uint32_t W,
                                    uint32_t H);
/// Writes the tile's record at `offset` (nothing for a tile without mask).
void write_mask_record(std::vector<uint32_t>& buffer, uint32_t offset, const ImageTile& tile, uint32_t x, uint32_t y,
                       bool rotated, uint32_t W, uint32_t H);
/// Words a tile's mask record takes (0 without mask).
inline uint64_t mask_record_words(const ImageTile& tile) {
  return tile.mask.bits_per_pixel == 0 ? 0 : tile.mask.word_count + 8;
}

}  // namespace kd_core::plugins::document
