// The solid sweep's contours on small shapes, and the triangles built from them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kd_tess/tessellator/solid_tessellator.hpp"

using namespace kd_tess;

namespace {

using Poly = std::vector<Point>;
// A contour vertex cut down to what the tests compare. Equality is exact on both coordinates and
// the side, so expected values must be floats the sweep reproduces without rounding.
struct V {
  Scalar x, y;
  int side;
  bool operator==(const V&) const = default;
};
std::ostream& operator<<(std::ostream& os, const V& v) {
  return os << "(" << v.x << ", " << v.y << ", " << (v.side ? "R" : "L") << ")";
}

// Content polygons all go into one shape, so their windings add up and a second ring can become a
// hole under the even-odd rule. Each clip polygon gets a shape of its own, filled by the nonzero
// rule whatever rule the content uses.
ContourList sweep(const std::vector<Poly>& polys, WindingRule rule = inside_nonzero,
                  const std::vector<Poly>& clips = {}) {
  Tessellator t;
  auto s = t.add_shape(rule, false);
  for (const Poly& p : polys) t.add_polygon(p, s);
  for (const Poly& p : clips) t.add_polygon(p, t.add_shape(inside_nonzero, true));
  return sweep_contours(t.shapes, t.edges).value();
}

// Keeps the order of the contours and of the vertices inside them, so a comparison also pins the
// order in which the sweep produces them.
std::vector<std::vector<V>> read(const ContourList& cs) {
  std::vector<std::vector<V>> out;
  for (const Contour& c : cs) {
    std::vector<V> vs;
    for (const ContourVertex& v : c.vertices) vs.push_back({v.x, v.y, v.side});
    out.push_back(vs);
  }
  return out;
}

// Area of the triangles of a mesh built from the contours.
double mesh_area(const ContourList& cs) {
  std::vector<ColorVertex> verts;
  std::vector<std::uint32_t> idx;
  // The emitter appends to verts through the pointer, while the indices go to idx; both must
  // outlive the call that follows.
  ColorEmitter em{VertexMap(16), &verts, MeshPaint{}, BBox{}};
  triangulate_contours(cs, em, idx);
  double a = 0;
  for (std::size_t i = 0; i < idx.size(); i += 3) {
    const auto &p = verts[idx[i]], &q = verts[idx[i + 1]], &r = verts[idx[i + 2]];
    // The absolute value ignores orientation, so a flipped triangle still counts in full and two
    // overlapping ones count twice. A sum equal to the expected area therefore speaks against gaps
    // and overlaps, not against flipped triangles.
    a += std::fabs((double(q.x) - p.x) * (double(r.y) - p.y) - (double(q.y) - p.y) * (double(r.x) - p.x)) / 2;
  }
  return a;
}

// The values of ContourVertex::side as the expectations write them.
constexpr int L = 0, R = 1;

}  // namespace

// Vertices come by growing y, then by growing x, each marked with the chain it lies on. A lone top
// or bottom point still needs a side: here both (5, 0) and (5, 10) are L.
TEST(SolidSweep, TrianglesAndSquare) {
  EXPECT_EQ(read(sweep({{{5, 0}, {10, 10}, {0, 10}}})),
            (std::vector<std::vector<V>>{{{5, 0, L}, {0, 10, L}, {10, 10, R}}}));
  EXPECT_EQ(read(sweep({{{0, 0}, {10, 0}, {5, 10}}})),
            (std::vector<std::vector<V>>{{{0, 0, L}, {10, 0, R}, {5, 10, L}}}));
  EXPECT_EQ(read(sweep({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}})),
            (std::vector<std::vector<V>>{{{0, 0, L}, {10, 0, R}, {0, 10, L}, {10, 10, R}}}));
}

