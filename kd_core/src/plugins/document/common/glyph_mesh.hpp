#pragma once
// The clipped quad of one drawn glyph, textured from its cached image.
#include <array>
#include <cstdint>
#include <boost/container/small_vector.hpp>

#include "kd_tess/tessellator/image_vertex.hpp"

namespace kd_core::plugins::document {

/// A glyph's lists, held inline for an unclipped quad: a page draws
/// thousands of glyphs, and two heap blocks each, made on one thread and
/// freed on another, cost more than the rest of the glyph's path.
using GlyphVertices = boost::container::small_vector<kd_tess::ImageVertex, 4>;
using GlyphIndices = boost::container::small_vector<uint32_t, 6>;

/// One glyph's triangles; u and v run 0..1 over the glyph's image box.
struct GlyphMesh {
  GlyphVertices vertices;
  GlyphIndices indices;
  uint64_t layer = 0;
  uint32_t depth = 0;
  uint64_t font = 0;  // the font's address: the glyph cache's key with `glyph`
  uint32_t glyph = 0;
};

/// A glyph of the ordered display list: its mesh, box and colour with alpha.
struct TransparentGlyphItem {
  std::array<float, 4> bbox{};
  std::array<float, 4> color{};
  GlyphMesh mesh;
};

}  // namespace kd_core::plugins::document
