// Segment geometry, shape operations and edge colouring.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "shapes.hpp"

namespace kd_msdf {
namespace {

using test::v;

double dist(Vector2 a, Vector2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

std::vector<EdgeSegment> sample_segments() {
  return {EdgeSegment::linear(v(0, 0), v(2, 1)),
          EdgeSegment::quadratic(v(0, 0), v(1, 2), v(2, 0)),
          EdgeSegment::quadratic(v(-1, 0), v(3, 0.5), v(0, 1)),  // sharp bend
          EdgeSegment::cubic(v(0, 0), v(0, 1), v(1, 1), v(1, 0)),
          EdgeSegment::cubic(v(0, 0), v(2, 1), v(-1, 1), v(1, 0)),  // self-intersecting loop
          EdgeSegment::cubic(v(0, 0), v(0, 0), v(1, 1), v(2, 0))};  // control on the start
}

TEST(EdgeSegment, DistanceMatchesDenseSampling) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 3);
  for (const EdgeSegment& e : sample_segments()) {
    std::vector<Vector2> dense;
    for (int i = 0; i <= 4000; ++i) dense.push_back(e.point(i / 4000.0));
    for (int n = 0; n < 300; ++n) {
      const Vector2 q = v(u(rng), u(rng));
      double best = 1e300;
      for (Vector2 d : dense) best = std::min(best, dist(d, q));
      double param = 0;
      const SignedDistance sd = e.signed_distance(q, param);
      EXPECT_NEAR(std::fabs(sd.distance), best, 2e-3)
          << static_cast<int>(e.kind) << " at " << q.x << "," << q.y;
      // Past an end the parameter leaves [0, 1] on that end's side.
      if (param < 0) {
        EXPECT_NEAR(dist(e.start(), q), std::fabs(sd.distance), 1e-9);
      } else if (param > 1) {
        EXPECT_NEAR(dist(e.end(), q), std::fabs(sd.distance), 1e-9);
      }
    }
  }
}

// The nearest point of a curve by brute force: every local minimum among dense
// samples, refined by ternary search to rounding.
double reference_distance(const EdgeSegment& e, Vector2 q) {
  constexpr int kDense = 20000;
  std::vector<double> sq(kDense + 1);
  for (int i = 0; i <= kDense; ++i) {
    const double d = dist(e.point(static_cast<double>(i) / kDense), q);
    sq[i] = d * d;
  }
  double best = std::min(sq[0], sq[kDense]);
  for (int i = 1; i < kDense; ++i) {
    if (sq[i] > sq[i - 1] || sq[i] > sq[i + 1]) continue;
    double lo = (i - 1.0) / kDense, hi = (i + 1.0) / kDense;
    for (int step = 0; step < 100; ++step) {
      const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
      if (dist(e.point(m1), q) < dist(e.point(m2), q)) hi = m2; else lo = m1;
    }
    const double d = dist(e.point(0.5 * (lo + hi)), q);
    best = std::min(best, d * d);
  }
  return std::sqrt(best);
}

TEST(EdgeSegment, CubicDistanceIsTheNearestPointToRounding) {
  // Curves whose distance has several local minima, or minima between
  // samples close together, so that a search started in the wrong place or
  // stopped early shows.
  // The search takes a bounded number of Newton steps: where the curve doubles
  // back tightly, or its speed changes steeply, it ends a little off, far
  // below what a field's byte holds (about 1/400 of a glyph).
  struct Case {
    EdgeSegment curve;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {EdgeSegment::cubic(v(0, 0), v(1, 3), v(2, -3), v(3, 0)), 1e-9},            // S-curve
      {EdgeSegment::cubic(v(0, 0), v(4, 1), v(4, 1.2), v(0, 0.2)), 5e-3},         // hairpin
      {EdgeSegment::cubic(v(0, 0), v(3, 2), v(-2, 2), v(1, 0)), 1e-9},            // loop
      {EdgeSegment::cubic(v(0, 0), v(0.1, 0.05), v(2.9, 0.05), v(3, 0)), 1e-3},   // nearly straight
      {EdgeSegment::cubic(v(0, 0), v(0, 0), v(1, 1), v(2, 0)), 1e-9}};            // control on the start
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.5, 4.5);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const EdgeSegment& e = cases[c].curve;
    double worst = 0;
    for (int n = 0; n < 400; ++n) {
      // Near the curve as often as far from it.
      const Vector2 on = e.point(std::uniform_real_distribution<double>(0, 1)(rng));
      const Vector2 q = n % 2 ? v(u(rng), u(rng)) : v(on.x + 0.05 * u(rng), on.y + 0.05 * u(rng));
      double param = 0;
      const SignedDistance sd = e.signed_distance(q, param);
      const double ref = reference_distance(e, q);
      worst = std::max(worst, std::fabs(std::fabs(sd.distance) - ref));
      if (param >= 0 && param <= 1) {
        EXPECT_NEAR(dist(e.point(param), q), std::fabs(sd.distance), 1e-10) << "curve " << c;
      }
    }
    EXPECT_LE(worst, cases[c].tolerance) << "curve " << c;
  }
}

