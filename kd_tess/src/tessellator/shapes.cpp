#include "kd_tess/tessellator/shapes.hpp"

#include <algorithm>
#include <limits>

namespace kd_tess {

bool make_edge(Point s, Point t, std::uint64_t shape, Edge& out) {
  int c = point_cmp(s, t);
  if (c == 0) return false;
  Point top = c < 0 ? s : t;
  Point bottom = c < 0 ? t : s;
  Scalar dy = t.y - s.y;
  out.x_top = top.x;
  out.y_top = top.y;
  out.x_bottom = bottom.x;
  out.y_bottom = bottom.y;
  out.shape = shape;
  out.slope = dy == 0 ? std::numeric_limits<Scalar>::infinity() : (t.x - s.x) / dy;
  out.direction = c < 0 ? 1 : -1;
  return true;
}

bool EdgesOf::next(Edge& out) {
  std::size_t n = pts_.size();
  while (i_ < n) {
    Point s = pts_[i_];
    Point t = pts_[i_ + 1 == n ? 0 : i_ + 1];
    ++i_;
    if (make_edge(s, t, shape_, out)) return true;
  }
  return false;
}

namespace {
struct PathEdge {
  Point s, t;
  Scalar slope;
};
Scalar path_slope(Point s, Point t) {
  Scalar dy = t.y - s.y;
  return dy == 0 ? std::numeric_limits<Scalar>::infinity() : (t.x - s.x) / dy;
}
}  // namespace

void Tessellator::add_polygon(std::span<const Point> points, std::uint64_t shape) {
  std::size_t n = points.size();
  if (n < 3) return;
  // Merge runs of equal slope in path order first, so a collinear run (or a
  // spike that folds back on itself) becomes a single edge.
  thread_local std::vector<PathEdge> run;
  run.clear();
  for (std::size_t i = 0; i < n; ++i) {
    Point s = points[i], t = points[i + 1 == n ? 0 : i + 1];
    if (point_cmp(s, t) == 0) continue;
    Scalar slope = path_slope(s, t);
    if (!run.empty() && run.back().slope == slope) {
      run.back().t = t;
      if (run.back().s == run.back().t) run.pop_back();
      continue;
    }
    run.push_back({s, t, slope});
  }
  if (run.size() >= 2 && run.back().slope == run.front().slope) {
    run.front().s = run.back().s;
    run.pop_back();
    if (run.front().s == run.front().t) run.erase(run.begin());
  }
  for (const PathEdge& pe : run) {
    Edge e;
    if (make_edge(pe.s, pe.t, shape, e)) edges.push_back(e);
  }
}

bool Tessellator::only_clip_shapes() const {
  return std::all_of(shapes.begin(), shapes.end(), [](const Shape& s) { return s.is_clip; });
}

std::int32_t Tessellator::clip_count() const {
  return static_cast<std::int32_t>(
      std::count_if(shapes.begin(), shapes.end(), [](const Shape& s) { return s.is_clip; }));
}

namespace {
inline bool edge_less_inline(const Edge& a, const Edge& b) {
  int c = scalar_cmp(a.y_top, b.y_top);
  if (c != 0) return c < 0;
  c = scalar_cmp(a.x_top, b.x_top);
  if (c != 0) return c < 0;
  c = scalar_cmp(a.slope, b.slope);
  if (c != 0) return c < 0;
  return scalar_cmp(b.y_bottom, a.y_bottom) < 0;
}

// Below this many elements the library's sort is a plain insertion sort;
// doing it here lets the comparison inline. Same moves, same result.
constexpr std::size_t kInsertionSortMost = 16;

template <class T, class Less>
void insertion_sort(std::span<T> v, Less&& less) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!less(v[i], v[i - 1])) continue;
    T val = v[i];
    std::size_t j = i;
    do {
      v[j] = v[j - 1];
      --j;
    } while (j > 0 && less(val, v[j - 1]));
    v[j] = val;
  }
}

template <class T, class Less>
void sort_small_or_std(std::span<T> v, Less&& less) {
  if (v.size() <= kInsertionSortMost)
    insertion_sort(v, less);
  else
    std::sort(v.begin(), v.end(), less);
}
}  // namespace

bool edge_less(const Edge& a, const Edge& b) { return edge_less_inline(a, b); }

void sort_edges(std::span<Edge> edges) {
  // A lambda, not the function itself, so that the library's sort inlines it.
  sort_small_or_std(edges, [](const Edge& a, const Edge& b) { return edge_less_inline(a, b); });
}

namespace {
// The plain less-than, with NaN placed after every number so that the sorts
// always see a strict weak order (a NaN key lands at an unspecified place).
inline bool plain_lt(Scalar a, Scalar b) {
  if (a != a) return false;
  if (b != b) return true;
  return a < b;
}
inline bool plain_eq(Scalar a, Scalar b) { return !plain_lt(a, b) && !plain_lt(b, a); }
}  // namespace

void sort_sweep_events(std::span<std::uint64_t> order, std::span<const Point> bottoms) {
  auto less = [&](std::uint64_t i, std::uint64_t j) {
    const Point& a = bottoms[i];
    const Point& b = bottoms[j];
    return plain_lt(a.y, b.y) || (plain_eq(a.y, b.y) && plain_lt(a.x, b.x));
  };
  // Edges come sorted by their tops, so their bottoms are nearly in order
  // too: an insertion sort passes over them almost linearly. Edges that end
  // at one point may come in another order than the library sort gives;
  // the sweep takes such ends alike in any order.
  constexpr std::size_t kInsertionMost = 64;
  if (order.size() <= kInsertionMost)
    insertion_sort(order, less);
  else
    std::sort(order.begin(), order.end(), less);
}

void sort_horizontal_spans(std::span<HorizontalSpan> spans) {
  sort_small_or_std(spans, [](const HorizontalSpan& a, const HorizontalSpan& b) { return plain_lt(a.left, b.left); });
}

void sort_sweep_records(std::span<Crossing> crossings) {
  sort_small_or_std(crossings, [](const Crossing& a, const Crossing& b) {
    return plain_lt(a.y, b.y) || (plain_eq(a.y, b.y) && plain_lt(a.x, b.x));
  });
}

}  // namespace kd_tess
