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

// Clips free line segments against polygonal regions and checks the surviving pieces and the line
// meshes made of them. A test adds its clip shapes first, appends free segments that belong to no
// shape, and then either sweeps them into polylines or builds a mesh. Results are compared with
// pieces worked out by hand, with lengths from dense sampling, and with a separate reference in
// double precision. The last tests follow the polylines further, into chains joined at shared ends
// and into index pairs.
LineTessellator with_clip(const Pts& poly, WindingRule rule = inside_nonzero) {
  LineTessellator t;
  t.add_polygon(poly, t.add_shape(rule, true));
  return t;
}

// The shape index kNone is what marks an edge as a free segment rather than part of a clip's
// outline. When make_edge refuses the two points, nothing is added, so a test may end up with
// fewer edges than calls.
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
    // Comparing the two ends is enough to settle the direction of an open polyline, bends
    // included; the points between simply follow.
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

// The square's border belongs to the region: a segment running along a side is kept, and one that
// leaves is cut on the side itself, as (5, 3)-(20, 3) ends at (10, 3).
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
  // The diagonals cross at (5, 5), yet each must come back with two points: free segments do not
  // split one another.
  add_free(t, {1, 1}, {9, 9});
  add_free(t, {1, 9}, {9, 1});
  EXPECT_EQ(lines_of(t), (std::vector<Pts>{{{1, 1}, {9, 9}}, {{1, 9}, {9, 1}}}));
  // Two clip shapes: the region is their intersection.
  LineTessellator u = with_clip(kSquare);
  // This clip spans x from 5 to 20 and the square 0 to 10, so the line survives between 5 and 10.
  u.add_polygon(Pts{{5, -5}, {20, -5}, {20, 20}, {5, 20}}, u.add_shape(inside_nonzero, true));
  add_free(u, {-5, 5}, {25, 5});
  EXPECT_EQ(lines_of(u), (std::vector<Pts>{{{5, 5}, {10, 5}}}));
  // An even-odd ring: the hole cuts the line in two.
  LineTessellator ring = with_clip(kSquare, inside_even_odd);
  // Passing shape 0 puts the inner square into the shape with_clip made, not into a second clip.
  // Both squares turn the same way, so the winding between 3 and 7 is 2, which even-odd counts as
  // outside.
  ring.add_polygon(Pts{{3, 3}, {7, 3}, {7, 7}, {3, 7}}, 0);
  add_free(ring, {-1, 5}, {11, 5});
  EXPECT_EQ(lines_of(ring), (std::vector<Pts>{{{0, 5}, {3, 5}}, {{7, 5}, {10, 5}}}));
}

TEST(LineMesh, BuildsSharesVerticesAndResets) {
  LineTessellator clip = with_clip(kSquare);
  // The clone starts with the clip's shapes and edges. Each build must bring it back to that
  // state, which the edge counts below check.
  LineTessellator t = clone_shapes(clip);
  bool flag = false;
  // With the flag false there is no mesh even for a segment inside the clip, and the segment is
  // dropped all the same, so it cannot turn up in the next build.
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
  // Three distinct points serve two segments, and each segment takes two indices, which gives 3
  // vertices and 4 indices.
  EXPECT_EQ(mesh->vertices.size(), 3u);
  EXPECT_EQ(mesh->indices.size(), 4u);
  EXPECT_EQ(mesh->vertices[0].g, 255);
  // The box reads smallest x, smallest y, largest x, largest y over the three points of the V.
  EXPECT_EQ(mesh->bbox, (std::array<float, 4>{1, 1, 9, 5}));
  EXPECT_EQ(t.edges.size(), clip.edges.size());
  // Wholly outside: none.
  add_free(t, {20, 20}, {30, 30});
  // The build above cleared the flag, so it is set again; otherwise the missing mesh would prove
  // nothing about clipping.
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
    // Three to eight random corners often give outlines that cross themselves, where the even-odd
    // and nonzero rules disagree.
    for (int k = 0; k < 3 + iter % 6; ++k) poly.pts.push_back({u(rng), u(rng)});
    clip.polys.push_back(poly);
    LineTessellator t = with_clip(poly.pts, clip.even_odd ? inside_even_odd : inside_nonzero);
    Point a{u(rng), u(rng)}, b{u(rng), u(rng)};
    // With a single free segment in the scene, the lengths of all pieces add up to its clipped
    // length, and no piece needs to be matched to a source.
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
      // Samples sit in the middle of n equal steps, so one border crossing misjudges at most half
      // a step.
      double s = (i + 0.5) / n;
      if (rr::rule(clip, rr::winding(clip, a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s))) inside += len / n;
    }
    // The relative part of the tolerance is four steps, 4 / 20000 = 2e-4. That covers eight
    // crossings at half a step each, the most a straight line can have with an outline of eight
    // edges.
    EXPECT_NEAR(got, inside, len * 2e-4 + 1e-3) << "case " << iter;
  }
}

