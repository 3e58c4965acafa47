#pragma once
// The per-edge columns both scanbeam sweeps keep, addressed by sorted edge index.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kd_tess/tessellator/shapes.hpp"

namespace kd_tess {

struct SweepColumns {
  std::vector<Shape> shapes;
  std::int32_t clip_total = 0;

  // Inputs.
  std::vector<std::uint64_t> edge_shape;
  std::vector<Point> edge_top;
  std::vector<Point> edge_bottom;
  std::vector<std::uint64_t> end_order;
  std::vector<Scalar> edge_slope;
  std::vector<std::int8_t> edge_direction;
  std::vector<Scalar> edge_x;
  std::vector<Scalar> edge_x_next;
  // Sweep state.
  std::vector<std::int32_t> edge_winding;
  std::vector<std::uint8_t> in_active_list;
  std::vector<std::uint64_t> group_prev;
  std::vector<std::uint64_t> group_next;
  std::vector<std::uint64_t> active_next;
  std::vector<std::uint64_t> active_prev;
  std::vector<std::uint64_t> next_boundary;  // link of the crossing search
  std::vector<HorizontalSpan> horizontal_spans;

  IndexList active;
  std::vector<Crossing> crossings;
  std::size_t crossing_cursor = 0;
  /// Crossings the sweep may still find and look through; when they run out
  /// the sweep gives up and `gave_up` is set.
  std::uint64_t crossing_budget = 0;
  /// Active edges the sweep may still step over, one per edge per beam; when
  /// they run out the sweep gives up too.
  std::uint64_t work_budget = 0;
  bool gave_up = false;
};

/// The crossings one sweep may find and look through. Edges that cross one
/// another this often come from geometry rounded beyond recognition (a path
/// stretched by a huge transform); at about 0.2 µs each the budget keeps a
/// sweep under a second.
inline constexpr std::uint64_t kSweepCrossingBudget = std::uint64_t{1} << 22;

/// The edge steps one sweep may take: every beam steps over every active
/// edge, so thousands of parallel slivers (a dash far finer than its pen)
/// under thousands of event heights cost their product. At a few ns a step
/// the budget keeps a sweep to about a second.
inline constexpr std::uint64_t kSweepWorkBudget = std::uint64_t{1} << 28;

/// Why a sweep with `gave_up` set gave up, for its warning.
std::string give_up_reason(const SweepColumns& sweep);

/// Sizes the shared columns for n edges and gives the sweep state its initial
/// values. The input columns are left for `fill_sweep_columns`, which must
/// follow.
void alloc_sweep_columns(SweepColumns& sweep, std::size_t n);

/// Fills the input columns from edges sorted by the sweep's edge order, orders
/// their ends and takes a copy of the shapes with their windings cleared. The
/// columns must have been sized for `edges.size()` edges.
void fill_sweep_columns(SweepColumns& sweep, const std::vector<Shape>& shapes, std::span<const Edge> edges);

}  // namespace kd_tess
