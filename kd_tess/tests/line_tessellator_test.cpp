// Centre lines clipped to the clip region and built into line meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kd_tess/tessellator/line_tessellator.hpp"
#include "region_reference.hpp"

using namespace kd_tess;
namespace rr = region_reference;

namespace {

using Pts = std::vector<Point>;

LineTessellator with_clip(const Pts& poly, WindingRule rule = inside_nonzero) {
  LineTessellator t;
  t.add_polygon(poly, t.add_shape(rule, true));
  return t;
}

void add_free(LineTessellator& t, Point a, Point b) {
  Edge e;
  if (make_edge(a, b, kNone, e)) t.edges.push_back(e);
}

bool point_less(Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// The pieces as point lists, each read from its smaller end (x, then y), in
// sorted order: the sweep's own direction and numbering are not what is tested.
std::vector<Pts> lines_of(const LineTessellator& t) {
  LinePolylines l = clip_free_segments(t);
  std::vector<Pts> out;
  for (const auto& line : l.polylines) {
    Pts p;
    for (auto i : line) p.push_back(l.points[i]);
    if (point_less(p.back(), p.front())) std::reverse(p.begin(), p.end());
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const Pts& a, const Pts& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), point_less);
  });
  return out;
}

const Pts kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};

}  // namespace

TEST(LineTessellator, SegmentsAgainstARectangle) {
  struct Case {
    const char* name;
    Point a, b;
    std::vector<Pts> expect;
  } cases[] = {
      {"inside", {2, 2}, {8, 5}, {{{2, 2}, {8, 5}}}},
      {"outside", {12, 2}, {18, 5}, {}},
      {"crossing once", {5, 5}, {15, 5}, {{{5, 5}, {10, 5}}}},
      {"crossing twice", {-5, 2}, {15, 2}, {{{0, 2}, {10, 2}}}},
      {"along the left edge", {0, 2}, {0, 8}, {{{0, 2}, {0, 8}}}},
      {"along the top edge", {2, 0}, {8, 0}, {{{2, 0}, {8, 0}}}},
      {"horizontal half inside", {5, 3}, {20, 3}, {{{5, 3}, {10, 3}}}},
      {"on the top edge and beyond", {-4, 0}, {4, 0}, {{{0, 0}, {4, 0}}}},
      {"diagonal through a corner", {-5, -5}, {15, 15}, {{{0, 0}, {10, 10}}}},
  };
  for (const Case& c : cases) {
    LineTessellator t = with_clip(kSquare);
    add_free(t, c.a, c.b);
    EXPECT_EQ(lines_of(t), c.expect) << c.name;
  }
}

TEST(LineTessellator, CrossingSegmentsStayWholeAndClipsIntersect) {
  LineTessellator t = with_clip(kSquare);
  add_free(t, {1, 1}, {9, 9});
  add_free(t, {1, 9}, {9, 1});
  EXPECT_EQ(lines_of(t), (std::vector<Pts>{{{1, 1}, {9, 9}}, {{1, 9}, {9, 1}}}));
  // Two clip shapes: the region is their intersection.
  LineTessellator u = with_clip(kSquare);
  u.add_polygon(Pts{{5, -5}, {20, -5}, {20, 20}, {5, 20}}, u.add_shape(inside_nonzero, true));
  add_free(u, {-5, 5}, {25, 5});
  EXPECT_EQ(lines_of(u), (std::vector<Pts>{{{5, 5}, {10, 5}}}));
  // An even-odd ring: the hole cuts the line in two.
  LineTessellator ring = with_clip(kSquare, inside_even_odd);
  ring.add_polygon(Pts{{3, 3}, {7, 3}, {7, 7}, {3, 7}}, 0);
  add_free(ring, {-1, 5}, {11, 5});
  EXPECT_EQ(lines_of(ring), (std::vector<Pts>{{{0, 5}, {3, 5}}, {{7, 5}, {10, 5}}}));
}