// ---- exact reference ----------------------------------------------------------

namespace {

// One clip for the reference: the windings of its polygons add up before the rule is applied, so
// an inner polygon can cut a hole.
struct ClipShape {
  std::vector<Pts> polys;
  bool even_odd = false;
};

// A scene is kept as plain data so that the tessellator and the reference work from the same
// points.
struct ClipScene {
  std::vector<ClipShape> clips;
  std::vector<std::pair<Point, Point>> segments;

  LineTessellator tessellator() const {
    LineTessellator t;
    for (const ClipShape& c : clips) {
      // One shape per clip makes the sweep intersect them; polygons put into the same shape would
      // combine their windings instead.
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
    // Fewer than three points enclose nothing and are passed over.
    if (n < 3) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const double ax = poly[i].x, ay = poly[i].y, bx = poly[(i + 1) % n].x, by = poly[(i + 1) % n].y;
      // An end at exactly p's height counts as above the ray on one side of the test only, so a
      // vertex on the ray is counted once. At p.y = 5, an edge from 0 to 5 is skipped and the next
      // from 5 to 10 is taken. Horizontal edges are skipped too, so the division below never meets
      // a zero height.
      if ((ay <= p.y) != (by <= p.y)) {
        const double xc = ax + (p.y - ay) * (bx - ax) / (by - ay);
        if (xc > p.x) w += by > ay ? 1 : -1;
      }
    }
  }
  return w;
}

// A point must satisfy the rule of each clip, so the first that fails settles it; an empty list of
// clips holds every point.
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
  // A segment without length has no direction; leaving here keeps len2 and len out of the
  // divisions below as zeros.
  if (len2 == 0) return {0, 0};
  std::vector<double> cuts{0, 1};
  // A crossing at a shallow angle is badly conditioned: a rounding of the
  // edges' positions moves it along the segment by about that over the sine.
  double slack = 2e-4;
  // 1.1920929e-7 is the float epsilon, 2^-23, so the product is 2^-13, about 1.2e-4.
  const double rounding = 16 * 1.1920929e-7 * 64;
  auto add_cut = [&](double u) {
    // The ends 0 and 1 are in the list already, and cuts outside them would lengthen the segment.
    if (u > 0 && u < 1) cuts.push_back(u);
  };
  for (const ClipShape& c : clips)
    for (const Pts& poly : c.polys) {
      const std::size_t n = poly.size();
      for (std::size_t i = 0; i < n; ++i) {
        const double px = poly[i].x, py = poly[i].y;
        const double ex = double(poly[(i + 1) % n].x) - px, ey = double(poly[(i + 1) % n].y) - py;
        // Solves a + u * d = p + v * e with cross products: u is the place along the segment, v
        // the place along the clip edge. A zero denominator means the two are parallel.
        const double den = dx * ey - dy * ex;
        const double qx = px - ax, qy = py - ay;
        if (den != 0) {
          const double u = (qx * ey - qy * ex) / den, v = (qx * dy - qy * dx) / den;
          if (v >= 0 && v <= 1 && u > 0 && u < 1) {
            add_cut(u);
            // The square root over |den| is one over the sine of the crossing angle. A right angle
            // adds about 1.2e-4 of slack, an angle of 30 degrees twice that.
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
  // Dividing by len makes the sideways step below 1e-7 long whatever the segment's length, since
  // (dx, dy) itself has length len.
  const double len = std::sqrt(len2), eps = 1e-7 / len;
  double inside = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    // No clip edge meets the segment strictly between neighbouring cuts, so the middle speaks for
    // the whole piece. A cut found twice, as at a shared vertex, yields a piece of length zero
    // that adds nothing.
    const double u = (cuts[i] + cuts[i + 1]) / 2;
    const DPoint m{ax + dx * u, ay + dy * u};
    const DPoint left{m.x - dy * eps, m.y + dx * eps}, right{m.x + dy * eps, m.y - dx * eps};
    // One side inside is enough, which is how runs along the border come to count. For a segment
    // on the square's left side x = 0, one probe lies at 1e-7 inside and the other at 1e-7
    // outside.
    if (ref_inside(clips, left) || ref_inside(clips, right))
      inside += (cuts[i + 1] - cuts[i]) * len;
  }
  return {inside, slack};
}

// The projection is clamped to the segment, so a point beyond an end is measured to that end. The
// two ends must differ, because the squared length is the divisor.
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
      // Each pair of neighbouring points is matched on its own, since a polyline may bend from one
      // free segment into another.
      const Point p = out.points[line[k]], q = out.points[line[k + 1]];
      const DPoint dp{p.x, p.y}, dq{q.x, q.y};
      // The segment count stands for no match. It stays in place unless both ends of the piece lie
      // within 1e-3 of the same segment, and the closest such segment wins.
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
      // A fatal assertion leaves just this function, so the caller has to ask for the failure
      // itself.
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
  // The fixed seed makes a failing case number reproducible.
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
    // One to three clips per scene, each of one or two polygons, so that both intersections of
    // shapes and windings within a shape occur.
    for (int c = 0; c < shapes; ++c) {
      ClipShape clip;
      clip.even_odd = integer(0, 1) == 1;
      const int polys = 1 + integer(0, 1);
      for (int p = 0; p < polys; ++p) {
        Pts poly;
        if (integer(0, 2) == 0) {  // an axis-aligned rectangle
          float x0 = coord(), y0 = coord(), x1 = coord(), y1 = coord();
          // Equal bounds are moved apart by one so that the rectangle keeps an area. The bounds
          // may still come in falling order, which turns the rectangle the other way round.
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
    // There is always a vertex to pick, as each polygon above has at least three.
    auto vertex = [&]() { return vertices[integer(0, int(vertices.size()) - 1)]; };
    for (int k = 0, n = integer(1, 24); k < n; ++k) {
      Point a{coord(), coord()}, b{coord(), coord()};
      // Draws 0 to 4 aim the segment at special positions; 5 and 6 leave both random ends alone.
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
            // The ends lie on opposite sides of v along the same integer step, so on the grid the
            // line passes exactly through the vertex. With v = (4, 4), step (1, 2), k0 = 1 and k1
            // = 2 it runs from (3, 2) to (6, 8). A zero step makes both ends equal, and the
            // segment is dropped below.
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
        // Both cross products are zero just when the other segment lies on the same line; anything
        // else may cross or touch freely.
        if (cross(o.first) != 0 || cross(o.second) != 0) return false;
        auto along = [&](Point p) { return ((double(p.x) - a.x) * dx + (double(p.y) - a.y) * dy) / (dx * dx + dy * dy); };
        const double u0 = std::min(along(o.first), along(o.second)), u1 = std::max(along(o.first), along(o.second));
        // Places along the new segment run from 0 to 1, so ranges that merely meet at an end count
        // as overlapping too.
        return u1 >= 0 && u0 <= 1;
      };
      // The equality test has to come first: with a equal to b, every cross product is zero and
      // the projection would divide zero by zero.
      if (!(a == b) && std::none_of(s.segments.begin(), s.segments.end(), overlaps)) s.segments.push_back({a, b});
    }
    expect_lengths_match(s, "case " + std::to_string(iter));
    // Stops at the first scene with a stray piece; mere length mismatches are not fatal and let
    // the loop go on.
    if (HasFatalFailure()) return;
  }
}

namespace {

const Pts kDiamond{{5, 0}, {10, 5}, {5, 10}, {0, 5}};

// The corners run in the same order as in kSquare, so nested squares turn alike and their windings
// add instead of cancelling.
Pts square(float x0, float y0, float x1, float y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

}  // namespace

// Pieces need length as well as contact: a run along a border is kept, while touching the region
// in a single point gives nothing. Clips that share just an edge have no common inside, so even a
// segment along that edge is dropped.
TEST(LineTessellator, BoundariesVerticesAndNestedClips) {
  struct Case {
    const char* name;
    std::vector<ClipShape> clips;
    std::vector<std::pair<Point, Point>> segments;
    std::vector<Pts> expect;
  };
  const std::vector<ClipShape> sq{{{kSquare}}}, diamond{{{kDiamond}}};
  // The nested squares show how the rule decides. The line at y = 5 meets windings 1, 2, 3, 2, 1,
  // so even-odd keeps 0 to 2, 4 to 6 and 8 to 10, whereas nonzero keeps 0 to 10 in one piece. An
  // inner square of the other turn brings the winding back to 0 and opens a hole.
  const Case cases[] = {
      {"along the right edge", sq, {{{10, 2}, {10, 8}}}, {{{10, 2}, {10, 8}}}},
      {"along the bottom edge", sq, {{{2, 10}, {8, 10}}}, {{{2, 10}, {8, 10}}}},
      {"along the bottom edge and beyond", sq, {{{-3, 10}, {13, 10}}}, {{{0, 10}, {10, 10}}}},
      {"vertical across the top and bottom", sq, {{{5, -5}, {5, 15}}}, {{{5, 0}, {5, 10}}}},
      {"vertical along the left edge and beyond", sq, {{{0, -5}, {0, 15}}}, {{{0, 0}, {0, 10}}}},
      {"through two opposite corners", sq, {{{15, -5}, {-5, 15}}}, {{{0, 10}, {10, 0}}}},
      {"touching a corner from outside", sq, {{{-5, 5}, {5, -5}}}, {}},
      {"horizontal ending at a corner", sq, {{{-5, 0}, {0, 0}}}, {}},
      {"vertical ending on the top edge", sq, {{{5, -5}, {5, 0}}}, {}},
      {"along a sloped edge", diamond, {{{6, 1}, {9, 4}}}, {{{6, 1}, {9, 4}}}},
      {"horizontal through two vertices", diamond, {{{-2, 5}, {12, 5}}}, {{{0, 5}, {10, 5}}}},
      {"vertical through two vertices", diamond, {{{5, -2}, {5, 12}}}, {{{5, 0}, {5, 10}}}},
      {"horizontal ending at the top vertex", diamond, {{{-5, 0}, {5, 0}}}, {}},
      {"horizontal starting at the top vertex", diamond, {{{5, 0}, {15, 0}}}, {}},
      // Two boundary runs meeting at a vertex go on as one bent polyline.
      {"two edges crossing at a vertex",
       diamond,
       {{{8, 3}, {12, 7}}, {{8, 7}, {12, 3}}},
       {{{8, 3}, {10, 5}, {8, 7}}}},
      {"crossing at a corner, one inside",
       sq,
       {{{5, 5}, {15, 15}}, {{15, 5}, {5, 15}}},
       {{{5, 5}, {10, 10}}}},
      {"crossing at a corner, one touching",
       sq,
       {{{-5, 5}, {5, -5}}, {{-5, -5}, {5, 5}}},
       {{{0, 0}, {5, 5}}}},
      {"two nested clips", {{{kSquare}}, {{square(2, 2, 8, 8)}}}, {{{-1, 5}, {11, 5}}}, {{{2, 5}, {8, 5}}}},
      {"three nested clips",
       {{{kSquare}}, {{square(2, 2, 8, 8)}}, {{square(4, 4, 6, 6)}}},
       {{{5, -1}, {5, 11}}},
       {{{5, 4}, {5, 6}}}},
      {"nested squares under even-odd",
       {{{kSquare, square(2, 2, 8, 8), square(4, 4, 6, 6)}, true}},
       {{{-1, 5}, {11, 5}}},
       {{{0, 5}, {2, 5}}, {{4, 5}, {6, 5}}, {{8, 5}, {10, 5}}}},
      {"nested squares of one turn under nonzero",
       {{{kSquare, square(2, 2, 8, 8)}}},
       {{{-1, 5}, {11, 5}}},
       {{{0, 5}, {10, 5}}}},
      {"a nested square of the other turn cuts a hole",
       {{{kSquare, Pts{{2, 2}, {2, 8}, {8, 8}, {8, 2}}}}},
       {{{-1, 5}, {11, 5}}},
       {{{0, 5}, {2, 5}}, {{8, 5}, {10, 5}}}},
      {"an inner clip sharing the outer's edge",
       {{{kSquare}}, {{square(0, 0, 5, 5)}}},
       {{{0, -1}, {0, 11}}},
       {{{0, 0}, {0, 5}}}},
      {"clips meeting only along an edge", {{{kSquare}}, {{square(10, 0, 20, 10)}}}, {{{10, -1}, {10, 11}}}, {}},
      {"horizontal clip edges inside an L",
       {{{Pts{{0, 0}, {10, 0}, {10, 5}, {5, 5}, {5, 10}, {0, 10}}}}},
       {{{7, -1}, {7, 11}}, {{2, 5}, {12, 5}}},
       {{{2, 5}, {10, 5}}, {{7, 0}, {7, 5}}}},
      // A free segment runs with a clip edge that ends where another free
      // segment meets the next clip edge, collinear with it.
      {"collinear runs meeting at a vertex",
       {{{Pts{{13, 11}, {16, 10}, {10, 6}}}}},
       {{{22, 14}, {13, 8}}, {{10, 12}, {22, 8}}},
       {{{13, 8}, {16, 10}, {13, 11}}}},
  };
  for (const Case& c : cases) {
    ClipScene s{c.clips, c.segments};
    EXPECT_EQ(lines_of(s.tessellator()), c.expect) << c.name;
  }
}

TEST(LineTessellator, PolylinesShareAndContinueThroughPoints) {
  auto sweep = [](std::vector<std::pair<Point, Point>> segs) {
    // The segments below all lie within the square, so the clip cuts nothing and the polylines
    // show the joining alone.
    ClipScene s{{{{kSquare}}}, segs};
    return clip_free_segments(s.tessellator());
  };
  // Two collinear segments, end to start: one polyline of two points.
  LinePolylines straight = sweep({{{1, 1}, {3, 3}}, {{3, 3}, {6, 6}}});
  ASSERT_EQ(straight.polylines.size(), 1u);
  // The shared point (3, 3) lies on a straight run and is dropped from the polyline.
  ASSERT_EQ(straight.polylines[0].size(), 2u);
  EXPECT_EQ(straight.points[straight.polylines[0][0]], (Point{1, 1}));
  EXPECT_EQ(straight.points[straight.polylines[0][1]], (Point{6, 6}));
  // A bend: the same polyline goes on through the bend point.
  LinePolylines bent = sweep({{{1, 1}, {3, 3}}, {{3, 3}, {3, 8}}});
  ASSERT_EQ(bent.polylines.size(), 1u);
  Pts bend;
  for (auto i : bent.polylines[0]) bend.push_back(bent.points[i]);
  EXPECT_EQ(bend, (Pts{{1, 1}, {3, 3}, {3, 8}}));
  // Ending in one point, and beginning in one point: two polylines sharing it.
  LinePolylines v = sweep({{{1, 1}, {5, 5}}, {{9, 1}, {5, 5}}});
  ASSERT_EQ(v.polylines.size(), 2u);
  // The ends are compared as indices into points, so a match proves that the shared point is
  // stored once, not just that two copies agree.
  EXPECT_EQ(v.polylines[0].back(), v.polylines[1].back());
  EXPECT_EQ(v.points[v.polylines[0].back()], (Point{5, 5}));
  LinePolylines lambda = sweep({{{5, 1}, {1, 5}}, {{5, 1}, {9, 5}}});
  ASSERT_EQ(lambda.polylines.size(), 2u);
  EXPECT_EQ(lambda.polylines[0].front(), lambda.polylines[1].front());
  EXPECT_EQ(lambda.points.size(), 3u);
}

namespace {

// A polyline chained in reverse is walked from its last point to its first, so its two ends change
// roles while its stored points stay as they are.
std::uint64_t oriented_start(const LinePolylines& l, const ChainedPolylines& c, std::uint64_t k) {
  return c.reversed[k] ? l.polylines[k].back() : l.polylines[k].front();
}
std::uint64_t oriented_end(const LinePolylines& l, const ChainedPolylines& c, std::uint64_t k) {
  return c.reversed[k] ? l.polylines[k].front() : l.polylines[k].back();
}

}  // namespace

TEST(LineMesh, ChainingJoinsPolylinesAtSharedEnds) {
  // Random polylines over a few points meet in every way the end table knows.
  std::mt19937 rng(5);
  for (int iter = 0; iter < 3000; ++iter) {
    // Three to eight points shared by up to nine polylines force many ends onto the same point.
    const int m = 3 + iter % 6;
    std::uniform_int_distribution<int> pick(0, m - 1);
    LinePolylines l;
    for (int i = 0; i < m; ++i) l.points.push_back({float(i), 0});
    for (int k = 0, n = 1 + iter % 9; k < n; ++k) {
      std::vector<std::uint64_t> line{std::uint64_t(pick(rng))};
      for (int j = 0, len = 1 + int(rng() % 3); j < len; ++j) {
        std::uint64_t next = pick(rng);
        // A repeated point would make a segment without length, so the draw is skipped and the
        // line may stay shorter than planned.
        if (next != line.back()) line.push_back(next);
      }
      // Lines of a single point and lines that return to their start are left out, so the input to
      // the chaining has two different ends throughout.
      if (line.size() >= 2 && line.front() != line.back()) l.polylines.push_back(line);
    }
    const ChainedPolylines c = chain_polylines(l);
    const std::size_t n = l.polylines.size();
    std::vector<int> seen(n, 0);
    std::vector<int> open_ends(l.points.size(), 0);
    for (std::uint64_t k = 0; k < n; ++k) {
      // Walking from heads alone visits a chain once; a ring with no head or with two shows up in
      // the seen counts.
      if (!c.head[k]) continue;
      std::uint64_t member = k;
      std::size_t steps = 0;
      do {
        ++seen[member];
        const std::uint64_t next = c.rings.succ[member];
        ASSERT_EQ(c.rings.pred[next], member) << "case " << iter;
        // The link from the last member back to the head merely closes the ring, so its ends need
        // not meet.
        if (next != k)
          EXPECT_EQ(oriented_end(l, c, member), oriented_start(l, c, next)) << "case " << iter << ", member " << member;
        member = next;
        // Without this bound, a ring that never leads back to k would loop forever.
        ASSERT_LE(++steps, n) << "case " << iter;
      } while (member != k);
      // The head's predecessor is the chain's last member. If the chain ends where it began, it is
      // closed and leaves no loose ends to count.
      const std::uint64_t s = oriented_start(l, c, k), e = oriented_end(l, c, c.rings.pred[k]);
      if (s != e) {
        ++open_ends[s];
        ++open_ends[e];
      }
    }
    for (std::uint64_t k = 0; k < n; ++k) EXPECT_EQ(seen[k], 1) << "case " << iter << ": polyline " << k;
    // Two chained polylines never end at one point unjoined.
    for (std::size_t p = 0; p < open_ends.size(); ++p) EXPECT_LE(open_ends[p], 1) << "case " << iter << ", point " << p;
  }
}

TEST(LineMesh, ChainsSeparateVAndClosedOutlines) {
  LineTessellator clip = with_clip(kSquare);
  auto build = [&](std::vector<std::pair<Point, Point>> segs) {
    LineTessellator t = clone_shapes(clip);
    for (auto [a, b] : segs) add_free(t, a, b);
    bool flag = true;
    return build_line_mesh(t, clip, flag, MeshPaint{});
  };
  // Turns index pairs back into segments, each from its smaller end and all in sorted order, so a
  // comparison does not depend on how the chains were walked.
  auto pairs_of = [](const ColorMesh& m) {
    std::vector<std::pair<Point, Point>> out;
    for (std::size_t i = 0; i + 1 < m.indices.size(); i += 2) {
      Point a{m.vertices[m.indices[i]].x, m.vertices[m.indices[i]].y};
      Point b{m.vertices[m.indices[i + 1]].x, m.vertices[m.indices[i + 1]].y};
      if (point_less(b, a)) std::swap(a, b);
      out.push_back({a, b});
    }
    std::sort(out.begin(), out.end(), [](auto& p, auto& q) {
      return point_less(p.first, q.first) || (p.first == q.first && point_less(p.second, q.second));
    });
    return out;
  };
  auto one = build({{{2, 2}, {8, 3}}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->vertices.size(), 2u);
  EXPECT_EQ(one->indices.size(), 2u);
  auto three = build({{{1, 1}, {2, 2}}, {{5, 1}, {6, 3}}, {{1, 8}, {3, 9}}});
  ASSERT_TRUE(three);
  // Segments without a common point share no vertex, and no index pair may bridge the gap between
  // them.
  EXPECT_EQ(three->vertices.size(), 6u);
  EXPECT_EQ(three->indices.size(), 6u);
  // A V: the two pairs each keep their own order, the second polyline chained reversed.
  auto v = build({{{1, 1}, {5, 5}}, {{9, 1}, {5, 5}}});
  ASSERT_TRUE(v);
  // Index 2 appears in both pairs: it is the point where the two arms meet.
  EXPECT_EQ(v->indices, (std::vector<std::uint32_t>{0, 2, 1, 2}));
  // A closed outline: every side once.
  auto outline = build({{{2, 2}, {8, 2}}, {{8, 2}, {8, 8}}, {{8, 8}, {2, 8}}, {{2, 8}, {2, 2}}});
  ASSERT_TRUE(outline);
  using PP = std::pair<Point, Point>;
  EXPECT_EQ(pairs_of(*outline), (std::vector<PP>{{{2, 2}, {2, 8}}, {{2, 2}, {8, 2}}, {{2, 8}, {8, 8}}, {{8, 2}, {8, 8}}}));
  // Cut by the clip: the pieces inside, every one once.
  auto cut = build({{{-2, 5}, {5, 5}}, {{5, 5}, {5, 12}}, {{5, 12}, {-2, 5}}});
  ASSERT_TRUE(cut);
  EXPECT_EQ(pairs_of(*cut), (std::vector<PP>{{{0, 5}, {5, 5}}, {{0, 7}, {3, 10}}, {{5, 5}, {5, 10}}}));
}