TEST(SolidSweep, NotchFromAboveJoinsSpans) {
  // The tip (5, 5) ends the gap between two spans. It closes the right chain of the first contour
  // and the left chain of the second, so it appears in both. The shared cut runs on to (10, 10),
  // the next vertex below, and the pieces measure 60 and 35, the square less a notch of 2 * 5 / 2
  // = 5.
  auto cs = sweep({{{0, 0}, {4, 0}, {5, 5}, {6, 0}, {10, 0}, {10, 10}, {0, 10}}});
  EXPECT_EQ(read(cs), (std::vector<std::vector<V>>{
                          {{0, 0, L}, {4, 0, R}, {5, 5, R}, {0, 10, L}, {10, 10, R}},
                          {{6, 0, L}, {10, 0, R}, {5, 5, L}, {10, 10, L}}}));
  EXPECT_NEAR(mesh_area(cs), 100 - 5, 1e-4);
  // A right-side vertex on the joined span resolves the link.
  auto right = sweep({{{0, 0}, {4, 0}, {5, 5}, {6, 0}, {10, 0}, {11, 7}, {10, 10}, {0, 10}}});
  // With (11, 7) below the tip, the cut runs from (5, 5) to that vertex instead. The second
  // contour ends there and the first carries on to the bottom.
  EXPECT_EQ(read(right)[0][3], (V{11, 7, R}));
  EXPECT_EQ(read(right)[1].back(), (V{11, 7, L}));
  auto left = sweep({{{0, 0}, {4, 0}, {5, 5}, {6, 0}, {10, 0}, {10, 10}, {0, 10}, {-1, 7}}});
  // Mirrored, the next vertex lies on the left side, so the first contour ends at (-1, 7) and the
  // second one takes over both bottom corners.
  EXPECT_EQ(read(left)[0].back(), (V{-1, 7, L}));
  EXPECT_EQ(read(left)[1], (std::vector<V>{{6, 0, L}, {10, 0, R}, {5, 5, L}, {-1, 7, L}, {0, 10, L}, {10, 10, R}}));
}

TEST(SolidSweep, NotchFromBelowDividesSpan) {
  // Here the span splits at (5, 5), and the cut goes up to (10, 0), the last vertex above it. That
  // corner therefore starts the second contour although its side is R. The pieces again measure 60
  // and 35.
  auto cs = sweep({{{0, 0}, {10, 0}, {10, 10}, {6, 10}, {5, 5}, {4, 10}, {0, 10}}});
  EXPECT_EQ(read(cs), (std::vector<std::vector<V>>{
                          {{0, 0, L}, {10, 0, R}, {5, 5, R}, {0, 10, L}, {4, 10, R}},
                          {{10, 0, R}, {5, 5, L}, {6, 10, L}, {10, 10, R}}}));
  EXPECT_NEAR(mesh_area(cs), 100 - 5, 1e-4);
}

TEST(SolidSweep, SquareWithHoleUnderEvenOdd) {
  // Both rings turn the same way, so the inner square has winding 2: a hole under even-odd, but
  // filled under nonzero. The span divides at (3, 3) and joins again at (7, 7), giving pieces of
  // 57 and 27, together 100 - 16 = 84.
  auto cs = sweep({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{3, 3}, {7, 3}, {7, 7}, {3, 7}}},
                  inside_even_odd);
  EXPECT_EQ(read(cs), (std::vector<std::vector<V>>{
                          {{0, 0, L}, {10, 0, R}, {3, 3, R}, {3, 7, R}, {7, 7, R}, {0, 10, L}, {10, 10, R}},
                          {{10, 0, R}, {3, 3, L}, {7, 3, L}, {7, 7, L}, {10, 10, L}}}));
  EXPECT_NEAR(mesh_area(cs), 84, 1e-4);
}