TEST(LineMesh, BuildsSharesVerticesAndResets) {
  LineTessellator clip = with_clip(kSquare);
  LineTessellator t = clone_shapes(clip);
  bool flag = false;
  add_free(t, {1, 1}, {5, 5});
  EXPECT_FALSE(build_line_mesh(t, clip, flag, MeshPaint{}));  // no stroke since the last build
  EXPECT_EQ(t.edges.size(), clip.edges.size());
  // A V: both segments end in one point, which is one vertex.
  add_free(t, {1, 1}, {5, 5});
  add_free(t, {9, 1}, {5, 5});
  flag = true;
  MeshPaint paint{0, 1, 0, 1, 4, 2};
  auto mesh = build_line_mesh(t, clip, flag, paint);
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(flag);
  EXPECT_EQ(mesh->vertices.size(), 3u);
  EXPECT_EQ(mesh->indices.size(), 4u);
  EXPECT_EQ(mesh->vertices[0].g, 255);
  EXPECT_EQ(mesh->bbox, (std::array<float, 4>{1, 1, 9, 5}));
  EXPECT_EQ(t.edges.size(), clip.edges.size());
  // Wholly outside: none.
  add_free(t, {20, 20}, {30, 30});
  flag = true;
  EXPECT_FALSE(build_line_mesh(t, clip, flag, paint));
}

TEST(LineTessellatorProperty, PiecesCoverExactlyTheInsideOfRandomClips) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> u(0, 100);
  for (int iter = 0; iter < 150; ++iter) {
    rr::RefShape clip;
    clip.clip = true;
    clip.even_odd = iter % 2 == 1;
    rr::Poly poly;
    for (int k = 0; k < 3 + iter % 6; ++k) poly.pts.push_back({u(rng), u(rng)});
    clip.polys.push_back(poly);
    LineTessellator t = with_clip(poly.pts, clip.even_odd ? inside_even_odd : inside_nonzero);
    Point a{u(rng), u(rng)}, b{u(rng), u(rng)};
    add_free(t, a, b);
    double got = 0;
    for (const Pts& line : lines_of(t))
      for (std::size_t k = 0; k + 1 < line.size(); ++k) {
        got += std::hypot(line[k + 1].x - line[k].x, line[k + 1].y - line[k].y);
        // Every piece's middle lies in the clip.
        double mx = (line[k].x + line[k + 1].x) / 2.0, my = (line[k].y + line[k + 1].y) / 2.0;
        EXPECT_TRUE(rr::rule(clip, rr::winding(clip, mx, my))) << "case " << iter;
      }
    // The inside length by dense sampling.
    const int n = 20000;
    double len = std::hypot(b.x - a.x, b.y - a.y), inside = 0;
    for (int i = 0; i < n; ++i) {
      double s = (i + 0.5) / n;
      if (rr::rule(clip, rr::winding(clip, a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s))) inside += len / n;
    }
    EXPECT_NEAR(got, inside, len * 2e-4 + 1e-3) << "case " << iter;
  }
}

// ---- exact reference ----------------------------------------------------------

namespace {

struct ClipShape {
  std::vector<Pts> polys;
  bool even_odd = false;
};

struct ClipScene {
  std::vector<ClipShape> clips;
  std::vector<std::pair<Point, Point>> segments;

  LineTessellator tessellator() const {
    LineTessellator t;
    for (const ClipShape& c : clips) {
      auto shape = t.add_shape(c.even_odd ? inside_even_odd : inside_nonzero, true);
      for (const Pts& p : c.polys) t.add_polygon(p, shape);
    }
    for (auto [a, b] : segments) add_free(t, a, b);
    return t;
  }
};

struct DPoint {
  double x, y;
};

// Winding of a shape's polygons at p, by a ray towards +x.
int ref_winding(const ClipShape& c, DPoint p) {
  int w = 0;
  for (const Pts& poly : c.polys) {
    const std::size_t n = poly.size();
    if (n < 3) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const double ax = poly[i].x, ay = poly[i].y, bx = poly[(i + 1) % n].x, by = poly[(i + 1) % n].y;
      if ((ay <= p.y) != (by <= p.y)) {
        const double xc = ax + (p.y - ay) * (bx - ax) / (by - ay);
        if (xc > p.x) w += by > ay ? 1 : -1;
      }
    }
  }
  return w;
}

