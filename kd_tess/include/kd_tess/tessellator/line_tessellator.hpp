#pragma once
// Stroke centre lines clipped to the clip region (boundary included) by a
// scanbeam sweep, and chained into one line-list colour mesh.
#include <cstdint>
#include <optional>
#include <vector>

#include "kd_tess/tessellator/color_mesh.hpp"
#include "kd_tess/tessellator/shapes.hpp"
#include "kd_tess/tessellator/sweep_columns.hpp"

namespace kd_tess {

/// The parts of free segments inside the clip: points and polylines through them.
struct LinePolylines {
  std::vector<Point> points;
  std::vector<std::vector<std::uint64_t>> polylines;
};

/// The line sweep's working state: per-edge columns addressed by sorted edge
/// index. Every shape is a clip shape; an edge whose shape is kNone is a free
/// segment, which changes no winding.
struct LineSweep : SweepColumns {
  std::vector<std::int32_t> inside_count;
  std::vector<std::uint8_t> edge_kind;  // 0 left boundary, 1 right boundary, 2 neither
  std::vector<std::uint8_t> prev_edge_kind;
  std::vector<std::uint8_t> carries_line;
  std::vector<std::uint64_t> edge_line;
  std::vector<std::uint64_t> prev_edge_line;
  std::vector<std::uint64_t> scan_edges;

  LinePolylines out;
};

/// Sizes the per-edge columns for n edges and gives the sweep state its
/// initial values; the input columns are left for `fill_sweep_columns`.
void alloc_line_sweep_arrays(LineSweep& sweep, std::size_t n);

/// Prepares a sweep from shapes (all clip shapes) and unsorted edges, free
/// segments among them: sorts the edges in place and fills the columns.
void prepare_line_sweep(LineSweep& sweep, const std::vector<Shape>& shapes, std::vector<Edge>& edges);

/// Runs the sweep; the pieces of the free segments inside every shape,
/// boundary included, are then in `sweep.out`. A point written twice in a row
/// is stored once, so polylines meeting there share its index.
void sweep_lines(LineSweep& sweep);

/// Sweeps a copy of the edges of `tess` against its shapes and returns the pieces.
LinePolylines clip_free_segments(const LineTessellator& tess);

/// pred and succ of n polylines, each its own ring: both 0, 1, ..., n - 1.
struct PolylineRings {
  std::vector<std::uint64_t> pred;
  std::vector<std::uint64_t> succ;
};
PolylineRings new_polyline_rings(std::size_t n);

/// Polylines chained at shared end points: follow `rings.succ` from every
/// polyline k with head[k] = 1 back to k; a member with reversed = 1 is
/// traversed from its last index to its first.
struct ChainedPolylines {
  PolylineRings rings;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> reversed;
};
ChainedPolylines chain_polylines(const LinePolylines& lines);

/// Builds the centre lines added since the last build into one line-list
/// mesh and leaves `tess` holding a copy of `clip`; clears `free_segments`.
/// None when no free segment was added or nothing lies inside the clip.
std::optional<ColorMesh> build_line_mesh(LineTessellator& tess, const LineTessellator& clip,
                                         bool& free_segments, const MeshPaint& paint);

}  // namespace kd_tess
