/*
 * Builds small closed outlines for the tests and measures them by plain polyline geometry,
 * independently of the distance and fill code under test. The contour builders feed a Shape, which
 * flatten turns into point lists; inside and outline_distance then take those lists. Each list
 * leaves out its closing point, so both queries join the last point back to the first. A curve's
 * accuracy is limited by the step count given to flatten.
 */
#pragma once
// Test outlines and exact reference geometry for them.
#include <cmath>
#include <numbers>
#include <vector>

#include "kd_msdf/msdf.hpp"

namespace kd_msdf::test {

inline Vector2 v(double x, double y) { return {x, y}; }

/// A polygon contour through the points in order.
inline Contour polygon(const std::vector<Vector2>& pts) {
  Contour c;
  for (std::size_t i = 0; i < pts.size(); ++i)
    c.edges.push_back(EdgeSegment::linear(pts[i], pts[(i + 1) % pts.size()]));
  return c;
}

// Walks the edges backwards and flips the points within each one, so the end of one edge still
// meets the start of the next. Everything else in an edge, such as its colour, is copied
// unchanged.
inline Contour reversed(const Contour& c) {
  Contour out;
  for (auto it = c.edges.rbegin(); it != c.edges.rend(); ++it) {
    EdgeSegment e = *it;
    // Index of the edge's last point, 1 for a line and 3 for a cubic; this relies on the kinds
    // being numbered from 0 by degree.
    const int n = static_cast<int>(e.kind) + 1;
    for (int i = 0; i <= n; ++i) e.p[i] = it->p[n - i];
    out.edges.push_back(e);
  }
  return out;
}

/// A circle of four cubics, counter-clockwise (y up).
inline Contour circle(Vector2 c, double r) {
  const double k = 0.5522847498 * r;
  Contour out;
  out.edges.push_back(EdgeSegment::cubic(v(c.x + r, c.y), v(c.x + r, c.y + k), v(c.x + k, c.y + r), v(c.x, c.y + r)));
  out.edges.push_back(EdgeSegment::cubic(v(c.x, c.y + r), v(c.x - k, c.y + r), v(c.x - r, c.y + k), v(c.x - r, c.y)));
  out.edges.push_back(EdgeSegment::cubic(v(c.x - r, c.y), v(c.x - r, c.y - k), v(c.x - k, c.y - r), v(c.x, c.y - r)));
  out.edges.push_back(EdgeSegment::cubic(v(c.x, c.y - r), v(c.x + k, c.y - r), v(c.x + r, c.y - k), v(c.x + r, c.y)));
  return out;
}

/// A star with `points` tips, counter-clockwise.
inline Contour star(Vector2 c, double outer, double inner, int points) {
  std::vector<Vector2> pts;
  for (int i = 0; i < 2 * points; ++i) {
    // Starts at the top tip and alternates radii; with 5 points each step turns 36 degrees.
    const double a = std::numbers::pi / 2 + i * std::numbers::pi / points;
    const double r = i % 2 ? inner : outer;
    pts.push_back(v(c.x + r * std::cos(a), c.y + r * std::sin(a)));
  }
  return polygon(pts);
}

/// The outline flattened finely into closed polylines.
inline std::vector<std::vector<Vector2>> flatten(const Shape& shape, int steps = 64) {
  std::vector<std::vector<Vector2>> out;
  for (const Contour& c : shape.contours) {
    std::vector<Vector2> line;
    for (const EdgeSegment& e : c.edges) {
      const int n = e.kind == SegmentKind::Linear ? 1 : steps;
      // Stops short of the edge's end, which the next edge adds as its start, so joints are not
      // doubled.
      for (int i = 0; i < n; ++i) line.push_back(e.point(static_cast<double>(i) / n));
    }
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

/// Non-zero fill test.
inline bool inside(const std::vector<std::vector<Vector2>>& lines, Vector2 p) {
  int winding = 0;
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const Vector2 a = line[i], b = line[(i + 1) % line.size()];
      // Counting only one end as touching makes a ray through a vertex count once: at height 0,
      // heights -1, 0, 1 cross only on the second edge. Level edges never pass, so the division
      // below is not by zero.
      if ((a.y <= p.y) != (b.y <= p.y)) {
        const double x = a.x + (p.y - a.y) / (b.y - a.y) * (b.x - a.x);
        if (x > p.x) winding += b.y > a.y ? 1 : -1;
      }
    }
  }
  return winding != 0;
}

/// Distance to the nearest point of the outline.
inline double outline_distance(const std::vector<std::vector<Vector2>>& lines, Vector2 p) {
  double best = 1e300;
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const Vector2 a = line[i], b = line[(i + 1) % line.size()];
      const double dx = b.x - a.x, dy = b.y - a.y;
      const double len2 = dx * dx + dy * dy;
      // A zero-length edge is measured as its start point.
      double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
      t = std::fmin(1, std::fmax(0, t));
      const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
      best = std::fmin(best, std::sqrt(ex * ex + ey * ey));
    }
  }
  return best;
}

}  // namespace kd_msdf::test