// The crossing (5, 5) is no input point; the sweep has to compute it and give it to both lobes.
// The lobes wind in opposite directions, and nonzero fills both.
TEST(SolidSweep, SelfCrossingQuadrilaterals) {
  // Hourglass: lobes one above the other.
  EXPECT_EQ(read(sweep({{{0, 0}, {10, 0}, {0, 10}, {10, 10}}})),
            (std::vector<std::vector<V>>{{{0, 0, L}, {10, 0, R}, {5, 5, L}},
                                         {{5, 5, L}, {0, 10, L}, {10, 10, R}}}));
  // Bow tie: lobes side by side.
  EXPECT_EQ(read(sweep({{{0, 0}, {10, 10}, {10, 0}, {0, 10}}})),
            (std::vector<std::vector<V>>{{{0, 0, L}, {5, 5, R}, {0, 10, L}},
                                         {{10, 0, L}, {5, 5, L}, {10, 10, L}}}));
}

// Contours without area are accepted as nothing in the disjoint case. In the last case the common
// segment from (5, 5) to (5, 10) is run in opposite directions and cancels, so one contour remains
// and (5, 10) is no vertex of it.
TEST(SolidSweep, ClipShapes) {
  Poly sq{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // Identical content and clip squares: edges group, one contour.
  EXPECT_EQ(read(sweep({sq}, inside_nonzero, {sq})),
            (std::vector<std::vector<V>>{{{0, 0, L}, {10, 0, R}, {0, 10, L}, {10, 10, R}}}));
  // No overlap with the clip: nothing.
  EXPECT_TRUE(read(sweep({sq}, inside_nonzero, {{{20, 0}, {30, 0}, {30, 10}, {20, 10}}})).empty() ||
              mesh_area(sweep({sq}, inside_nonzero, {{{20, 0}, {30, 0}, {30, 10}, {20, 10}}})) == 0);
  // Two squares sharing an edge segment.
  EXPECT_EQ(read(sweep({{{0, 0}, {5, 0}, {5, 10}, {0, 10}}, {{5, 5}, {10, 5}, {10, 10}, {5, 10}}})),
            (std::vector<std::vector<V>>{{{0, 0, L}, {5, 0, R}, {5, 5, R}, {10, 5, R}, {0, 10, L}, {10, 10, R}}}));
}

TEST(SolidSweep, StarUnderBothRules) {
  Poly star;
  // Steps of 144 degrees join every second corner of a pentagon, five of them making two full
  // turns. The middle gets winding 2 and the points winding 1, so the two rules differ by exactly
  // the inner pentagon.
  for (int i = 0; i < 5; ++i) {
    double a = -M_PI / 2 + i * 4 * M_PI / 5;
    star.push_back({Scalar(50 + 40 * std::cos(a)), Scalar(50 + 40 * std::sin(a))});
  }
  double nz = mesh_area(sweep({star}, inside_nonzero));
  double eo = mesh_area(sweep({star}, inside_even_odd));
  // Inner pentagon: circumradius r_in = R * cos(2π/5) / cos(π/5).
  double rin = 40 * std::cos(2 * M_PI / 5) / std::cos(M_PI / 5);
  // Five triangles of rin * rin * sin(72°) / 2 each. With rin about 15.28 the pentagon measures
  // about 555.
  double pent = 2.5 * rin * rin * std::sin(2 * M_PI / 5);
  EXPECT_NEAR(nz - eo, pent, 0.05);
  // Without this, an even-odd result that lost the five points could still pass the difference
  // above.
  EXPECT_GT(eo, 0);
}

TEST(SolidMesh, SquareVertexOrderAndColours) {
  SolidTessellator tess, clip;
  tess.add_polygon(Poly{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, tess.add_shape(inside_nonzero, false));
  // The blue value below 0 and the depth above 24 bits show what differs between vertex and mesh:
  // vertices get the clamped byte 0, alpha 255 and depth 5, while the mesh keeps -0.25, the alpha
  // 0.5 and the whole number.
  MeshPaint paint{1.0f, 0.5f, -0.25f, 0.5f, 7, (1u << 24) + 5};
  auto mesh = build_solid_mesh(tess, clip, paint);
  ASSERT_TRUE(mesh);
  ASSERT_EQ(mesh->vertices.size(), 4u);
  EXPECT_EQ(mesh->vertices[0].x, 0);
  EXPECT_EQ(mesh->vertices[0].y, 10);
  EXPECT_EQ(mesh->vertices[1].x, 10);
  EXPECT_EQ(mesh->vertices[1].y, 0);
  // Indices follow the order of first emission, not the order of the contour. The two triangles
  // share the diagonal from vertex 0 at (0, 10) to vertex 1 at (10, 0).
  EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 2, 1, 3, 0, 1}));
  EXPECT_EQ(mesh->vertices[0].r, 255);
  EXPECT_EQ(mesh->vertices[0].g, 128);
  EXPECT_EQ(mesh->vertices[0].b, 0);
  EXPECT_EQ(mesh->vertices[0].a, 255);
  EXPECT_EQ(mesh->vertices[0].depth, 5u);
  EXPECT_EQ(mesh->z, (1u << 24) + 5);
  EXPECT_EQ(mesh->alpha, 0.5f);
  EXPECT_EQ(mesh->color[2], -0.25f);
  EXPECT_EQ(mesh->bbox, (std::array<float, 4>{0, 0, 10, 10}));
  EXPECT_TRUE(tess.edges.empty());  // restarted from the (empty) clip
}

