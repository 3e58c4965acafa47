#include <cmath>
#include <limits>

#include "kd_msdf/msdf.hpp"
#include "vector_math.hpp"

namespace kd_msdf {

namespace {

// Twice the area of the polygon through a, b, signed so that clockwise (with y
// up) counts positive: the orientation whose inside lies right of travel.
double shoelace(Vector2 a, Vector2 b) { return (b.x - a.x) * (a.y + b.y); }

}  // namespace

double contour_signed_area(const Contour& contour) {
  if (contour.edges.empty()) return 0;
  // Curves are sampled so that a contour of few, strongly bent edges (a circle of
  // two halves) still gets the right sign.
  constexpr int kSamples = 8;
  double total = 0;
  Vector2 prev = contour.edges.back().end();
  for (const EdgeSegment& e : contour.edges) {
    const int n = e.kind == SegmentKind::Linear ? 1 : kSamples;
    for (int i = 1; i <= n; ++i) {
      Vector2 cur = i == n ? e.end() : e.point(static_cast<double>(i) / n);
      if (i == 1) total += shoelace(prev, e.start());
      Vector2 from = i == 1 ? e.start() : e.point(static_cast<double>(i - 1) / n);
      total += shoelace(from, cur);
    }
    prev = e.end();
  }
  return 0.5 * total;
}

int Contour::winding() const {
  const double area = contour_signed_area(*this);
  return area > 0 ? 1 : (area < 0 ? -1 : 0);
}

void Contour::bound(double& l, double& b, double& r, double& t) const {
  for (const EdgeSegment& e : edges) e.bound(l, b, r, t);
}

void Shape::normalize() {
  for (Contour& contour : contours) {
    if (contour.edges.size() == 1) {
      EdgeSegment parts[3];
      contour.edges[0].split_in_thirds(parts[0], parts[1], parts[2]);
      contour.edges.assign(parts, parts + 3);
    }
  }
}

bool Shape::validate() const {
  for (const Contour& contour : contours) {
    if (contour.edges.empty()) continue;
    Vector2 corner = contour.edges.back().end();
    for (const EdgeSegment& e : contour.edges) {
      if (!(e.start() == corner)) return false;
      corner = e.end();
    }
  }
  return true;
}

Bounds Shape::bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Bounds out{inf, inf, -inf, -inf};
  for (const Contour& contour : contours) contour.bound(out.l, out.b, out.r, out.t);
  return out;
}

std::size_t Shape::edge_count() const {
  std::size_t n = 0;
  for (const Contour& contour : contours) n += contour.edges.size();
  return n;
}

}  // namespace kd_msdf
