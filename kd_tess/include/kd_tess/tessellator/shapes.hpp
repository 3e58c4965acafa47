#pragma once
// Shapes and edges shared by both sweeps and the stroker, and the four sweep orders.
#include <cstdint>
#include <span>
#include <vector>

#include "kd_tess/arrays.hpp"
#include "kd_tess/scalar.hpp"

namespace kd_tess {

/// One polygon group of a tessellator: its fill rule and its state during a pass.
struct Shape {
  WindingRule inside = inside_nonzero;
  std::int32_t winding = 0;
  std::uint8_t is_clip = 0;
  std::uint8_t was_inside = 0;
};

/// One edge; top is the smaller end in (y, then x) order.
struct Edge {
  Scalar x_top = 0;
  Scalar y_top = 0;
  Scalar x_bottom = 0;
  Scalar y_bottom = 0;
  std::uint64_t shape = kNone;  // kNone: a free segment of the line tessellator
  Scalar slope = 0;             // dx/dy, +infinity when horizontal
  std::int8_t direction = 1;    // +1 when the path runs from top to bottom (or left to right)
};

/// A crossing of two edges inside one scanbeam.
struct Crossing {
  Scalar x;
  Scalar y;
  std::uint64_t left;
  std::uint64_t right;
};

/// The x range of one horizontal edge on the sweep line.
struct HorizontalSpan {
  Scalar left;
  Scalar right;
};

/// The edge from `s` to `t` in path order, or false when they are equal.
/// A NaN coordinate ends the program through the total order.
bool make_edge(Point s, Point t, std::uint64_t shape, Edge& out);

/// Yields the edges of a closed point list (closing edge implied), skipping
/// repeated points.
class EdgesOf {
 public:
  EdgesOf(std::span<const Point> points, std::uint64_t shape) : pts_(points), shape_(shape) {}
  /// Writes the next edge and returns true, or false when exhausted.
  bool next(Edge& out);

 private:
  std::span<const Point> pts_;
  std::uint64_t shape_;
  std::size_t i_ = 0;
};

/// A shape list and an edge list: the state of a solid or a line tessellator.
struct Tessellator {
  std::vector<Shape> shapes;
  std::vector<Edge> edges;

  /// Appends a shape record (winding 0, was-inside 0) and returns its index.
  std::uint64_t add_shape(WindingRule rule, bool is_clip) {
    shapes.push_back(Shape{rule, 0, static_cast<std::uint8_t>(is_clip ? 1 : 0), 0});
    return shapes.size() - 1;
  }

  /// Adds one closed polygon as edges of `shape`, merging consecutive edges of
  /// equal slope. Fewer than three points add nothing.
  void add_polygon(std::span<const Point> points, std::uint64_t shape);

  /// True when no shape is a content shape (an empty list included).
  bool only_clip_shapes() const;

  /// Number of shapes with the clip flag set.
  std::int32_t clip_count() const;
};

struct SolidTessellator : Tessellator {
  static EdgesOf edges_of(std::span<const Point> points, std::uint64_t shape) {
    return EdgesOf(points, shape);
  }
};

struct LineTessellator : Tessellator {
  static EdgesOf edges_of(std::span<const Point> points, std::uint64_t shape) {
    return EdgesOf(points, shape);
  }
};

/// A copy with capacity equal to length.
template <class T>
T clone_shapes(const T& src) {
  T out;
  if (!src.shapes.empty()) {
    out.shapes.reserve(src.shapes.size());
    out.shapes.assign(src.shapes.begin(), src.shapes.end());
  }
  if (!src.edges.empty()) {
    out.edges.reserve(src.edges.size());
    out.edges.assign(src.edges.begin(), src.edges.end());
  }
  return out;
}

/// Edge order: top y, top x, slope ascending, bottom y descending (total order).
bool edge_less(const Edge& a, const Edge& b);
void sort_edges(std::span<Edge> edges);
/// Edge indices by bottom y, then bottom x (plain less-than).
void sort_sweep_events(std::span<std::uint64_t> order, std::span<const Point> bottoms);
/// Spans by left x (plain less-than).
void sort_horizontal_spans(std::span<HorizontalSpan> spans);
/// Crossings by y, then x (plain less-than).
void sort_sweep_records(std::span<Crossing> crossings);

}  // namespace kd_tess