TEST(SolidMesh, OnlyClipShapesYieldNoneAndResetToClip) {
  SolidTessellator clip;
  clip.add_polygon(Poly{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, clip.add_shape(inside_nonzero, true));
  SolidTessellator tess = clone_shapes(clip);
  EXPECT_FALSE(build_solid_mesh(tess, clip, MeshPaint{}));
  // The clip's own content: one shape with all four sides of the square, the horizontal ones
  // included.
  EXPECT_EQ(tess.edges.size(), 4u);
  EXPECT_EQ(tess.shapes.size(), 1u);
}

TEST(SolidMesh, CollinearContourWritesNothing) {
  ContourList cs(1);
  // A contour made by hand, past the sweep. Vertices are emitted only for triangles that are kept,
  // so a contour without area must leave no orphans in verts either.
  cs[0].vertices = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}};
  std::vector<ColorVertex> verts;
  std::vector<std::uint32_t> idx;
  ColorEmitter em{VertexMap(4), &verts, MeshPaint{}, BBox{}};
  triangulate_contours(cs, em, idx);
  EXPECT_TRUE(idx.empty());
  EXPECT_TRUE(verts.empty());
}

TEST(ColorBytes, ConversionTable) {
  // A half rounds up: 0.5 * 255 = 127.5 becomes 128. Values outside 0 to 1 are clamped, and NaN,
  // which no comparison catches and no integer can hold, gives 0.
  EXPECT_EQ(color_byte(1.0f), 255);
  EXPECT_EQ(color_byte(0.5f), 128);
  EXPECT_EQ(color_byte(-0.25f), 0);
  EXPECT_EQ(color_byte(1.5f), 255);
  EXPECT_EQ(color_byte(std::nanf("")), 0);
}

TEST(VertexMap, SignedZeroAndNaNKeys) {
  std::vector<ColorVertex> verts;
  ColorEmitter em{VertexMap(4), &verts, MeshPaint{}, BBox{}};
  EXPECT_EQ(em.emit(1, 2), 0u);
  EXPECT_EQ(em.emit(1, 2), 0u);
  EXPECT_NE(VertexMap::hash(0, 0.0f), VertexMap::hash(0, -0.0f));
  // NaN is not equal to itself, so the lookup misses each time and the same point is stored twice,
  // as vertices 1 and 2.
  EXPECT_EQ(em.emit(std::nanf(""), 0), 1u);
  EXPECT_EQ(em.emit(std::nanf(""), 0), 2u);
  for (int i = 0; i < 1000; ++i) em.emit(Scalar(i), Scalar(-i));  // grows past its room
  // The last point must be found again in the grown map under its old index, not stored a second
  // time.
  EXPECT_EQ(em.emit(999, -999), verts.size() - 1);
}

