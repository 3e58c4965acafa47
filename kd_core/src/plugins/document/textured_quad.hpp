#pragma once
// A textured quad (a glyph's image box, an image tile) clipped by the clip in
// force: the shared step of the glyph and image paths.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/image_vertex.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"

namespace kd_core::plugins::document {

/// What every vertex of one clipped quad carries besides position and texture coordinates.
struct QuadPaint {
  uint32_t depth_word = 0;
  std::array<uint8_t, 3> rgb{255, 255, 255};
};

/// Adds `quad` as a nonzero content shape to `sweep` (which holds the clip
/// shapes and is consumed), sweeps it and appends the triangles of what is
/// left, one vertex per distinct point, with `uv(x, y)` as texture coordinates.
/// Nothing is appended for a quad with a coordinate that is not finite.
template <class UV>
void clip_textured_quad(kd_tess::SolidTessellator& sweep, const kd_tess::Point (&quad)[4], const QuadPaint& paint,
                        UV&& uv, std::vector<kd_tess::ImageVertex>& vertices, std::vector<uint32_t>& indices,
                        kd_tess::BBox& bbox) {
  for (const kd_tess::Point& q : quad)
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return;
  sweep.add_polygon(quad, sweep.add_shape(kd_tess::inside_nonzero, false));
  const kd_tess::ContourList contours = kd_tess::sweep_contours(sweep.shapes, sweep.edges);
  size_t points = 0;
  for (const kd_tess::Contour& c : contours) points += c.vertices.size();
  if (points == 0) return;
  vertices.reserve(vertices.size() + points);
  indices.reserve(indices.size() + 3 * points);
  kd_tess::VertexMap map(points);
  kd_tess::triangulate_contours(
      contours,
      [&](kd_tess::Scalar x, kd_tess::Scalar y) -> uint32_t {
        const uint64_t found = map.find(x, y);
        if (found != kd_tess::kNone) return uint32_t(found);
        const uint32_t index = uint32_t(vertices.size());
        map.insert(x, y, index);
        bbox.add(x, y);
        const std::array<float, 2> t = uv(x, y);
        vertices.push_back({x, y, paint.depth_word, paint.rgb[0], paint.rgb[1], paint.rgb[2], 255, t[0], t[1],
                            kd_tess::kNoMask});
        return index;
      },
      indices);
}

}  // namespace kd_core::plugins::document
