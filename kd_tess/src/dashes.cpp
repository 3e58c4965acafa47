#include "kd_tess/dashes.hpp"

#include <cmath>
#include <limits>

namespace kd_tess {

namespace {

constexpr Scalar kDz = kDashDeadZone;

Scalar eff(std::span<const Scalar> pat, std::uint64_t i) { return effective_dash(pat[i]); }

// Parity of trunc(r / t), saturating for huge quotients.
bool odd_quotient(Scalar r, Scalar t) {
  double q = std::trunc(double(r) / double(t));
  if (!(q < 9.2e18)) q = 9.2e18;
  return (static_cast<std::uint64_t>(q) & 1) != 0;
}

}  // namespace

std::optional<DashState> DashState::make(std::span<const Scalar> pattern, Scalar phase) {
  const std::uint64_t n = pattern.size();
  if (n == 0) return std::nullopt;
  Scalar total = 0, longest = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    total += eff(pattern, i);
    longest = std::max(longest, eff(pattern, i));
  }
  // With every usable entry inside the dead zone the walk would never move
  // and would add dots forever: such a pattern gives no cursor.
  if (!(longest > kDz)) return std::nullopt;
  if (!std::isfinite(phase)) phase = 0;
  DashState s{pattern, 0, true, 0};
  if (std::fabs(phase) <= kDz) {
    s.remaining = eff(pattern, 0);
    return s;
  }
  if (phase > kDz) {
    Scalar r = phase - eff(pattern, 0);
    bool wrapped = false;
    while (r > kDz) {
      s.on = !s.on;
      if (s.index == n - 1) {
        wrapped = true;
        break;
      }
      ++s.index;
      r -= eff(pattern, s.index);
    }
    if (!wrapped) {
      if (r < -kDz) {
        s.remaining = -r;
      } else {
        s.index = (s.index + 1) % n;
        s.on = !s.on;
        s.remaining = eff(pattern, s.index);
      }
      return s;
    }
    // r = phase − total here: reduce it to one period.
    Scalar c = std::fmod(r, total);
    if ((n & 1) && odd_quotient(r, total)) s.on = !s.on;
    s.index = 0;
    if (c <= kDz) {
      s.remaining = eff(pattern, 0);
      return s;
    }
    Scalar rest = s.skip(c);
    if (rest < -kDz) {
      s.remaining = -rest;
    } else {
      s.index = (s.index + 1) % n;
      s.on = !s.on;
      s.remaining = eff(pattern, s.index);
    }
    return s;
  }
  // Negative phase: walk backward from the last entry, which is off.
  auto walk_back = [&](Scalar r, bool on, bool& wrapped, DashState& out) {
    std::uint64_t idx = n - 1;
    wrapped = false;
    for (;;) {
      Scalar len = eff(pattern, idx);
      Scalar d = r - len;
      if (d < -kDz) {
        out = DashState{pattern, idx, on, r};
        return r;
      }
      if (std::fabs(d) <= kDz) {
        if (len > 0) {
          out = DashState{pattern, idx, on, len};
        } else {
          // An entry of length 0 met at its start: the following entry.
          std::uint64_t nx = (idx + 1) % n;
          out = DashState{pattern, nx, !on, eff(pattern, nx)};
        }
        return r;
      }
      r = d;
      on = !on;
      idx = idx == 0 ? n - 1 : idx - 1;
      if (idx == n - 1) {
        wrapped = true;
        out = DashState{pattern, idx, on, 0};
        return r;
      }
    }
  };
  bool wrapped = false;
  DashState found;
  Scalar r = walk_back(-phase, false, wrapped, found);
  if (!wrapped) return found;
  bool on = found.on;
  Scalar c = std::fmod(r, total);
  if ((n & 1) && odd_quotient(r, total)) on = !on;
  if (c <= kDz) return DashState{pattern, 0, !on, eff(pattern, 0)};
  walk_back(c, on, wrapped, found);
  if (wrapped) return DashState{pattern, 0, !on, eff(pattern, 0)};
  return found;
}

bool DashState::advance() {
  bool was = on;
  on = !on;
  index = (index + 1) % pattern.size();
  remaining = eff(pattern, index);
  return was;
}

Scalar DashState::skip(Scalar distance) {
  const std::uint64_t start = index;
  for (;;) {
    distance -= eff(pattern, index);
    if (distance <= kDz) return distance;
    on = !on;
    index = (index + 1) % pattern.size();
    if (index == start) return distance;
  }
}

DashWalker::DashWalker(std::span<const Point> pts, bool is_closed)
    : points(pts), index(pts.size() > 1 ? 1 : kNone), current(pts.empty() ? Point{} : pts[0]),
      closed(is_closed) {
  if (closed && pts.size() == 1) index = 0;
}

