#pragma once
// Stroke centre lines clipped to the clip region (boundary included) and
// written as one line-list colour mesh.
#include <cstdint>
#include <optional>
#include <vector>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/shapes.hpp"

namespace kd_tess {

/// The parts of free segments inside the clip: points and polylines through them.
struct LinePolylines {
  std::vector<Point> points;
  std::vector<std::vector<std::uint64_t>> polylines;
};

/// Clips the free segments of `tess` (edges whose shape is kNone) to the
/// region inside every shape of `tess` (all of them clip shapes), boundary
/// included. A point written twice in a row is stored once.
LinePolylines clip_free_segments(const LineTessellator& tess);

/// Builds the centre lines added since the last build into one line-list
/// mesh and leaves `tess` holding a copy of `clip`; clears `free_segments`.
/// None when no free segment was added or nothing lies inside the clip.
std::optional<ColorMesh> build_line_mesh(LineTessellator& tess, const LineTessellator& clip,
                                         bool& free_segments, const MeshPaint& paint);

}  // namespace kd_tess
