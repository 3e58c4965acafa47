/*
 * Sets up the per-edge columns a sweep runs on and words the reason when it gives up. Allocation
 * comes first, with n equal to the edge count, since filling writes by index and never grows a
 * column. Edges must arrive ordered by top y, because start_edges takes them with a forward-only
 * cursor.
 */
#include "kd_tess/tessellator/sweep_columns.hpp"

#include <fmt/format.h>
#include <numeric>

namespace kd_tess {

void alloc_sweep_columns(SweepColumns& s, std::size_t n) {
  // Small builds are frequent: filling the input columns only for
  // `fill_sweep_columns` to overwrite them cost as much as a small sweep.
  s.edge_shape.resize(n);
  s.edge_top.resize(n);
  s.edge_bottom.resize(n);
  s.end_order.resize(n);
  std::iota(s.end_order.begin(), s.end_order.end(), std::uint64_t{0});
  s.edge_slope.resize(n);
  s.edge_direction.resize(n);
  s.edge_x.resize(n);
  s.edge_x_next.resize(n);
  s.edge_winding.assign(n, 0);
  s.in_active_list.assign(n, 0);
  s.group_prev.resize(n);
  // Each edge starts as a ring of one, which end_edges reads as having no coincident edge to take
  // its place.
  std::iota(s.group_prev.begin(), s.group_prev.end(), std::uint64_t{0});
  s.group_next = s.group_prev;
  s.active_next.assign(n, kNone);
  s.active_prev.assign(n, kNone);
  s.next_boundary.assign(n, kNone);
  s.horizontal_spans.clear();
  s.active = IndexList{s.active_next, s.active_prev};
  s.crossings.clear();
  s.crossing_cursor = 0;
  s.crossing_budget = kSweepCrossingBudget;
  s.work_budget = kSweepWorkBudget;
  s.gave_up = false;
}

void fill_sweep_columns(SweepColumns& s, const std::vector<Shape>& shapes, std::span<const Edge> edges) {
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    s.edge_shape[i] = e.shape;
    s.edge_top[i] = {e.x_top, e.y_top};
    s.edge_bottom[i] = {e.x_bottom, e.y_bottom};
    s.edge_slope[i] = e.slope;
    s.edge_direction[i] = e.direction;
    s.edge_x[i] = e.x_top;
    s.edge_x_next[i] = e.x_top;
  }
  // Needs the bottoms filled above; end_edges stops at the first entry not ending at its height.
  sort_sweep_events(s.end_order, s.edge_bottom);
  s.shapes = shapes;
  for (Shape& sh : s.shapes) {
    sh.winding = 0;
    sh.was_inside = 0;
  }
}

std::string give_up_reason(const SweepColumns& s) {
  // Tested first, so spent work is the reason given even when the crossing budget is also 0.
  if (s.work_budget == 0)
    return fmt::format("its beams step over more than {} active edges in all", kSweepWorkBudget);
  return fmt::format("they cross one another more than {} times", kSweepCrossingBudget);
}

}  // namespace kd_tess