TEST(EdgeSegment, DistanceIsPositiveRightOfTravel) {
  // Travelling +x, the right is -y.
  for (const EdgeSegment& e : {EdgeSegment::linear(v(0, 0), v(1, 0)),
                               EdgeSegment::quadratic(v(0, 0), v(0.5, 0.2), v(1, 0)),
                               EdgeSegment::cubic(v(0, 0), v(0.3, 0.1), v(0.7, 0.1), v(1, 0))}) {
    double param = 0;
    EXPECT_GT(e.signed_distance(v(0.5, -0.5), param).distance, 0);
    EXPECT_LT(e.signed_distance(v(0.5, 0.7), param).distance, 0);
  }
}

TEST(EdgeSegment, PseudoDistanceExtendsTheEndTangents) {
  const EdgeSegment e = EdgeSegment::linear(v(0, 0), v(1, 0));
  double param = 0;
  SignedDistance d = e.signed_distance(v(2, -0.5), param);
  EXPECT_GT(param, 1);
  EXPECT_NEAR(d.distance, std::hypot(1, 0.5), 1e-12);
  e.distance_to_pseudo_distance(d, v(2, -0.5), param);
  EXPECT_NEAR(d.distance, 0.5, 1e-12);
  // Inside the segment's span nothing changes.
  d = e.signed_distance(v(0.5, -0.25), param);
  e.distance_to_pseudo_distance(d, v(0.5, -0.25), param);
  EXPECT_NEAR(d.distance, 0.25, 1e-12);
}

TEST(EdgeSegment, BoundsAreExactAndSplitSectionsRetraceTheCurve) {
  for (const EdgeSegment& e : sample_segments()) {
    double l = 1e300, b = 1e300, r = -1e300, t = -1e300;
    e.bound(l, b, r, t);
    double sl = 1e300, sb = 1e300, sr = -1e300, st = -1e300;
    for (int i = 0; i <= 10000; ++i) {
      const Vector2 p = e.point(i / 10000.0);
      sl = std::min(sl, p.x), sb = std::min(sb, p.y), sr = std::max(sr, p.x), st = std::max(st, p.y);
    }
    EXPECT_NEAR(l, sl, 1e-6);
    EXPECT_NEAR(b, sb, 1e-6);
    EXPECT_NEAR(r, sr, 1e-6);
    EXPECT_NEAR(t, st, 1e-6);

    EdgeSegment thirds[3];
    e.split_in_thirds(thirds[0], thirds[1], thirds[2]);
    EXPECT_EQ(thirds[0].start().x, e.start().x);
    EXPECT_EQ(thirds[2].end().y, e.end().y);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(thirds[k].kind, e.kind);
      if (k < 2) {
        EXPECT_EQ(thirds[k].end().x, thirds[k + 1].start().x);
        EXPECT_EQ(thirds[k].end().y, thirds[k + 1].start().y);
      }
      for (double s : {0.0, 0.3, 0.77, 1.0})
        EXPECT_LT(dist(thirds[k].point(s), e.point((k + s) / 3)), 1e-12);
    }
  }
}

TEST(EdgeSegment, DirectionNeverVanishesAtEnds) {
  const EdgeSegment c = EdgeSegment::cubic(v(0, 0), v(0, 0), v(1, 1), v(2, 0));
  EXPECT_NEAR(std::atan2(c.direction(0).y, c.direction(0).x), std::numbers::pi / 4, 1e-12);
  const EdgeSegment q = EdgeSegment::quadratic(v(0, 0), v(0, 0), v(1, 1));
  EXPECT_GT(std::hypot(q.direction(0).x, q.direction(0).y), 0);
}

