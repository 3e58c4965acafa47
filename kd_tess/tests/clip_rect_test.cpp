// Rectangular clips that hold the content, clips that do not, and long chains
// of vertices: the meshes and pieces the sweeps give for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "region_reference.hpp"

using namespace kd_tess;
namespace rr = region_reference;

namespace {

using Pts = std::vector<Point>;

struct Clip {
  Pts pts;
  WindingRule rule = inside_nonzero;
};

Pts rect(float x0, float y0, float x1, float y1, bool reversed = false) {
  Pts p{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  if (reversed) std::swap(p[1], p[3]);
  return p;
}

// The content of one build: a few shapes of random polygons and one stroke
// outline, all inside (0, 0)..(100, 100).
void add_content(SolidTessellator& t, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(1, 99);
  for (int s = 0; s < 3; ++s) {
    auto shape = t.add_shape(s % 2 ? inside_even_odd : inside_nonzero, false);
    Pts p;
    for (int k = 0; k < 5 + s * 3; ++k) p.push_back({u(rng), u(rng)});
    t.add_polygon(p, shape);
  }
  StrokeParams sp;
  sp.half_width = 0.75f;
  sp.cap = CapStyle::Round;
  sp.join.kind = JoinKind::Round;
  const Pts line{{5, 5}, {50, 20}, {90, 80}};
  stroke_subpath(t, add_outline_shape(t, sp.transform, false), nullptr, StrokeSubpath{line, false, true}, sp,
                 DashPattern{});
}

std::optional<ColorMesh> build(const SolidTessellator& content, const std::vector<Clip>& clips) {
  SolidTessellator clip;
  for (const Clip& c : clips) clip.add_polygon(c.pts, clip.add_shape(c.rule, true));
  SolidTessellator t = clone_shapes(clip);
  const std::uint64_t base = t.shapes.size();
  for (const Shape& sh : content.shapes) t.add_shape(sh.inside, false);
  for (Edge e : content.edges) {
    e.shape += base;
    t.edges.push_back(e);
  }
  return build_solid_mesh(t, clip, MeshPaint{});
}

double area(const ColorMesh& m) {
  double a = 0;
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    const auto &p = m.vertices[m.indices[i]], &q = m.vertices[m.indices[i + 1]], &r = m.vertices[m.indices[i + 2]];
    a += ((double(q.x) - p.x) * (double(r.y) - p.y) - (double(q.y) - p.y) * (double(r.x) - p.x)) / 2;
  }
  return a;
}

void expect_same(const std::optional<ColorMesh>& a, const std::optional<ColorMesh>& b, const char* name) {
  ASSERT_EQ(a.has_value(), b.has_value()) << name;
  if (!a) return;
  ASSERT_EQ(a->vertices.size(), b->vertices.size()) << name;
  ASSERT_EQ(a->indices, b->indices) << name;
  for (std::size_t i = 0; i < a->vertices.size(); ++i) {
    EXPECT_EQ(a->vertices[i].x, b->vertices[i].x) << name << " vertex " << i;
    EXPECT_EQ(a->vertices[i].y, b->vertices[i].y) << name << " vertex " << i;
  }
  EXPECT_EQ(a->bbox, b->bbox) << name;
}

}  // namespace

// A clip that holds every content edge strictly inside is met wherever there
// is content: the mesh is the one built without it, vertex for vertex.
TEST(ClipRectangles, HoldingTheContentChangesNothing) {
  const Pts diamond{{50, -20}, {120, 50}, {50, 120}, {-20, 50}};
  struct Case {
    const char* name;
    std::vector<Clip> clips;
    std::vector<Clip> same_as;
  } cases[] = {
      {"page", {{rect(-10, -10, 110, 110)}}, {}},
      {"reversed", {{rect(-10, -10, 110, 110, true)}}, {}},
      {"even-odd", {{rect(-1, -1, 101, 101), inside_even_odd}}, {}},
      {"positive", {{rect(-1, -1, 101, 101, true), inside_positive}}, {}},
      {"nested", {{rect(-50, -50, 150, 150)}, {rect(-1, -1, 101, 101, true)}}, {}},
      {"with a diamond", {{rect(-50, -50, 150, 150)}, {diamond}}, {{diamond}}},
      {"diamond first", {{diamond}, {rect(-50, -50, 150, 150)}}, {{diamond}}},
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    SolidTessellator content;
    add_content(content, rng);
    for (const Case& c : cases) expect_same(build(content, c.clips), build(content, c.same_as), c.name);
  }
}

