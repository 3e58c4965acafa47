#include "kd_tess/tessellator/line_tessellator.hpp"

#include <algorithm>
#include <cmath>

#include "kd_tess/tessellator/solid_tessellator.hpp"

namespace kd_tess {

namespace {

struct Seg {
  double ax, ay, bx, by;
};

Seg path_order(const Edge& e) {
  // Back to the order the path ran in: direction +1 runs from top to bottom.
  if (e.direction > 0) return {e.x_top, e.y_top, e.x_bottom, e.y_bottom};
  return {e.x_bottom, e.y_bottom, e.x_top, e.y_top};
}

// Whether p lies on the closed segment e, within rounding of its coordinates.
bool on_edge(const Edge& e, double px, double py) {
  double ax = e.x_top, ay = e.y_top, bx = e.x_bottom, by = e.y_bottom;
  double dx = bx - ax, dy = by - ay;
  double len = std::hypot(dx, dy);
  double scale = std::max({std::fabs(ax), std::fabs(ay), std::fabs(bx), std::fabs(by), 1.0});
  if (std::fabs(dx * (py - ay) - dy * (px - ax)) > len * scale * 4e-7) return false;
  double t = ((px - ax) * dx + (py - ay) * dy) / (len * len);
  return t >= -1e-9 && t <= 1 + 1e-9;
}

// The clip's edges bucketed by rows of y, so that a point or a segment meets
// only the edges near it.
struct ClipIndex {
  std::vector<Edge> edges;
  std::vector<std::vector<std::uint32_t>> rows;
  double y0 = 0, row_height = 1;

