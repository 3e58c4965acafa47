#pragma once
// One batch of drawing records to opaque meshes and the ordered display list.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/shapes.hpp"
#include "kd_tess/tessellator/window.hpp"
#include "plugins/document/common/arena.hpp"
#include "plugins/document/common/device_items.hpp"
#include "plugins/document/common/tessellation_shared.hpp"
#include "plugins/document/common/text_index_builder.hpp"

namespace kd_core::plugins::document {

/// Clip shapes and pending content in both tessellators.
struct TessellatorPair {
  kd_tess::SolidTessellator solid;
  kd_tess::LineTessellator line;
  float tolerance = 0.05f;
  bool line_content = false;
  /// Device-space bounds (x0, y0, x1, y1) of all that can be seen: the root
  /// clip, which every paint of the page lies under, with a small margin.
  /// Geometry beyond it is left out or left coarse.
  kd_tess::Window window;
};

/// A copy of both tessellators' shapes and edges, exact size.
TessellatorPair clone_clip_state(const TessellatorPair& pair);

/// The root clip: the page bounds as a clip shape in both tessellators.
TessellatorPair root_clip(std::array<float, 4> page_bounds, float tolerance);

/// The solid and line shape indices a clip call used.
struct ClipShapes {
  uint64_t solid = 0;
  uint64_t line = 0;
};

/// Adds one path as a shape (content, or a clip in both tessellators).
/// Non-finite coordinates drop the path with a warning; a walk failure too.
std::optional<ClipShapes> fill_path(TessellatorPair& pair, const fz_path* path, bool even_odd,
                                    const fz_matrix& m, bool is_clip, std::optional<ClipShapes> shared);

/// Adds a stroke: centre line (content strokes) and outline. A clip stroke's
/// outline becomes one clip shape, added to the line tessellator too, so stroke
/// clips also clip centre lines.
std::optional<ClipShapes> stroke_path(TessellatorPair& pair, const fz_path* path, const fz_stroke_state* stroke,
                                      const fz_matrix& ctm, const fz_matrix& local, bool is_clip,
                                      std::optional<ClipShapes> shared);

class GlyphCache;
class ImageCache;

/// Adds the clip shapes of one recorded clip.
void add_clip(TessellatorPair& pair, const ClipRecord& clip, GlyphCache* outlines = nullptr);

/// What a batch produced.
struct BatchOutput {
  std::vector<OpaqueMeshRecord> opaque_solids;
  std::vector<OpaqueMeshRecord> opaque_lines;
  std::vector<ImageGeometry> images;
  std::vector<GlyphMesh> glyphs;
  std::vector<RawTransparentItem> transparent;
  TextIndexBuilder text;  // the characters of the batch's text items
};

/// Walks the batch's items (stopping when the cookie aborts) and builds its
/// geometry; the batch's starting state is updated in place.
BatchOutput tessellate_batch(DeviceBatch& batch, const kd_mupdf::CookieHolder& cookie,
                             const TessellationSettings& settings, std::array<float, 4> page_bounds,
                             Arena& task_arena, Arena& scratch, GlyphCache* outlines = nullptr,
                             ImageCache* images = nullptr);

/// The order key: paint count in the high word, key base + k in the low one.
inline uint64_t order_key(uint32_t paint_count, uint32_t key_base, uint32_t k) {
  return uint64_t(paint_count) << 32 | uint32_t(key_base + k);
}

}  // namespace kd_core::plugins::document