bool ref_inside(const std::vector<ClipShape>& clips, DPoint p) {
  for (const ClipShape& c : clips) {
    const int w = ref_winding(c, p);
    if (!(c.even_odd ? (w & 1) != 0 : w != 0)) return false;
  }
  return true;
}

// The length of segment ab lying in the closure of the clip region: the
// segment is cut at every point where it meets a clip edge, and each piece
// counts when a point just beside its middle, on either side, lies inside
// every shape. Points on the pieces themselves are not asked: on an edge the
// ray test is decided by rounding, and a zero-width sliver has no inside.
struct RefLength {
  double length;
  double slack;  // what float crossing points may move the pieces' ends by
};

RefLength ref_clipped_length(const std::vector<ClipShape>& clips, Point a, Point b) {
  const double ax = a.x, ay = a.y, dx = double(b.x) - a.x, dy = double(b.y) - a.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 == 0) return {0, 0};
  std::vector<double> cuts{0, 1};
  // A crossing at a shallow angle is badly conditioned: a rounding of the
  // edges' positions moves it along the segment by about that over the sine.
  double slack = 2e-4;
  const double rounding = 16 * 1.1920929e-7 * 64;
  auto add_cut = [&](double u) {
    if (u > 0 && u < 1) cuts.push_back(u);
  };
  for (const ClipShape& c : clips)
    for (const Pts& poly : c.polys) {
      const std::size_t n = poly.size();
      for (std::size_t i = 0; i < n; ++i) {
        const double px = poly[i].x, py = poly[i].y;
        const double ex = double(poly[(i + 1) % n].x) - px, ey = double(poly[(i + 1) % n].y) - py;
        const double den = dx * ey - dy * ex;
        const double qx = px - ax, qy = py - ay;
        if (den != 0) {
          const double u = (qx * ey - qy * ex) / den, v = (qx * dy - qy * dx) / den;
          if (v >= 0 && v <= 1 && u > 0 && u < 1) {
            add_cut(u);
            slack += rounding * std::sqrt(len2 * (ex * ex + ey * ey)) / std::fabs(den);
          }
        } else if (qx * dy - qy * dx == 0) {
          // Collinear: the edge's ends cut the segment.
          add_cut((qx * dx + qy * dy) / len2);
          add_cut(((qx + ex) * dx + (qy + ey) * dy) / len2);
        }
      }
    }
  std::sort(cuts.begin(), cuts.end());
  const double len = std::sqrt(len2), eps = 1e-7 / len;
  double inside = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double u = (cuts[i] + cuts[i + 1]) / 2;
    const DPoint m{ax + dx * u, ay + dy * u};
    const DPoint left{m.x - dy * eps, m.y + dx * eps}, right{m.x + dy * eps, m.y - dx * eps};
    if (ref_inside(clips, left) || ref_inside(clips, right))
      inside += (cuts[i + 1] - cuts[i]) * len;
  }
  return {inside, slack};
}

double distance_to_segment(DPoint p, Point a, Point b) {
  const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
  double u = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  u = std::clamp(u, 0.0, 1.0);
  return std::hypot(p.x - (a.x + dx * u), p.y - (a.y + dy * u));
}

// Sweeps the setup and checks, segment by segment, the clipped length against
// the reference; every written piece must lie on one of the free segments.
void expect_lengths_match(const ClipScene& s, const std::string& what) {
  const LinePolylines out = clip_free_segments(s.tessellator());
  std::vector<double> got(s.segments.size(), 0);
  for (const auto& line : out.polylines)
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      const Point p = out.points[line[k]], q = out.points[line[k + 1]];
      const DPoint dp{p.x, p.y}, dq{q.x, q.y};
      std::size_t best = s.segments.size();
      double best_d = 1e-3;
      for (std::size_t i = 0; i < s.segments.size(); ++i) {
        const auto [a, b] = s.segments[i];
        const double d = std::max(distance_to_segment(dp, a, b), distance_to_segment(dq, a, b));
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      ASSERT_LT(best, s.segments.size()) << what << ": a piece (" << p.x << ", " << p.y << ") - (" << q.x
                                         << ", " << q.y << ") lies on no free segment";
      got[best] += std::hypot(double(q.x) - p.x, double(q.y) - p.y);
    }
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    const auto [a, b] = s.segments[i];
    const RefLength ref = ref_clipped_length(s.clips, a, b);
    EXPECT_NEAR(got[i], ref.length, ref.slack)
        << what << ", segment " << i << ": (" << a.x << ", " << a.y << ") - (" << b.x << ", " << b.y << ")";
  }
}

}  // namespace

