#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

// The pieces in a grid of square cells, to find the few a short ray can meet.
// A candidate met at the same distance as another wins by its place in the
// order of left edges, so the answer does not depend on the grid.
struct PieceIndex {
  const std::vector<Piece>& pieces;
  std::vector<std::uint32_t> rank;  // place in the order of left edges
  double x0 = 0, y0 = 0, cell = 1;
  std::size_t cols = 1, rows = 1;
  std::vector<std::uint32_t> starts;  // cols * rows + 1 offsets into `items`
  std::vector<std::uint32_t> items;
  mutable std::vector<std::uint32_t> seen;  // the query that last met a piece
  mutable std::uint32_t query = 0;

  PieceIndex(const std::vector<Piece>& p, double size) : pieces(p), rank(p.size()), seen(p.size(), 0) {
    std::vector<std::size_t> by_left(p.size());
    double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;
    x0 = y0 = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < p.size(); ++i) {
      by_left[i] = i;
      x0 = std::min(x0, p[i].l), y0 = std::min(y0, p[i].lo);
      x1 = std::max(x1, p[i].r), y1 = std::max(y1, p[i].hi);
    }
    std::sort(by_left.begin(), by_left.end(), [&](std::size_t a, std::size_t b) { return p[a].l < p[b].l; });
    for (std::size_t k = 0; k < by_left.size(); ++k) rank[by_left[k]] = static_cast<std::uint32_t>(k);
    if (p.empty()) return;
    cell = size > 0 ? size : 1;
    // A shape far larger than its thin limit gets coarser cells, not millions.
    while ((x1 - x0) / cell * ((y1 - y0) / cell) > 16.0 * static_cast<double>(p.size()) + 64) cell *= 2;
    cols = static_cast<std::size_t>((x1 - x0) / cell) + 1;
    rows = static_cast<std::size_t>((y1 - y0) / cell) + 1;
    starts.assign(cols * rows + 1, 0);
    auto each_cell = [&](const Piece& q, auto&& f) {
      const std::size_t c0 = column(q.l), c1 = column(q.r), r0 = row(q.lo), r1 = row(q.hi);
      for (std::size_t r = r0; r <= r1; ++r)
        for (std::size_t c = c0; c <= c1; ++c) f(r * cols + c);
    };
    for (const Piece& q : p) each_cell(q, [&](std::size_t k) { ++starts[k + 1]; });
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) starts[k + 1] += starts[k];
    items.resize(starts.back());
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < p.size(); ++i)
      each_cell(p[i], [&](std::size_t k) { items[fill[k]++] = static_cast<std::uint32_t>(i); });
  }

  std::size_t column(double x) const {
    const double c = std::floor((x - x0) / cell);
    return c <= 0 ? 0 : std::min(cols - 1, static_cast<std::size_t>(c));
  }
  std::size_t row(double y) const {
    const double r = std::floor((y - y0) / cell);
    return r <= 0 ? 0 : std::min(rows - 1, static_cast<std::size_t>(r));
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
      std::uint32_t by;  // rank of the piece met
      bool facing = false;
    } ways[2];
    for (int k = 0; k < 2; ++k) {
      const Vector2 far = m + limit * rays[k];
      ways[k] = {std::min(m.x, far.x), std::max(m.x, far.x), std::min(m.y, far.y), std::max(m.y, far.y),
                 limit, ~0u};
    }
    const double eps = 1e-9 * limit;
    const double l = std::min(ways[0].l, ways[1].l), r = std::max(ways[0].r, ways[1].r);
    const double lo = std::min(ways[0].lo, ways[1].lo), hi = std::max(ways[0].hi, ways[1].hi);
    if (++query == 0) {
      std::fill(seen.begin(), seen.end(), 0);
      query = 1;
    }
    seen[i] = query;
    const std::size_t c0 = column(l), c1 = column(r), r0 = row(lo), r1 = row(hi);
    for (std::size_t rr = r0; rr <= r1; ++rr)
      for (std::size_t cc = c0; cc <= c1; ++cc) {
        const std::size_t k = rr * cols + cc;
        for (std::uint32_t n = starts[k]; n < starts[k + 1]; ++n) {
          const std::uint32_t j = items[n];
          if (seen[j] == query) continue;
          seen[j] = query;
          const Piece& o = pieces[j];
          for (int w_ = 0; w_ < 2; ++w_) {
            Way& w = ways[w_];
            if (o.l > w.r || o.r < w.l || o.hi < w.lo || o.lo > w.hi) continue;
            // m + t·ray = o.a + u·(o.b − o.a)
            const Vector2 e = o.b - o.a;
            const double den = cross(rays[w_], e);
            if (den == 0) continue;
            const Vector2 to = o.a - m;
            const double t = cross(to, e) / den, u = cross(to, rays[w_]) / den;
            if (t > eps && (t < w.nearest || (t == w.nearest && w.by != ~0u && rank[j] < w.by)) && u >= 0 && u <= 1) {
              w.nearest = t;
              w.by = rank[j];
              w.facing = dot(s.dir, o.dir) < -0.8;
            }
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
  const PieceIndex index(pieces, limit);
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