TEST(VertexMap, HashReversesTheBitsOfY) {
  // y = 1.0f has bits 0x3F800000; reversed 0x000001FC; x = 0 adds nothing.
  EXPECT_EQ(VertexMap::hash(0, 1.0f), 0x000001FCu);
  // The bits of x go in unreversed: the smallest positive float has only bit 0 set, and so has the
  // hash.
  EXPECT_EQ(VertexMap::hash(std::bit_cast<float>(0x00000001u), 0), 0x00000001u);
  // The sign of y also sets bit 31.
  EXPECT_EQ(VertexMap::hash(0, -0.0f), 0x80000001u);
}

// The contour a convex polygon is given without a sweep must be the sweep's
// own, vertex for vertex and side for side, so that meshes do not change.
TEST(ConvexContour, MatchesTheSweepForConvexPolygons) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<Poly> polys{
      {{0, 0}, {10, 0}, {10, 10}, {0, 10}},          // square
      {{0, 0}, {0, 10}, {10, 10}, {10, 0}},          // square, other way round
      {{5, 0}, {10, 10}, {0, 10}},                   // flat bottom
      {{0, 0}, {10, 0}, {5, 10}},                    // flat top
      {{0, 0}, {10, 5}, {0, 10}},                    // vertical left side
      {{3, 0}, {10, 3}, {7, 10}, {0, 7}},            // tilted square
      {{0, 0}, {4, 0}, {8, 4}, {8, 8}, {4, 12}, {0, 12}, {-4, 8}, {-4, 4}},  // octagon
  };
  // Regular polygons of random size, phase and turn, some snapped to a grid
  // so that both chains meet vertices at the same height.
  for (int k = 0; k < 400; ++k) {
    const int sides = 3 + int(u(rng) * 40);
    // The draws happen in this order, so the fixed seed gives the same polygons on each run.
    // Moving one changes all later polygons and with them the number compared below.
    const float r = 1 + u(rng) * 300, cx = u(rng) * 600, cy = u(rng) * 800, phase = u(rng) * 7;
    // The periods 3 and 2 mix, so both directions occur with and without snapping.
    const bool snap = k % 3 == 0, reversed = k % 2 == 0;
    Poly p;
    for (int i = 0; i < sides; ++i) {
      const double a = phase + (reversed ? -1 : 1) * 2 * std::numbers::pi * i / sides;
      float x = cx + r * float(std::cos(a)), y = cy + r * float(std::sin(a));
      if (snap) x = std::round(x), y = std::round(y);
      p.push_back({x, y});
    }
    polys.push_back(std::move(p));
  }
  int compared = 0;
  for (std::size_t k = 0; k < polys.size(); ++k) {
    SolidTessellator t;
    t.add_polygon(polys[k], t.add_shape(inside_nonzero, false));
    // The ring as the tessellator keeps it: snapping can make points collinear.
    Poly ring;
    // An edge stores its upper and lower end, and direction tells which way the path ran:
    // downwards it starts at the top, otherwise at the bottom. Taking each start in path order
    // gives back the ring from the very points the sweep reads.
    for (const Edge& e : t.edges) ring.push_back(e.direction > 0 ? Point{e.x_top, e.y_top} : Point{e.x_bottom, e.y_bottom});
    Contour fast;
    // Rounding can leave a small ring with straight or inward corners. Such rings are refused and
    // have nothing to compare.
    if (!convex_contour(ring, fast)) continue;
    ++compared;
    const ContourList swept = sweep_contours(t.shapes, t.edges).value();
    // Fatal checks, since the loop below indexes swept[0] up to the size of the fast contour.
    ASSERT_EQ(swept.size(), 1u) << "polygon " << k;
    ASSERT_EQ(fast.vertices.size(), swept[0].vertices.size()) << "polygon " << k;
    for (std::size_t i = 0; i < fast.vertices.size(); ++i) {
      EXPECT_EQ(fast.vertices[i].x, swept[0].vertices[i].x) << "polygon " << k << " vertex " << i;
      EXPECT_EQ(fast.vertices[i].y, swept[0].vertices[i].y) << "polygon " << k << " vertex " << i;
      EXPECT_EQ(fast.vertices[i].side, swept[0].vertices[i].side) << "polygon " << k << " vertex " << i;
    }
  }
  // Of the 407 polygons at most 56 may be refused; otherwise a convex_contour that always says no
  // would pass.
  EXPECT_GT(compared, 350);
}