TEST(LineTessellatorProperty, ClippedLengthPerSegmentMatchesExactClipping) {
  std::mt19937 rng(2026);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 2000; ++iter) {
    ClipScene s;
    // Integer coordinates bring shared vertices, crossings at vertices and
    // collinear edges; real ones bring general position.
    const bool on_grid = iter % 2 == 0;
    auto coord = [&]() { return on_grid ? float(integer(0, 24)) : uniform(0, 100); };
    const int shapes = 1 + iter % 3;
    for (int c = 0; c < shapes; ++c) {
      ClipShape clip;
      clip.even_odd = integer(0, 1) == 1;
      const int polys = 1 + integer(0, 1);
      for (int p = 0; p < polys; ++p) {
        Pts poly;
        if (integer(0, 2) == 0) {  // an axis-aligned rectangle
          float x0 = coord(), y0 = coord(), x1 = coord(), y1 = coord();
          if (x0 == x1) x1 += 1;
          if (y0 == y1) y1 += 1;
          poly = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        } else {
          for (int k = 0, n = integer(3, 8); k < n; ++k) poly.push_back({coord(), coord()});
        }
        clip.polys.push_back(poly);
      }
      s.clips.push_back(clip);
    }
    std::vector<Point> vertices;
    for (const ClipShape& c : s.clips)
      for (const Pts& p : c.polys) vertices.insert(vertices.end(), p.begin(), p.end());
    auto vertex = [&]() { return vertices[integer(0, int(vertices.size()) - 1)]; };
    for (int k = 0, n = integer(1, 24); k < n; ++k) {
      Point a{coord(), coord()}, b{coord(), coord()};
      switch (integer(0, 6)) {
        case 0: b.y = a.y; break;  // horizontal
        case 1: b.x = a.x; break;  // vertical
        case 2: a = vertex(); break;  // from a clip vertex
        case 3: {  // a whole clip edge
          const ClipShape& c = s.clips[integer(0, int(s.clips.size()) - 1)];
          const Pts& p = c.polys[integer(0, int(c.polys.size()) - 1)];
          const int i = integer(0, int(p.size()) - 1);
          a = p[i];
          b = p[(i + 1) % p.size()];
          break;
        }
        case 4:
          if (on_grid) {  // straight through a clip vertex
            const Point v = vertex();
            const float dx = float(integer(-3, 3)), dy = float(integer(-3, 3));
            const float k0 = float(integer(1, 4)), k1 = float(integer(1, 4));
            a = {v.x - k0 * dx, v.y - k0 * dy};
            b = {v.x + k1 * dx, v.y + k1 * dy};
          }
          break;
        default: break;
      }
      // Collinear free segments that overlap or touch are drawn as one line;
      // keep them apart so that every piece belongs to one segment.
      auto overlaps = [&](std::pair<Point, Point> o) {
        const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
        auto cross = [&](Point p) { return (double(p.x) - a.x) * dy - (double(p.y) - a.y) * dx; };
        if (cross(o.first) != 0 || cross(o.second) != 0) return false;
        auto along = [&](Point p) { return ((double(p.x) - a.x) * dx + (double(p.y) - a.y) * dy) / (dx * dx + dy * dy); };
        const double u0 = std::min(along(o.first), along(o.second)), u1 = std::max(along(o.first), along(o.second));
        return u1 >= 0 && u0 <= 1;
      };
      if (!(a == b) && std::none_of(s.segments.begin(), s.segments.end(), overlaps)) s.segments.push_back({a, b});
    }
    expect_lengths_match(s, "case " + std::to_string(iter));
    if (HasFatalFailure()) return;
  }
}
