#include "kd_tess/stroke.hpp"

#include <algorithm>
#include <cmath>

#include "kd/assert.hpp"
#include "kd_tess/dashes.hpp"

namespace kd_tess {

namespace {

constexpr Scalar kTurnDeadZone = 2.384185791015625e-7f;  // 2^-22

Point add(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point scale(Point a, Scalar s) { return {a.x * s, a.y * s}; }
Point neg(Point a) { return {-a.x, -a.y}; }

// A normal at one end of a segment; `tangent` when a curve's tangent gave it
// rather than the chord.
struct EndNormal {
  Point n{};
  bool tangent = false;
  Point chord{};  // the chord's own normal
};

// The angle between two unit normals, 0 to π.
Scalar angle_between(Point a, Point b) { return std::atan2(std::fabs(a.x * b.y - a.y * b.x), a.x * b.x + a.y * b.y); }

// A joint whose tangents turn less than they bend from their chords is a
// smooth meeting of curves (or of a curve and a line along it): it is joined
// from the chords, as every point inside a flattened curve is, and only a true
// corner takes its tangents.
void keep_chords_where_smooth(EndNormal& in, EndNormal& out) {
  if (!in.tangent && !out.tangent) return;
  const Scalar bend = std::max(angle_between(in.n, in.chord), angle_between(out.n, out.chord));
  if (angle_between(in.n, out.n) > bend) return;
  in = {in.chord, false, in.chord};
  out = {out.chord, false, out.chord};
}

struct Emit {
  const StrokeParams& p;
  OutlineBuilder& out;
  void at(Point pt) { out.add(p.transform.apply(pt)); }
  // P + w·u, then P + w·v.
  void offset_pair(Point pt, Point u, Point v) {
    at(add(pt, scale(u, p.half_width)));
    at(add(pt, scale(v, p.half_width)));
  }
  // P + w·(u.x + v.y, u.y − v.x), then P + w·(v.x + v.y, v.y − v.x).
  void square_pair(Point pt, Point u, Point v) {
    const Scalar w = p.half_width;
    at(add(pt, scale(Point{u.x + v.y, u.y - v.x}, w)));
    at(add(pt, scale(Point{v.x + v.y, v.y - v.x}, w)));
  }
  void cap(Point pt, Point n) {
    switch (p.cap) {
      case CapStyle::Butt: offset_pair(pt, neg(n), n); break;
      case CapStyle::Square: square_pair(pt, neg(n), n); break;
      case CapStyle::Round: emit_round_arc(pt, neg(n), n, p.half_width, p, out); break;
    }
  }
  void join(Point pt, EndNormal in, EndNormal out_end) {
    keep_chords_where_smooth(in, out_end);
    const Point n_in = in.n, n_out = out_end.n;
    Scalar c = n_in.x * n_out.y - n_in.y * n_out.x;
    Scalar k = n_in.x * n_out.x + n_in.y * n_out.y;
    bool outer;
    if (scalar_cmp(c, kTurnDeadZone) > 0) {
      outer = true;
    } else if (scalar_cmp(c, -kTurnDeadZone) < 0) {
      outer = false;
    } else {
      if (!(k < 0)) return;  // straight on: nothing on either side
      outer = !std::signbit(c);
    }
    if (!outer) {
      offset_pair(pt, n_in, n_out);
      return;
    }
    switch (p.join.kind) {
      case JoinKind::Miter: {
        const Scalar limit = p.join.miter_limit;
        bool bevel = limit < 1 || 2 / (limit * limit) - 1 > k;
        // At an exact reversal 1 + k is zero and the tip is undefined: a
        // bevel there, whatever the limit.
        Scalar f = p.half_width / (1 + k);
        if (!bevel && (!(1 + k > 0) || !std::isfinite(f))) bevel = true;
        if (bevel) {
          offset_pair(pt, n_in, n_out);
        } else {
          // Beside a curve the outline runs on from the tangent's offset, not
          // along the chord's: the tip alone would widen the mitre.
          if (in.tangent) at(add(pt, scale(n_in, p.half_width)));
          at(add(pt, scale(add(n_in, n_out), f)));
          if (out_end.tangent) at(add(pt, scale(n_out, p.half_width)));
        }
        break;
      }
      case JoinKind::Round: emit_round_arc(pt, n_in, n_out, p.half_width, p, out); break;
      case JoinKind::Bevel: offset_pair(pt, n_in, n_out); break;
    }
  }
};

// The points of a piece, forward or backward, with repeats skipped by the walks.
struct Walk {
  std::span<const Point> pts;
  std::span<const PointTangents> tangents;  // empty, or one per point
  bool backward;
  Scalar half_width;  // the pen's, which bounds how far a tangent may turn it
  std::size_t size() const { return pts.size(); }
  Point operator[](std::size_t i) const { return backward ? pts[pts.size() - 1 - i] : pts[i]; }
  // The curve direction in which the walk leaves point i, or zero.
  Point leave(std::size_t i) const {
    if (tangents.empty()) return {};
    return backward ? neg(tangents[pts.size() - 1 - i].in) : tangents[i].out;
  }
  // The curve direction in which the walk reaches point i, or zero.
  Point reach(std::size_t i) const {
    if (tangents.empty()) return {};
    return backward ? neg(tangents[pts.size() - 1 - i].out) : tangents[i].in;
  }
  // The normals at the start and the end of the segment from point i − 1 to
  // point i: a curve's exact tangent where it has one, else the chord's.
  void segment_normals(std::size_t i, EndNormal& start, EndNormal& end) const {
    const Point a = (*this)[i - 1], b = (*this)[i];
    start.n = end_normal(a, b, leave(i - 1), half_width, &start.tangent);
    end.n = end_normal(a, b, reach(i), half_width, &end.tangent);
    start.chord = end.chord = end_normal(a, b, {}, 0);
  }
};

enum class Start { Dot, Single, Multi };

// Finds the first segment of a walk: its normals at both ends and the index of
// its end point.
Start start_piece(const Walk& w, EndNormal& n_first, EndNormal& n_first_end, std::size_t& second,
                  std::size_t& third) {
  const Point p0 = w[0];
  std::size_t i = 1;
  while (i < w.size() && w[i] == p0) ++i;
  if (i == w.size()) return Start::Dot;
  w.segment_normals(i, n_first, n_first_end);
  second = i;
  std::size_t j = i + 1;
  while (j < w.size() && w[j] == w[i]) ++j;
  third = j;
  return j == w.size() ? Start::Single : Start::Multi;
}

// The joins of a walk from its second distinct point on; `n_prev` is the
// normal at the end of the segment that reaches it.
void emit_joins(const Walk& w, std::size_t joint, EndNormal n_prev, Emit& e) {
  Point at = w[joint];
  for (std::size_t k = joint + 1; k < w.size(); ++k) {
    Point q = w[k];
    if (q == at) continue;
    EndNormal n_start, n_end;
    w.segment_normals(k, n_start, n_end);
    e.join(at, n_prev, n_start);
    n_prev = n_end;
    at = q;
  }
}

// Distance of m from the line through s and e (NaN for a zero chord).
Scalar chord_distance(Point s, Point e, Point m) {
  Point d = sub(e, s);
  return std::fabs((s.y - m.y) * d.x - (s.x - m.x) * d.y) / std::sqrt(d.x * d.x + d.y * d.y);
}

struct Arc {
  Point c, r;
  Scalar sweep;
  const StrokeParams& p;
  // Stroke space.
  Point local_at(Scalar t) const {
    Scalar th = t * sweep, cs = std::cos(th), sn = std::sin(th);
    return {c.x + r.x * cs - r.y * sn, c.y + r.x * sn + r.y * cs};
  }
  Point at(Scalar t) const { return p.transform.apply(local_at(t)); }
  // How the part t0..t1 (of at most half a turn) meets the window: judged by
  // the rectangle on its chord as high as the arc bulges, which holds it.
  Seen seen(Scalar t0, Scalar t1) const {
    const Point s = local_at(t0), e = local_at(t1), m = local_at(t0 + (t1 - t0) * 0.5f);
    const Point bulge = sub(m, scale(add(s, e), 0.5f));
    const Point corners[4] = {p.transform.apply(s), p.transform.apply(e), p.transform.apply(add(s, bulge)),
                              p.transform.apply(add(e, bulge))};
    return seen_in(corners, p.window);
  }
};

// `clipped`: the range may reach outside the window.
void subdivide_arc(const Arc& a, Scalar t0, Scalar t1, Point s, Point e, Scalar tol,
                   OutlineBuilder& out, int depth, bool clipped) {
  while (depth < kMaxArcDepth) {
    if (clipped) {
      // A part that cannot be seen keeps its chord.
      const Seen v = a.seen(t0, t1);
      if (v == Seen::none) return;
      clipped = v == Seen::part;
    }
    Scalar tm = t0 + (t1 - t0) * 0.5f;
    Point m = a.at(tm);
    if (!(chord_distance(s, e, m) > tol)) return;
    subdivide_arc(a, t0, tm, s, m, tol, out, depth + 1, clipped);
    out.add(m);
    t0 = tm;
    s = m;
    ++depth;
  }
}

}  // namespace

void OutlineBuilder::add(Point q) {
  if (!std::isfinite(q.x) || !std::isfinite(q.y)) return;
  if (!started) {
    first = last = q;
    started = true;
    return;
  }
  Edge e;
  if (make_edge(last, q, shape, e)) tess->edges.push_back(e);
  last = q;
}

void OutlineBuilder::close() {
  if (started) {
    Edge e;
    if (make_edge(last, first, shape, e)) tess->edges.push_back(e);
    last = first;
  }
  started = false;
}

bool segment_normal(Point a, Point b, Point& n) {
  Point d = sub(b, a);
  if (d.x == 0 && d.y == 0) return false;
  Scalar inv = 1 / std::sqrt(d.x * d.x + d.y * d.y);
  n = {d.y * inv, -d.x * inv};
  return true;
}

Point end_normal(Point a, Point b, Point t, Scalar half_width, bool* from_tangent) {
  Point n{1, 0};
  segment_normal(a, b, n);
  if (from_tangent) *from_tangent = false;
  // The flattening of a tiny cusp can leave a chord that runs against its
  // curve's end tangent: the chord is kept then.
  const Point chord = sub(b, a);
  if (!(t.x * chord.x + t.y * chord.y > 0)) return n;
  const Scalar big = std::max(std::fabs(t.x), std::fabs(t.y));
  Point m;
  if (!std::isfinite(big) || !segment_normal({0, 0}, scale(t, 1 / big), m) || m == n) return n;
  // On a chord short beside the pen the tangent's offset would cross the
  // chord's, and the outline would fold over: the chord is kept there too.
  const Scalar across = std::fabs(m.x * n.y - m.y * n.x) * half_width;
  if (!(across <= 0.5f * std::sqrt(chord.x * chord.x + chord.y * chord.y))) return n;
  if (from_tangent) *from_tangent = true;
  return m;
}

void emit_round_arc(Point c, Point from, Point to, Scalar r, const StrokeParams& p,
                    OutlineBuilder& out) {
  Scalar sweep = std::atan2(from.x * to.y - from.y * to.x, from.x * to.x + from.y * to.y);
  Arc a{c, scale(from, r), sweep, p};
  Point s = p.transform.apply(add(c, a.r));
  Point e = p.transform.apply(add(c, scale(to, r)));
  out.add(s);
  // A NaN tolerance keeps the end points only; a tiny one is bounded.
  Scalar tol = p.tolerance;
  if (tol < kMinArcTolerance) tol = kMinArcTolerance;
  subdivide_arc(a, 0, 1, s, e, tol, out, 0, p.window.bounded());
  out.add(e);
}

void outline_dot(Point pt, Point n, const StrokeParams& p, OutlineBuilder& out) {
  Emit e{p, out};
  const Point d{-n.y, n.x};
  const Scalar w = p.half_width;
  switch (p.cap) {
    case CapStyle::Round:
      emit_round_arc(pt, neg(n), n, w, p, out);
      emit_round_arc(pt, n, neg(n), w, p, out);
      break;
    case CapStyle::Square:
      e.at(add(pt, scale(sub(neg(n), d), w)));
      e.at(add(pt, scale(sub(n, d), w)));
      e.at(add(pt, scale(add(n, d), w)));
      e.at(add(pt, scale(add(neg(n), d), w)));
      break;
    case CapStyle::Butt:
      e.at(sub(pt, scale(n, w)));
      e.at(add(pt, scale(n, w)));
      e.at(add(pt, scale(n, w)));
      e.at(sub(pt, scale(n, w)));
      break;
  }
  out.close();
}

void outline_piece(std::span<const Point> pts, const StrokeParams& p, OutlineBuilder& out,
                   std::span<const PointTangents> tangents) {
  if (pts.empty()) return;
  if (tangents.size() != pts.size()) tangents = {};
  Emit e{p, out};
  Walk fwd{pts, tangents, false, p.half_width};
  EndNormal n, n_next;
  std::size_t second = 0, third = 0;
  switch (start_piece(fwd, n, n_next, second, third)) {
    case Start::Dot:
      outline_dot(pts[0], {1, 0}, p, out);
      return;
    case Start::Single:
      e.cap(fwd[0], n.n);
      e.cap(fwd[second], neg(n_next.n));
      out.close();
      return;
    case Start::Multi:
      break;
  }
  e.cap(fwd[0], n.n);
  emit_joins(fwd, second, n_next, e);
  Walk back{pts, tangents, true, p.half_width};
  EndNormal n_end, nb_next;
  std::size_t b2 = 0, b3 = 0;
  if (start_piece(back, n_end, nb_next, b2, b3) != Start::Multi)
    KD_UNREACHABLE("When there is a forward `JoinsIter`, there should be a backward version as well");
  e.cap(back[0], n_end.n);
  emit_joins(back, b2, nb_next, e);
  out.close();
}

void outline_closed_contour(std::span<const Point> pts, const StrokeParams& p, OutlineBuilder& out,
                            std::span<const PointTangents> tangents) {
  if (pts.empty()) return;
  if (tangents.size() != pts.size()) tangents = {};
  Emit e{p, out};
  // last, all points, first: the joins fall on every vertex, the closing one too.
  thread_local std::vector<Point> seq;
  thread_local std::vector<PointTangents> tseq;
  seq.clear();
  seq.push_back(pts.back());
  seq.insert(seq.end(), pts.begin(), pts.end());
  seq.push_back(pts.front());
  tseq.clear();
  if (!tangents.empty()) {
    tseq.push_back(tangents.back());
    tseq.insert(tseq.end(), tangents.begin(), tangents.end());
    tseq.push_back(tangents.front());
  }
  Walk fwd{seq, tseq, false, p.half_width};
  EndNormal n, n_next;
  std::size_t second = 0, third = 0;
  Start st = start_piece(fwd, n, n_next, second, third);
  if (st == Start::Dot) {
    if (p.join.kind == JoinKind::Round) {
      outline_dot(pts[0], {1, 0}, p, out);
    } else {
      e.at(sub(pts[0], Point{p.half_width, 0}));
      e.at(add(pts[0], Point{p.half_width, 0}));
      out.close();
    }
    return;
  }
  emit_joins(fwd, second, n_next, e);
  out.close();
  Walk back{seq, tseq, true, p.half_width};
  EndNormal nb, nb_next;
  std::size_t b2 = 0, b3 = 0;
  Start bs = start_piece(back, nb, nb_next, b2, b3);
  if (bs == Start::Dot) KD_UNREACHABLE("");
  emit_joins(back, b2, nb_next, e);
  out.close();
}

std::uint64_t add_outline_shape(Tessellator& solid, const Transform& t, bool is_clip) {
  return solid.add_shape(t.determinant() < 0 ? inside_positive : inside_negative, is_clip);
}

void stroke_subpath(Tessellator& solid, std::uint64_t shape, std::vector<Edge>* centre_line,
                    const StrokeSubpath& sp, const StrokeParams& p, const DashPattern& dash) {
  if (sp.points.empty()) return;
  OutlineBuilder out(solid, shape);
  const bool outline = p.half_width > 0 && std::isfinite(p.half_width);
  if (sp.points.size() == 1) {
    if (outline && sp.has_segment && p.cap == CapStyle::Round) outline_dot(sp.points[0], {1, 0}, p, out);
    return;
  }
  const bool unseen = unseen_dash_pattern(dash.entries, p.transform);
  const bool dashed = !dash.entries.empty() && !unseen;
  if (outline) {
    if (!dashed || !dash_outline(sp.points, sp.closed, dash, p, out, sp.tangents)) {
      if (sp.closed)
        outline_closed_contour(sp.points, p, out, sp.tangents);
      else
        outline_piece(sp.points, p, out, sp.tangents);
    }
  }
  if (!centre_line) return;
  if (!dash.entries.empty()) {
    bool any = false;
    for (Scalar v : dash.entries) any = any || effective_dash(v) > 0;
    if (!any) return;  // no usable dash at all: no centre line
    if (dashed && DashState::make(dash.entries, dash.phase) &&
        dash_centre_line(sp.points, sp.closed, dash, p.transform, *centre_line))
      return;
  }
  // Undashed centre line: one free segment per segment, the closing one too.
  const std::size_t n = sp.points.size();
  const std::size_t segs = sp.closed ? n : n - 1;
  for (std::size_t i = 0; i < segs; ++i) {
    Edge e;
    if (make_edge(p.transform.apply(sp.points[i]), p.transform.apply(sp.points[(i + 1) % n]), kNone, e))
      centre_line->push_back(e);
  }
}

}  // namespace kd_tess
