#include "kd_tess/tessellator/window.hpp"

#include <algorithm>
#include <cmath>

namespace kd_tess {
namespace {

bool inside(const Edge& e, const Window& w) {
  return w.x0 <= std::min(e.x_top, e.x_bottom) && std::max(e.x_top, e.x_bottom) <= w.x1 && w.y0 <= e.y_top &&
         e.y_bottom <= w.y1;
}

bool has_nan(const Edge& e) {
  return std::isnan(e.x_top) || std::isnan(e.y_top) || std::isnan(e.x_bottom) || std::isnan(e.y_bottom);
}

// Appends the piece from `top` to `bottom` with the direction of `e`.
void emit(const Edge& e, Point top, Point bottom, std::vector<Edge>& out) {
  Edge piece;
  const bool made = e.direction > 0 ? make_edge(top, bottom, e.shape, piece) : make_edge(bottom, top, e.shape, piece);
  if (made) out.push_back(piece);
}

void clamp_edge(const Edge& e, const Window& w, std::vector<Edge>& out) {
  const bool free_segment = e.shape == kNone;
  auto clamp_x = [&](double x) { return Scalar(std::clamp(x, double(w.x0), double(w.x1))); };
  if (e.y_top == e.y_bottom) {
    // A horizontal edge winds nothing; it keeps its part within the window.
    if (e.y_top < w.y0 || w.y1 < e.y_top) return;
    const Scalar l = std::min(e.x_top, e.x_bottom), r = std::max(e.x_top, e.x_bottom);
    if (free_segment && (r < w.x0 || w.x1 < l)) return;
    const Scalar a = clamp_x(e.x_top), b = clamp_x(e.x_bottom);
    if (a != b) emit(e, {a, e.y_top}, {b, e.y_bottom}, out);
    return;
  }
  const double tx = e.x_top, ty = e.y_top, bx = e.x_bottom, by = e.y_bottom;
  const double ya = std::max(ty, double(w.y0)), yb = std::min(by, double(w.y1));
  if (!(ya < yb)) return;
  auto x_at = [&](double y) {
    if (y == ty) return tx;
    if (y == by) return bx;
    return tx + (y - ty) * (bx - tx) / (by - ty);
  };
  // The heights where the edge meets the window's sides cut it into pieces
  // that lie wholly left of, inside or right of the window.
  double cuts[4] = {ya, 0, 0, 0};
  int n = 1;
  if (bx != tx) {
    for (double xs : {double(w.x0), double(w.x1)}) {
      const double y = ty + (xs - tx) * (by - ty) / (bx - tx);
      if (ya < y && y < yb) cuts[n++] = y;
    }
    if (n == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
  }
  cuts[n++] = yb;
  // Each cut height rounded once, so that the pieces meet exactly.
  Scalar ys[4];
  for (int i = 0; i < n; ++i) ys[i] = Scalar(cuts[i]);
  for (int i = 0; i + 1 < n; ++i) {
    if (!(ys[i] < ys[i + 1])) continue;
    const double mid = x_at((cuts[i] + cuts[i + 1]) / 2);
    const bool outside = mid < w.x0 || w.x1 < mid;
    if (outside && free_segment) continue;
    const Scalar xt = outside ? clamp_x(mid) : clamp_x(x_at(cuts[i]));
    const Scalar xb = outside ? xt : clamp_x(x_at(cuts[i + 1]));
    emit(e, {xt, ys[i]}, {xb, ys[i + 1]}, out);
  }
}

}  // namespace

Seen seen_in(std::span<const Point> pts, const Window& w) {
  if (pts.empty()) return Seen::none;
  Scalar x0 = pts[0].x, y0 = pts[0].y, x1 = x0, y1 = y0;
  bool nan = false;
  for (const Point& p : pts) {
    nan = nan || std::isnan(p.x) || std::isnan(p.y);
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  if (nan) return Seen::part;
  if (x1 < w.x0 || w.x1 < x0 || y1 < w.y0 || w.y1 < y0) return Seen::none;
  if (w.x0 <= x0 && x1 <= w.x1 && w.y0 <= y0 && y1 <= w.y1) return Seen::all;
  return Seen::part;
}

void clamp_edges(std::vector<Edge>& edges, std::size_t first, const Window& w) {
  thread_local std::vector<Edge> pieces;
  pieces.clear();
  std::size_t kept = first;
  for (std::size_t i = first; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    if (inside(e, w) || has_nan(e)) {
      edges[kept++] = e;
      continue;
    }
    clamp_edge(e, w, pieces);
  }
  edges.resize(kept);
  edges.insert(edges.end(), pieces.begin(), pieces.end());
  // A huge path does not keep its copy's memory on the worker.
  if (pieces.capacity() > (std::size_t{1} << 16)) std::vector<Edge>().swap(pieces);
}

}  // namespace kd_tess