TEST(Shape, WindingFollowsOrientationEvenWithFewEdges) {
  Shape s;
  s.contours.push_back(test::circle(v(0, 0), 1));
  EXPECT_EQ(s.contours[0].winding(), -1);  // counter-clockwise
  EXPECT_EQ(test::reversed(s.contours[0]).winding(), 1);
  // Two half circles: start points alone enclose no area.
  Contour halves;
  halves.edges.push_back(EdgeSegment::cubic(v(1, 0), v(1, 1.33), v(-1, 1.33), v(-1, 0)));
  halves.edges.push_back(EdgeSegment::cubic(v(-1, 0), v(-1, -1.33), v(1, -1.33), v(1, 0)));
  EXPECT_EQ(halves.winding(), -1);
  EXPECT_EQ(Contour{}.winding(), 0);
  EXPECT_NEAR(contour_signed_area(test::polygon({v(0, 0), v(0, 2), v(3, 2), v(3, 0)})), 6, 1e-12);
}

TEST(Shape, NormalizeValidateAndBounds) {
  Shape s;
  EXPECT_TRUE(s.validate());
  const Bounds empty = s.bounds();
  EXPECT_TRUE(std::isinf(empty.l) && empty.l > 0 && std::isinf(empty.t) && empty.t < 0);

  Contour loop;
  loop.edges.push_back(EdgeSegment::cubic(v(0, 0), v(3, 3), v(-3, 3), v(0, 0)));
  s.contours.push_back(loop);
  s.contours.push_back(test::polygon({v(2, 0), v(3, 0), v(3, 1)}));
  s.normalize();
  ASSERT_EQ(s.contours[0].edges.size(), 3u);  // one edge split in three
  EXPECT_EQ(s.contours[1].edges.size(), 3u);
  EXPECT_TRUE(s.validate());
  EXPECT_EQ(s.edge_count(), 6u);
  const Bounds b = s.bounds();
  EXPECT_NEAR(b.l, -0.866025, 1e-5);  // the loop's extremes, not its control points
  EXPECT_NEAR(b.t, 2.25, 1e-9);
  EXPECT_EQ(b.r, 3);
  EXPECT_EQ(b.b, 0);

  s.contours[1].edges[1].p[0] = v(3.5, 0);
  EXPECT_FALSE(s.validate());
}

int bits(EdgeColor c) { return static_cast<int>(c); }
int popcount(int x) { return __builtin_popcount(static_cast<unsigned>(x)); }

TEST(EdgeColoring, CornersSeparateColoursAndSmoothContoursShareOne) {
  for (std::uint64_t seed : {0ull, 1ull, 12345ull}) {
    Shape s;
    s.contours.push_back(test::star(v(0, 0), 1, 0.4, 5));
    s.contours.push_back(test::circle(v(3, 0), 1));
    s.contours.push_back(test::polygon({v(5, 0), v(6, 0), v(5.5, 1)}));
    edge_coloring_simple(s, 3.0, seed);
    for (const Contour& c : {s.contours[0], s.contours[2]}) {
      for (std::size_t i = 0; i < c.edges.size(); ++i) {
        const EdgeColor a = c.edges[i].color, b = c.edges[(i + 1) % c.edges.size()].color;
        EXPECT_EQ(popcount(bits(a)), 2) << seed;
        // Every corner of these polygons is sharp: neighbours share one channel exactly.
        EXPECT_EQ(popcount(bits(a) & bits(b)), 1) << seed << " edge " << i;
      }
    }
    for (const EdgeSegment& e : s.contours[1].edges) {
      EXPECT_EQ(e.color, s.contours[1].edges[0].color);
      EXPECT_EQ(popcount(bits(e.color)), 2);
    }
  }
}

TEST(EdgeColoring, ATeardropGetsThreeColours) {
  // One corner where the curve meets itself: white in the middle, two others at the ends.
  Shape s;
  Contour c;
  c.edges.push_back(EdgeSegment::cubic(v(0, 0), v(2, 1), v(2, 3), v(0, 3)));
  c.edges.push_back(EdgeSegment::cubic(v(0, 3), v(-2, 3), v(-2, 1), v(0, 0)));
  s.contours.push_back(c);
  edge_coloring_simple(s, 3.0, 0);
  ASSERT_EQ(s.contours[0].edges.size(), 6u);  // two edges split in thirds
  EXPECT_TRUE(s.validate());
  const auto& e = s.contours[0].edges;
  EXPECT_EQ(popcount(bits(e.front().color) & bits(e.back().color)), 1);
  EXPECT_EQ(e[2].color, EdgeColor::White);
  EXPECT_EQ(e[3].color, EdgeColor::White);
}

}  // namespace
}  // namespace kd_msdf