bool DashWalker::step(Point& out) {
  if (index == kNone || !(remaining > kDz)) return false;
  const Point v = points[index];
  const Point d{v.x - current.x, v.y - current.y};
  const Scalar len = std::sqrt(d.x * d.x + d.y * d.y);
  const Scalar rest = remaining - len;
  if (rest < -kDz) {
    const Scalar f = remaining / len;
    Point next{current.x + d.x * f, current.y + d.y * f};
    if (len > 0) {
      seg_from = current;
      seg_to = v;
    }
    current = next;
    vertex = kNone;
    cut = true;
  } else {
    if (len > 0) {
      seg_from = current;
      seg_to = v;
    }
    current = v;
    vertex = index;
    if (index == 0 && closed) {
      index = kNone;  // back at the first point: the closing segment is done
    } else if (index + 1 == points.size()) {
      index = closed ? 0 : kNone;
    } else {
      ++index;
    }
    cut = false;
  }
  remaining = rest;
  out = current;
  return true;
}

namespace {

Scalar contour_length(std::span<const Point> pts, bool closed) {
  double len = 0;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) len += std::hypot(pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y);
  if (closed && pts.size() > 1) len += std::hypot(pts[0].x - pts.back().x, pts[0].y - pts.back().y);
  return Scalar(len);
}

// Whether the pattern cuts the contour into a bounded number of pieces.
bool bounded_pieces(std::span<const Point> pts, bool closed, std::span<const Scalar> pattern) {
  Scalar total = 0;
  for (Scalar v : pattern) total += effective_dash(v);
  double pieces = double(contour_length(pts, closed)) / double(total) * double(pattern.size());
  return pieces < double(kMaxDashPieces);
}

// Cuts the contour into its on-pieces, each with the tangents of the contour
// points it holds (none where it was cut), and its dots.
template <class OnPiece, class OnDot>
bool dash_loop(std::span<const Point> pts, bool closed, const DashPattern& dash,
               std::span<const PointTangents> tangents, OnPiece&& piece, OnDot&& dot) {
  auto cursor = DashState::make(dash.entries, dash.phase);
  if (!cursor || pts.size() < 2 || !bounded_pieces(pts, closed, dash.entries)) return false;
  if (tangents.size() != pts.size()) tangents = {};
  DashWalker w(pts, closed);
  thread_local std::vector<Point> buf;
  thread_local std::vector<PointTangents> tbuf;
  auto tangents_here = [&]() { return tangents.empty() || w.vertex == kNone ? PointTangents{} : tangents[w.vertex]; };
  Point q;
  while (w.index != kNone) {
    const Scalar len = cursor->remaining;
    const bool on = cursor->on;
    cursor->advance();
    if (on && len > 0) {
      w.remaining = len;
      buf.clear();
      tbuf.clear();
      buf.push_back(w.current);
      if (!tangents.empty()) tbuf.push_back(tangents_here());
      while (w.step(q)) {
        buf.push_back(q);
        if (!tangents.empty()) tbuf.push_back(tangents_here());
      }
      piece(std::span<const Point>(buf), std::span<const PointTangents>(tbuf));
    } else if (on) {
      dot(w.current, end_normal(w.current, w.points[w.index], tangents_here().out));
    } else {
      w.remaining = len;
      while (w.step(q)) {
      }
    }
  }
  // A dash or gap that ended exactly at the contour's end: the next entry, if
  // on, leaves a dot there, oriented along the last segment.
  if (std::fabs(w.remaining) <= kDz && cursor->advance())
    dot(w.current, end_normal(w.seg_from, w.seg_to, tangents_here().in));
  return true;
}

}  // namespace

bool dash_outline(std::span<const Point> pts, bool closed, const DashPattern& dash,
                  const StrokeParams& p, OutlineBuilder& out, std::span<const PointTangents> tangents) {
  return dash_loop(
      pts, closed, dash, tangents,
      [&](std::span<const Point> piece, std::span<const PointTangents> t) { outline_piece(piece, p, out, t); },
      [&](Point at, Point n) { outline_dot(at, n, p, out); });
}

bool dash_centre_line(std::span<const Point> pts, bool closed, const DashPattern& dash,
                      const Transform& t, std::vector<Edge>& out) {
  return dash_loop(
      pts, closed, dash, {},
      [&](std::span<const Point> piece, std::span<const PointTangents>) {
        Point prev = t.apply(piece[0]);
        for (std::size_t i = 1; i < piece.size(); ++i) {
          Point q = t.apply(piece[i]);
          Edge e;
          if (make_edge(prev, q, kNone, e)) {
            out.push_back(e);
            prev = q;
          }
        }
      },
      [](Point, Point) {});
}

}  // namespace kd_tess
