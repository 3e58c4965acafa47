#pragma once
// A textured quad (a glyph's image box, an image tile) clipped by the clip in
// force: the shared step of the glyph and image paths.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/image_vertex.hpp"
#include "kd_tess/tessellator/monotone_triangulation.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"

namespace kd_core::plugins::document {

/// What every vertex of one clipped quad carries besides position and texture coordinates.
struct QuadPaint {
  uint32_t depth_word = 0;
  std::array<uint8_t, 3> rgb{255, 255, 255};
};

/// Whether no two of the contour's points are equal.
inline bool distinct_points(const kd_tess::Contour& c) {
  const auto& v = c.vertices;
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[i].x == v[j].x && v[i].y == v[j].y) return false;
  return true;
}

/// The rectangle [x0, y0, x1, y1] that `q` runs round, when it is an
/// axis-aligned one of an area the triangulation keeps whole.
inline bool quad_rectangle(const kd_tess::Point (&q)[4], std::array<float, 4>& r) {
  r = {std::min({q[0].x, q[1].x, q[2].x, q[3].x}), std::min({q[0].y, q[1].y, q[2].y, q[3].y}),
       std::max({q[0].x, q[1].x, q[2].x, q[3].x}), std::max({q[0].y, q[1].y, q[2].y, q[3].y})};
  for (int i = 0; i < 4; ++i) {
    const kd_tess::Point &a = q[i], &b = q[(i + 1) % 4];
    if ((a.x != r[0] && a.x != r[2]) || (a.y != r[1] && a.y != r[3])) return false;
    if ((a.x == b.x) == (a.y == b.y)) return false;  // neighbours share one side
  }
  // Else the triangulation would drop its triangles.
  return (double(r[2]) - r[0]) * (double(r[3]) - r[1]) > kd_tess::kMonotoneFlatTurn;
}

/// Clips `quad` (as a nonzero content shape) by the clip shapes of `clip`
/// and appends the triangles of what is left, one vertex per distinct point,
/// with `uv(x, y)` as texture coordinates. `scratch` holds the sweep when one
/// is needed. Nothing is appended for a quad with a coordinate that is not
/// finite, nor (with the error returned) for one whose sweep broke down.
template <class UV, class Vertices, class Indices>
kd::Status<kd_tess::SweepError> clip_textured_quad(const kd_tess::SolidTessellator& clip, kd_tess::SolidTessellator& scratch,
                        const kd_tess::Point (&quad)[4], const QuadPaint& paint, UV&& uv,
                        Vertices& vertices, Indices& indices,
                        kd_tess::BBox& bbox) {
  for (const kd_tess::Point& q : quad)
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return kd::Unit{};
  auto vertex = [&](kd_tess::Scalar x, kd_tess::Scalar y) {
    const uint32_t index = uint32_t(vertices.size());
    bbox.add(x, y);
    const std::array<float, 2> t = uv(x, y);
    vertices.push_back({x, y, paint.depth_word, paint.rgb[0], paint.rgb[1], paint.rgb[2], 255, t[0], t[1],
                        kd_tess::kNoMask});
    return index;
  };
  // Most glyphs and tiles are upright rectangles inside the page's rectangle:
  // their two triangles are written as the triangulation of their contour
  // gives them, corners (x0, y1), (x1, y0), (x0, y0), (x1, y1).
  std::array<float, 4> r;
  if (quad_rectangle(quad, r) && kd_tess::clip_rects_hold(clip.shapes, clip.edges, r[0], r[1], r[2], r[3])) {
    const uint32_t base = uint32_t(vertices.size());
    vertices.reserve(vertices.size() + 4);
    indices.reserve(indices.size() + 6);
    for (const auto& [x, y] : {std::pair{r[0], r[3]}, {r[2], r[1]}, {r[0], r[1]}, {r[2], r[3]}}) vertex(x, y);
    for (const uint32_t k : {0u, 2u, 1u, 3u, 0u, 1u}) indices.push_back(base + k);
    return kd::Unit{};
  }
  // Most glyphs and tiles lie inside the page's rectangle and nothing else:
  // their contour is then the quad's own, known without a sweep.
  thread_local kd_tess::ContourList lone(1);
  const kd_tess::ContourList* found = &lone;
  kd_tess::ContourList swept;
  if (!kd_tess::unclipped_convex_contour(clip, quad, lone[0])) {
    scratch.shapes.assign(clip.shapes.begin(), clip.shapes.end());
    scratch.edges.assign(clip.edges.begin(), clip.edges.end());
    scratch.add_polygon(quad, scratch.add_shape(kd_tess::inside_nonzero, false));
    auto result = kd_tess::sweep_contours(scratch.shapes, scratch.edges);
    if (!result) return kd::Err(std::move(result).error());
    swept = std::move(result).value();
    found = &swept;
  }
  const kd_tess::ContourList& contours = *found;
  size_t points = 0, corners = 0;
  for (const kd_tess::Contour& c : contours) {
    points += c.vertices.size();
    if (c.vertices.size() >= 3) corners += 3 * (c.vertices.size() - 2);  // a monotone polygon's triangles
  }
  if (points == 0) return kd::Unit{};
  // Room for exactly what comes: the callers keep these lists at their size.
  vertices.reserve(vertices.size() + points);
  indices.reserve(indices.size() + corners);
  // The lone contour of an unclipped quad seldom repeats a point: each of its
  // points is then its own vertex, with no map to ask.
  if (found == &lone && distinct_points(lone[0])) {
    kd_tess::triangulate_monotone(contours, vertex, indices);
    return kd::Unit{};
  }
  thread_local kd_tess::VertexMap map;
  map.reset(points);
  kd_tess::triangulate_monotone(
      contours,
      [&](kd_tess::Scalar x, kd_tess::Scalar y) -> uint32_t {
        const uint64_t found = map.find(x, y);
        if (found != kd_tess::kNone) return uint32_t(found);
        const uint32_t index = vertex(x, y);
        map.insert(x, y, index);
        return index;
      },
      indices);
  return kd::Unit{};
}

}  // namespace kd_core::plugins::document
