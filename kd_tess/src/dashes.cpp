#include "kd_tess/dashes.hpp"

#include <algorithm>
#include <array>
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

// A pattern is fine when the pen is wider than many of its pieces: the
// pieces of two legs then overlap at a joint in a grid of (width / spacing)²
// cells, each a polygon of its own for the sweep.
constexpr double kFinePiecesPerHalfWidth = 16;

// The average distance from one on-piece to the next: an odd count repeats
// with the senses swapped, so every entry is on once in two rounds.
double piece_spacing(std::span<const Scalar> pattern) {
  double total = 0;
  for (Scalar v : pattern) total += effective_dash(v);
  return 2 * total / double(pattern.size());
}

struct Zone {
  double from, to;
};

// The stretches of arc length round the contour's joints over which the
// pieces of the two legs would overlap: as far along each leg as the pen
// reaches past the joint on its inner side, half width × tan(turn / 2), at
// most the legs' lengths. Only joints that more than one piece would
// overlap at; sorted, merged and within [0, length].
void joint_zones(std::span<const Point> pts, bool closed, double half_width, double spacing,
                 std::vector<Zone>& zones, double& length) {
  zones.clear();
  const std::size_t n = pts.size();
  std::vector<double> at(n + 1, 0);
  for (std::size_t i = 0; i + 1 < n; ++i)
    at[i + 1] = at[i] + std::hypot(double(pts[i + 1].x) - pts[i].x, double(pts[i + 1].y) - pts[i].y);
  at[n] = at[n - 1] + (closed ? std::hypot(double(pts[0].x) - pts[n - 1].x, double(pts[0].y) - pts[n - 1].y) : 0);
  length = closed ? at[n] : at[n - 1];
  auto seg = [&](std::size_t i) {  // the segment from point i to the next, and its length
    const Point a = pts[i], b = pts[(i + 1) % n];
    return std::array<double, 3>{double(b.x) - a.x, double(b.y) - a.y, (i + 1 < n ? at[i + 1] : at[n]) - at[i]};
  };
  for (std::size_t i = closed ? 0 : 1; i < (closed ? n : n - 1); ++i) {
    const auto in = seg(i == 0 ? n - 1 : i - 1), out = seg(i);
    if (!(in[2] > 0) || !(out[2] > 0)) continue;
    const double c = std::clamp((in[0] * out[0] + in[1] * out[1]) / (in[2] * out[2]), -1.0, 1.0);
    const double most = std::min(in[2], out[2]);
    const double reach = c > -1 ? std::min(most, half_width * std::sqrt((1 - c) / (1 + c))) : most;
    if (!(reach > spacing)) continue;
    if (i == 0) {
      zones.push_back({0, reach});
      zones.push_back({length - reach, length});
    } else {
      zones.push_back({at[i] - reach, at[i] + reach});
    }
  }
  std::sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.from < b.from; });
  std::size_t kept = 0;
  for (const Zone& z : zones) {
    if (kept > 0 && z.from <= zones[kept - 1].to)
      zones[kept - 1].to = std::max(zones[kept - 1].to, z.to);
    else
      zones[kept++] = z;
  }
  zones.resize(kept);
}

// Outlines a fine pattern with butt caps: its pieces as usual away from the
// joints, and each joint's zone as one undashed stretch with its join, so
// that no two pieces overlap there.
void dash_fine_outline(std::span<const Point> pts, bool closed, DashState cursor, const StrokeParams& p,
                       OutlineBuilder& out) {
  thread_local std::vector<Zone> zones;
  double length = 0;
  joint_zones(pts, closed, p.half_width, piece_spacing(cursor.pattern), zones, length);
  // One walker hands out the stretches in order of arc length.
  DashWalker w(pts, closed);
  double walked = 0;
  thread_local std::vector<Point> buf;
  Point q;
  auto stretch = [&](double a, double b) {
    if (!(b > a)) return;
    w.remaining = Scalar(a - walked);
    while (w.step(q)) {
    }
    buf.clear();
    buf.push_back(w.current);
    w.remaining = Scalar(b - a);
    while (w.step(q)) buf.push_back(q);
    walked = b;
    outline_piece(buf, p, out);
  };
  std::size_t z = 0;
  double pos = 0;
  while (pos < length && w.index != kNone) {
    const double len = cursor.remaining;
    const bool on = cursor.on;
    cursor.advance();
    const double a = pos, b = std::min(length, pos + len);
    pos += len;
    if (!on || !(len > 0)) continue;
    double x = a;
    while (z < zones.size() && zones[z].from < b) {
      if (zones[z].from > x) stretch(x, zones[z].from);
      if (zones[z].to > walked) stretch(std::max(walked, zones[z].from), zones[z].to);
      x = std::max(x, zones[z].to);
      if (zones[z].to > b) break;
      ++z;
    }
    if (x < b) stretch(x, b);
  }
  for (; z < zones.size(); ++z)
    if (zones[z].to > walked) stretch(std::max(walked, zones[z].from), zones[z].to);
}

}  // namespace

bool unseen_dash_pattern(std::span<const Scalar> pattern, const Transform& t) {
  if (pattern.empty()) return false;
  // The most the transform stretches a length.
  const double a = t.a, b = t.b, c = t.c, d = t.d;
  const double sum = a * a + b * b + c * c + d * d, det = a * d - b * c;
  const double stretch = std::sqrt((sum + std::sqrt(std::max(0.0, sum * sum - 4 * det * det))) / 2);
  double longest = 0;
  for (Scalar v : pattern) longest = std::max(longest, double(effective_dash(v)));
  return longest * stretch < double(kUnseenDashLength);
}

bool fine_dash_pattern(std::span<const Scalar> pattern, Scalar half_width) {
  if (pattern.empty()) return false;
  const double spacing = piece_spacing(pattern);
  return spacing > 0 && double(half_width) > kFinePiecesPerHalfWidth * spacing;
}

bool dash_outline(std::span<const Point> pts, bool closed, const DashPattern& dash,
                  const StrokeParams& p, OutlineBuilder& out, std::span<const PointTangents> tangents) {
  if (fine_dash_pattern(dash.entries, p.half_width)) {
    auto cursor = DashState::make(dash.entries, dash.phase);
    if (!cursor || pts.size() < 2 || !bounded_pieces(pts, closed, dash.entries)) return false;
    // Round and square caps reach further than the gaps between the pieces:
    // together they are the undashed outline.
    if (p.cap != CapStyle::Butt) return false;
    dash_fine_outline(pts, closed, *cursor, p, out);
    return true;
  }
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