// The star turns the same way at each corner but goes round twice, so the signs of the turns alone
// do not settle it. The collinear ring is a plain triangle with one extra point on a side, and is
// refused all the same.
TEST(ConvexContour, RefusesWhatIsNotOneConvexTurn) {
  const std::vector<std::pair<const char*, Poly>> cases{
      {"concave", {{0, 0}, {10, 0}, {5, 3}, {10, 10}, {0, 10}}},
      {"star", {{0, -10}, {6, 8}, {-9.5f, -3}, {9.5f, -3}, {-6, 8}}},
      {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}},
      {"collinear", {{0, 0}, {5, 0}, {10, 0}, {10, 10}}},
      {"two points", {{0, 0}, {10, 10}}},
      {"not finite", {{0, 0}, {std::nanf(""), 0}, {10, 10}}},
  };
  for (const auto& [name, ring] : cases) {
    Contour c;
    EXPECT_FALSE(convex_contour(ring, c)) << name;
  }
}

// Finite coordinates near the float's limit make slopes and crossings that
// are not numbers: the sweep's invariants break, and the sweep says so to its
// caller instead of ending the program. Elsewhere the check still ends it.
TEST(SolidSweep, BrokenInvariantsAreErrorsTheCallerDrops) {
  const Poly page{{0, 0}, {612, 0}, {612, 792}, {0, 792}};
  // Each coordinate fits a float, but differences need not: from -2.55725e+38 to 1.72171e+38 is
  // about 4.28e+38, beyond the largest float of about 3.40e+38.
  const std::vector<Poly> huge{
      {{9.80649e+37f, -1.13456e+36f}, {7.30174e+37f, -2.55725e+38f}, {-2.31152e+38f, 1.72171e+38f}, {2.69694e+38f, -2.6156e+38f}},
      {{-1.43811e+38f, -2.42815e+38f}, {1.82853e+38f, -2.14042e+38f}, {-1.83939e+38f, 2.58608e+38f}, {8.36765e+37f, 4.59505e+37f}},
  };
  for (const Poly& quad : huge) {
    Tessellator t;
    t.add_polygon(page, t.add_shape(inside_nonzero, true));
    t.add_polygon(quad, t.add_shape(inside_nonzero, false));
    // build_solid_mesh resets its tessellator to the clip, so it gets a copy, taken before the
    // sweep so that both calls start from the same edges.
    SolidTessellator mesh_input;
    mesh_input.shapes = t.shapes;
    mesh_input.edges = t.edges;
    auto swept = sweep_contours(t.shapes, t.edges);
    ASSERT_FALSE(swept.ok());
    EXPECT_NE(swept.error().message.find("Partial compare for Scalar failed"), std::string::npos)
        << swept.error().message;
    // The failed sweep yields no mesh, the same answer as for input with only clip shapes; the
    // caller cannot tell the two apart from the result.
    EXPECT_FALSE(build_solid_mesh(mesh_input, SolidTessellator{}, MeshPaint{}).has_value());
    // The thread's reused sweep state serves the next sweep as before.
    EXPECT_EQ(sweep({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}).size(), 1u);
  }
  EXPECT_DEATH(scalar_cmp(std::nanf(""), 1.0f), "");  // the panic is logged to standard output
}