  explicit ClipIndex(const LineTessellator& t) {
    for (const Edge& e : t.edges)
      if (e.shape != kNone) edges.push_back(e);
    if (edges.empty()) return;
    double lo = edges[0].y_top, hi = edges[0].y_bottom;
    for (const Edge& e : edges) {
      lo = std::min<double>(lo, e.y_top);
      hi = std::max<double>(hi, e.y_bottom);
    }
    std::size_t n = std::clamp<std::size_t>(std::size_t(std::sqrt(double(edges.size()))), 1, 256);
    y0 = lo;
    row_height = hi > lo ? (hi - lo) / double(n) : 1;
    if (!std::isfinite(row_height) || row_height <= 0) {
      n = 1;
      row_height = 1;
    }
    rows.resize(n);
    for (std::uint32_t i = 0; i < edges.size(); ++i)
      for (std::size_t r = row(edges[i].y_top); r <= row(edges[i].y_bottom); ++r) rows[r].push_back(i);
  }
  std::size_t row(double y) const {
    double r = std::floor((y - y0) / row_height);
    if (!(r > 0)) return 0;
    return std::min<std::size_t>(std::size_t(std::min(r, 1e9)), rows.size() - 1);
  }
};

// Inside every clip shape, or on the boundary of the ones it is not inside.
bool in_clip(const LineTessellator& t, const ClipIndex& clip, double px, double py,
             std::vector<std::int32_t>& winding, std::vector<std::uint8_t>& on_boundary) {
  std::fill(winding.begin(), winding.end(), 0);
  std::fill(on_boundary.begin(), on_boundary.end(), 0);
  if (!clip.rows.empty()) {
    for (std::uint32_t i : clip.rows[clip.row(py)]) {
      const Edge& e = clip.edges[i];
      if (on_edge(e, px, py)) on_boundary[e.shape] = 1;
      // A ray towards +x, edges counted half-open in y.
      if (e.y_top <= py && py < e.y_bottom) {
        double x = e.x_top + (py - e.y_top) * (double(e.x_bottom) - e.x_top) / (double(e.y_bottom) - e.y_top);
        if (x > px) winding[e.shape] += e.direction;
      }
    }
  }
  for (std::size_t s = 0; s < t.shapes.size(); ++s)
    if (!on_boundary[s] && !t.shapes[s].inside(winding[s])) return false;
  return true;
}

}  // namespace

LinePolylines clip_free_segments(const LineTessellator& t) {
  LinePolylines out;
  std::vector<std::int32_t> winding(t.shapes.size());
  std::vector<std::uint8_t> on_boundary(t.shapes.size());
  std::vector<double> cuts;
  const ClipIndex clip(t);
  std::vector<std::uint64_t> seen(clip.edges.size(), kNone);
  std::uint64_t segment_id = 0;
  auto write = [&](Point p) -> std::uint64_t {
    if (!out.points.empty() && out.points.back() == p) return out.points.size() - 1;
    out.points.push_back(p);
    return out.points.size() - 1;
  };
  for (const Edge& fe : t.edges) {
    if (fe.shape != kNone) continue;
    const Seg s = path_order(fe);
    const double dx = s.bx - s.ax, dy = s.by - s.ay;
    if (dx == 0 && dy == 0) continue;
    cuts.assign({0.0, 1.0});
    // Every place a clip edge crosses or touches the segment cuts it.
    ++segment_id;
    const std::size_t r0 = clip.rows.empty() ? 1 : clip.row(std::min(s.ay, s.by));
    const std::size_t r1 = clip.rows.empty() ? 0 : clip.row(std::max(s.ay, s.by));
    const double sx0 = std::min(s.ax, s.bx), sx1 = std::max(s.ax, s.bx);
    for (std::size_t r = r0; r <= r1; ++r)
    for (std::uint32_t ci : clip.rows[r]) {
      if (seen[ci] == segment_id) continue;
      seen[ci] = segment_id;
      const Edge& ce = clip.edges[ci];
      if (std::max(ce.x_top, ce.x_bottom) < sx0 || std::min(ce.x_top, ce.x_bottom) > sx1) continue;
      const double ex = double(ce.x_bottom) - ce.x_top, ey = double(ce.y_bottom) - ce.y_top;
      const double den = dx * ey - dy * ex;
      const double qx = ce.x_top - s.ax, qy = ce.y_top - s.ay;
      if (den != 0) {
        double u = (qx * ey - qy * ex) / den;  // along the free segment
        double v = (qx * dy - qy * dx) / den;  // along the clip edge
        if (u > 0 && u < 1 && v >= 0 && v <= 1) cuts.push_back(u);
      }
      // Clip edge ends lying on the segment (collinear runs, touching corners).
      for (auto [px, py] : {std::pair<double, double>{ce.x_top, ce.y_top}, {ce.x_bottom, ce.y_bottom}}) {
        double u = ((px - s.ax) * dx + (py - s.ay) * dy) / (dx * dx + dy * dy);
        if (u > 0 && u < 1 && std::fabs(dx * (py - s.ay) - dy * (px - s.ax)) <= std::hypot(dx, dy) * 1e-6)
          cuts.push_back(u);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    auto at = [&](double u) -> Point {
      if (u == 0) return {Scalar(s.ax), Scalar(s.ay)};
      if (u == 1) return {Scalar(s.bx), Scalar(s.by)};
      return {Scalar(s.ax + dx * u), Scalar(s.ay + dy * u)};
    };
    std::uint64_t open = kNone;  // polyline being extended along this segment
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      double mid = (cuts[i] + cuts[i + 1]) / 2;
      bool inside = in_clip(t, clip, s.ax + dx * mid, s.ay + dy * mid, winding, on_boundary);
      if (!inside) {
        open = kNone;
        continue;
      }
      Point a = at(cuts[i]), b = at(cuts[i + 1]);
      if (a == b) continue;
      if (open == kNone) {
        out.polylines.push_back({write(a)});
        open = out.polylines.size() - 1;
      }
      // A straight piece: the inner cut points of one run are not written.
      auto& line = out.polylines[open];
      std::uint64_t bi = write(b);
      if (line.size() >= 2) line.back() = bi; else line.push_back(bi);
    }
  }
  return out;
}

std::optional<ColorMesh> build_line_mesh(LineTessellator& tess, const LineTessellator& clip,
                                         bool& free_segments, const MeshPaint& paint) {
  LineTessellator taken = std::move(tess);
  tess = clone_shapes(clip);
  if (!free_segments) return std::nullopt;
  free_segments = false;
  LinePolylines lines = clip_free_segments(taken);
  if (lines.polylines.empty()) return std::nullopt;
  ColorMesh mesh;
  // Points shared by polylines (a V, a closed outline) share one vertex.
  VertexMap map(lines.points.size());
  BBox bbox;
  std::vector<std::uint32_t> index_of(lines.points.size());
  for (std::size_t i = 0; i < lines.points.size(); ++i) {
    const Point p = lines.points[i];
    std::uint64_t found = map.find(p.x, p.y);
    if (found == kNone) {
      found = mesh.vertices.size();
      map.insert(p.x, p.y, static_cast<std::uint32_t>(found));
      mesh.vertices.push_back(make_color_vertex(p.x, p.y, paint));
      bbox.add(p.x, p.y);
    }
    index_of[i] = static_cast<std::uint32_t>(found);
  }
  for (const auto& line : lines.polylines)
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      mesh.indices.push_back(index_of[line[k]]);
      mesh.indices.push_back(index_of[line[k + 1]]);
    }
  if (mesh.vertices.empty() || mesh.indices.empty()) return std::nullopt;
  mesh.vertices.shrink_to_fit();
  mesh.indices.shrink_to_fit();
  mesh.layer = paint.layer;
  mesh.z = paint.z;
  mesh.bbox = bbox.to_array();
  mesh.color = {paint.r, paint.g, paint.b};
  mesh.alpha = paint.alpha;
  return mesh;
}

}  // namespace kd_tess