// Clips that touch, cut or miss the content, rectangles whose rule fills
// nothing, and shapes that are not one rectangle still clip.
TEST(ClipRectangles, ThoseThatDoNotHoldTheContentStillClip) {
  const Pts square = rect(0, 0, 10, 10);
  struct Case {
    const char* name;
    Clip clip;
    double area;  // 0: no mesh
  } cases[] = {
      {"touching", {rect(0, 0, 10, 10)}, 100},
      {"touching one side", {rect(-5, -5, 10, 15)}, 100},
      {"overlapping", {rect(5, -5, 15, 5)}, 25},
      {"inside the content", {rect(2, 3, 4, 9)}, 12},
      {"missing", {rect(20, 20, 30, 30)}, 0},
      {"empty under positive", {rect(-5, -5, 15, 15), inside_positive}, 0},
      {"empty under negative", {rect(-5, -5, 15, 15, true), inside_negative}, 0},
      {"filled under negative", {rect(-5, -5, 15, 15), inside_negative}, 100},
      {"two rectangles", {{{-5, -5}, {15, -5}, {15, 15}, {-5, 15}, {-5, -5}, {4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}},
                          inside_even_odd},
       96},
      {"without width", {{{-5, -5}, {15, -5}, {15, -5}, {-5, -5}}}, 0},
  };
  for (const Case& c : cases) {
    SolidTessellator clip;
    clip.add_polygon(c.clip.pts, clip.add_shape(c.clip.rule, true));
    SolidTessellator t = clone_shapes(clip);
    t.add_polygon(square, t.add_shape(inside_nonzero, false));
    auto mesh = build_solid_mesh(t, clip, MeshPaint{});
    if (c.area == 0) {
      EXPECT_FALSE(mesh.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(mesh.has_value()) << c.name;
    EXPECT_NEAR(std::fabs(area(*mesh)), c.area, 1e-3) << c.name;
  }
}

// Centre lines strictly inside a rectangular clip come out as they would
// with no clip at all: the same points and polylines.
TEST(ClipRectangles, HoldingTheCentreLinesKeepsThemWhole) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(1, 99);
  for (int round = 0; round < 40; ++round) {
    LineTessellator bare, clipped;
    clipped.add_polygon(rect(-5, -5, 105, 105, round % 2 == 1), clipped.add_shape(inside_nonzero, true));
    Point last{u(rng), u(rng)};
    for (int k = 0; k < 12; ++k) {
      // Chains, horizontal pieces and crossings.
      Point next = k % 5 == 4 ? Point{u(rng), last.y} : Point{u(rng), u(rng)};
      Edge e;
      if (make_edge(last, next, kNone, e)) {
        bare.edges.push_back(e);
        clipped.edges.push_back(e);
      }
      last = next;
    }
    const LinePolylines a = clip_free_segments(bare), b = clip_free_segments(clipped);
    ASSERT_EQ(a.points.size(), b.points.size()) << round;
    for (std::size_t i = 0; i < a.points.size(); ++i) EXPECT_EQ(a.points[i], b.points[i]) << round;
    EXPECT_EQ(a.polylines, b.polylines) << round;
  }
}

// A convex polygon of many vertices, none at the same height: one contour
// that starts at the top, takes every vertex in height order on its side
// and ends at the bottom, and whose triangles cover the polygon.
TEST(SolidSweep, LongChainsGiveOneContourOfEveryVertex) {
  for (int n : {5, 17, 64, 301}) {
    Pts poly;
    for (int k = 0; k < n; ++k) {
      const double a = 0.1 + 2 * std::numbers::pi * k / n;
      poly.push_back({Scalar(50 + 40 * std::cos(a)), Scalar(50 + 30 * std::sin(a))});
    }
    Tessellator t;
    t.add_polygon(poly, t.add_shape(inside_nonzero, false));
    const ContourList cs = sweep_contours(t.shapes, t.edges).value();
    ASSERT_EQ(cs.size(), 1u) << n;
    Pts sorted = poly;
    std::sort(sorted.begin(), sorted.end(), [](Point a, Point b) { return a.y < b.y; });
    const Point top = sorted.front(), bottom = sorted.back();
    const auto& vs = cs[0].vertices;
    ASSERT_EQ(vs.size(), sorted.size()) << n;
    for (std::size_t i = 0; i < vs.size(); ++i) {
      EXPECT_EQ(vs[i].x, sorted[i].x) << n << " vertex " << i;
      EXPECT_EQ(vs[i].y, sorted[i].y) << n << " vertex " << i;
      // Left of the line from the top to the bottom: the left chain.
      const double side = (double(bottom.x) - top.x) * (double(sorted[i].y) - top.y) -
                          (double(bottom.y) - top.y) * (double(sorted[i].x) - top.x);
      const int expect = i == 0 || i + 1 == vs.size() ? 0 : (side > 0 ? 0 : 1);
      EXPECT_EQ(vs[i].side, expect) << n << " vertex " << i;
    }
    SolidTessellator s, none;
    s.add_polygon(poly, s.add_shape(inside_nonzero, false));
    auto mesh = build_solid_mesh(s, none, MeshPaint{});
    ASSERT_TRUE(mesh.has_value());
    double expect_area = 0;
    for (int k = 0; k < n; ++k) {
      const Point p = poly[k], q = poly[(k + 1) % n];
      expect_area += (double(p.x) * q.y - double(q.x) * p.y) / 2;
    }
    EXPECT_NEAR(std::fabs(area(*mesh)), std::fabs(expect_area), 1e-3 * std::fabs(expect_area)) << n;
  }
}

// Whether a clip leaves a box whole, as the textured quads ask before sweeping.
TEST(ClipRectsHold, OnlyRectangularClipsStrictlyAroundTheBox) {
  struct Case {
    const char* name;
    std::vector<Clip> clips;
    bool content = false;  // a content shape among them
    bool holds;
  };
  const Pts triangle{{-50, -50}, {200, -50}, {-50, 200}};
  const std::vector<Case> cases{
      {"no clip", {}, false, true},
      {"page rectangle", {{rect(0, 0, 100, 100)}}, false, true},
      {"reversed rectangle", {{rect(0, 0, 100, 100, true)}}, false, true},
      {"even-odd rectangle", {{rect(0, 0, 100, 100), inside_even_odd}}, false, true},
      {"nested rectangles", {{rect(0, 0, 100, 100)}, {rect(5, 5, 60, 60)}}, false, true},
      {"touching the box", {{rect(10, 10, 100, 100)}}, false, false},
      {"cutting the box", {{rect(0, 0, 30, 100)}}, false, false},
      {"far from the box", {{rect(200, 200, 300, 300)}}, false, false},
      {"not a rectangle", {{triangle}}, false, false},
      {"rectangle and triangle", {{rect(0, 0, 100, 100)}, {triangle}}, false, false},
      {"content shape", {{rect(0, 0, 100, 100)}}, true, false},
  };
  for (const Case& c : cases) {
    SolidTessellator t;
    for (const Clip& k : c.clips) t.add_polygon(k.pts, t.add_shape(k.rule, true));
    if (c.content) t.add_polygon(rect(20, 20, 40, 40), t.add_shape(inside_nonzero, false));
    EXPECT_EQ(clip_rects_hold(t.shapes, t.edges, 10, 10, 50, 50), c.holds) << c.name;
  }
  SolidTessellator page;
  page.add_polygon(rect(0, 0, 100, 100), page.add_shape(inside_nonzero, true));
  EXPECT_FALSE(clip_rects_hold(page.shapes, page.edges, std::nanf(""), 10, 50, 50));
  EXPECT_FALSE(clip_rects_hold(page.shapes, page.edges, 50, 10, 10, 50)) << "an inverted box";
}
