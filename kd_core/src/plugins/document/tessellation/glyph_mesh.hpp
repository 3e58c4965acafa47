#pragma once
// The clipped quad of one drawn glyph, textured from its cached image.
#include <array>
#include <cstdint>
#include <vector>

#include "kd_tess/tessellator/image_vertex.hpp"

namespace kd_core::plugins::document {

/// One glyph's triangles; u and v run 0..1 over the glyph's image box.
struct GlyphMesh {
  std::vector<kd_tess::ImageVertex> vertices;
  std::vector<uint32_t> indices;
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
