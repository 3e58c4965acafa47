#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "vector_math.hpp"

namespace kd_msdf {

namespace {

// A straight piece of the outline: a line, or a short stretch of a curve.
struct Piece {
  Vector2 a, b;
  Vector2 dir;          // unit, a to b
  double len;
  double l, r, lo, hi;  // bounds
  std::size_t first, end;  // the pieces of its contour
};

// The outline cut into pieces no longer than about `step` (curves by their
// control polygon, at most 64 pieces an edge), contour after contour in order.
std::vector<Piece> cut_outline(const Shape& shape, double step) {
  std::vector<Piece> out;
  for (const Contour& contour : shape.contours) {
    const std::size_t first = out.size();
    for (const EdgeSegment& e : contour.edges) {
      const int order = static_cast<int>(e.kind) + 1;
      double polygon = 0;
      for (int i = 0; i < order; ++i) polygon += length(e.p[i + 1] - e.p[i]);
      const int n = std::clamp(static_cast<int>(std::ceil(polygon / step)), 1, 64);
      Vector2 prev = e.start();
      for (int i = 1; i <= n; ++i) {
        const Vector2 next = i == n ? e.end() : e.point(static_cast<double>(i) / n);
        const Vector2 d = next - prev;
        const double len = length(d);
        if (len > 0)
          out.push_back({prev, next, (1 / len) * d, len, std::min(prev.x, next.x), std::max(prev.x, next.x),
                         std::min(prev.y, next.y), std::max(prev.y, next.y), first, 0});
        prev = next;
      }
    }
    for (std::size_t i = first; i < out.size(); ++i) out[i].end = out.size();
  }
  return out;
}

// The pieces ordered by their left edge, to find the few a short ray can meet.
struct PieceIndex {
  const std::vector<Piece>& pieces;
  std::vector<std::size_t> by_left;
  double widest = 0;  // no piece spans more than this in x

  explicit PieceIndex(const std::vector<Piece>& p) : pieces(p), by_left(p.size()) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      by_left[i] = i;
      widest = std::max(widest, p[i].r - p[i].l);
    }
    std::sort(by_left.begin(), by_left.end(), [&](std::size_t a, std::size_t b) { return p[a].l < p[b].l; });
  }

  // How far the outline is crossed from piece i's middle along `ray` and
  // along its opposite, up to `limit`: the distance to the first piece met,
  // when that piece runs back against piece i (the far side of a stroke or of
  // a gap); infinity otherwise. Both ways share one pass over the pieces.
  std::array<double, 2> across_both(std::size_t i, Vector2 ray, double limit) const {
    const Piece& s = pieces[i];
    const Vector2 m = mix(s.a, s.b, 0.5);
    const Vector2 rays[2] = {ray, -ray};
    struct Way {
      double l, r, lo, hi;
      double nearest;
      bool facing = false;
    } ways[2];
    for (int k = 0; k < 2; ++k) {
      const Vector2 far = m + limit * rays[k];
      ways[k] = {std::min(m.x, far.x), std::max(m.x, far.x), std::min(m.y, far.y), std::max(m.y, far.y),
                 limit};
    }
    const double eps = 1e-9 * limit;
    const double l = std::min(ways[0].l, ways[1].l), r = std::max(ways[0].r, ways[1].r);
    auto first = std::lower_bound(by_left.begin(), by_left.end(), l - widest,
                                  [&](std::size_t a, double x) { return pieces[a].l < x; });
    for (auto it = first; it != by_left.end() && pieces[*it].l <= r; ++it) {
      if (*it == i) continue;
      const Piece& o = pieces[*it];
      for (int k = 0; k < 2; ++k) {
        Way& w = ways[k];
        if (o.l > w.r || o.r < w.l || o.hi < w.lo || o.lo > w.hi) continue;
        // m + t·ray = o.a + u·(o.b − o.a)
        const Vector2 e = o.b - o.a;
        const double den = cross(rays[k], e);
        if (den == 0) continue;
        const Vector2 to = o.a - m;
        const double t = cross(to, e) / den, u = cross(to, rays[k]) / den;
        if (t > eps && t < w.nearest && u >= 0 && u <= 1) {
          w.nearest = t;
          w.facing = dot(s.dir, o.dir) < -0.8;
        }
      }
    }
    const double inf = std::numeric_limits<double>::infinity();
    return {ways[0].facing ? ways[0].nearest : inf, ways[1].facing ? ways[1].nearest : inf};
  }
};

}  // namespace

double thinnest_part(const Shape& shape, double limit) {
  if (!(limit > 0) || !std::isfinite(limit)) return limit;
  const std::vector<Piece> pieces = cut_outline(shape, 0.5 * limit);
  // Each piece's width both ways, across the fill and across a gap; which side
  // is which does not matter.
  const PieceIndex index(pieces);
  std::vector<double> width(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Vector2 normal{pieces[i].dir.y, -pieces[i].dir.x};
    const std::array<double, 2> both = index.across_both(i, normal, limit);
    width[i] = std::min(both[0], both[1]);
  }
  // A part is thin where the width holds (grows by at most half) along twice
  // itself of outline on both sides. Along a stroke or a ring it does; beside a
  // wedge whose sides meet at more than about 14 degrees it grows faster on the
  // side away from the tip, and such a tip is left to the field's corners.
  double thinnest = limit;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const double w = width[i];
    if (!(w < thinnest)) continue;
    const Piece& s = pieces[i];
    const std::size_t n = s.end - s.first;
    bool holds = true;
    for (const std::size_t step : {std::size_t{1}, n - 1}) {  // forward, backward
      double run = 0.5 * s.len;
      // The neighbours are always looked at: a piece can be longer than the width.
      for (std::size_t k = i, walked = 1; holds && (walked == 1 || run < 2 * w) && walked < n; ++walked) {
        k = s.first + (k - s.first + step) % n;
        holds = width[k] <= 1.5 * w;
        run += pieces[k].len;
      }
    }
    if (holds) thinnest = w;
  }
  return thinnest;
}

}  // namespace kd_msdf
