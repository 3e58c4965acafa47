// Stroke outlines and dash patterns on small cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kd_tess/dashes.hpp"
#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"

using namespace kd_tess;

namespace {

// Records the points handed to the builder, polygon by polygon.
struct Recorder {
  Tessellator t;
  OutlineBuilder b{t, 0};
};

// Rebuilds the polygons from the edges' path order (edges of one polygon chain).
std::vector<Point> first_polygon(const Tessellator& t) {
  std::vector<Point> out;
  for (const Edge& e : t.edges) {
    Point s = e.direction > 0 ? Point{e.x_top, e.y_top} : Point{e.x_bottom, e.y_bottom};
    out.push_back(s);
  }
  return out;
}

double filled_area(Tessellator& t) {
  t.shapes.clear();
  t.add_shape(inside_negative, false);
  SolidTessellator tess;
  tess.shapes = t.shapes;
  tess.edges = t.edges;
  auto mesh = build_solid_mesh(tess, SolidTessellator{}, MeshPaint{});
  if (!mesh) return 0;
  double a = 0;
  for (std::size_t i = 0; i < mesh->indices.size(); i += 3) {
    auto &p = mesh->vertices[mesh->indices[i]], &q = mesh->vertices[mesh->indices[i + 1]],
         &r = mesh->vertices[mesh->indices[i + 2]];
    a += std::fabs((double(q.x) - p.x) * (double(r.y) - p.y) - (double(q.y) - p.y) * (double(r.x) - p.x)) / 2;
  }
  return a;
}

StrokeParams params(CapStyle cap, JoinKind join = JoinKind::Miter, Scalar limit = 10) {
  StrokeParams p;
  p.half_width = 1;
  p.cap = cap;
  p.join = {join, limit};
  p.tolerance = 0.01f;
  return p;
}

using Pts = std::vector<Point>;

}  // namespace

TEST(Stroke, SingleSegmentCaps) {
  Pts seg{{0, 0}, {10, 0}};
  struct Case {
    CapStyle cap;
    Pts expect;
  } cases[] = {{CapStyle::Butt, {{0, 1}, {0, -1}, {10, -1}, {10, 1}}},
               {CapStyle::Square, {{-1, 1}, {-1, -1}, {11, -1}, {11, 1}}}};
  for (const Case& c : cases) {
    Recorder r;
    outline_piece(seg, params(c.cap), r.b);
    EXPECT_EQ(first_polygon(r.t), c.expect);
  }
  Recorder round;
  outline_piece(seg, params(CapStyle::Round), round.b);
  Pts pts = first_polygon(round.t);
  EXPECT_EQ(pts.front(), (Point{0, 1}));
  bool passes_left = false, passes_right = false;
  for (Point p : pts) {
    passes_left = passes_left || (std::fabs(p.x + 1) < 1e-5 && std::fabs(p.y) < 1e-5);
    passes_right = passes_right || (std::fabs(p.x - 11) < 1e-5 && std::fabs(p.y) < 1e-5);
  }
  EXPECT_TRUE(passes_left && passes_right);
  EXPECT_NEAR(filled_area(round.t), 20 + M_PI, 0.05);
}

TEST(Stroke, MiterTipAndInnerJoin) {
  Recorder r;
  outline_piece(Pts{{0, 0}, {10, 0}, {10, 10}}, params(CapStyle::Butt), r.b);
  EXPECT_EQ(first_polygon(r.t), (Pts{{0, 1}, {0, -1}, {11, -1}, {11, 10}, {9, 10}, {9, 0}, {10, 1}}));
}

TEST(Stroke, MiterLimitTable) {
  struct Case {
    Scalar limit;
    std::size_t points;  // outer side: 1 tip or 2 bevel points
  } cases[] = {{1.4f, 2}, {1.5f, 1}, {0.5f, 2}, {1.0f, 2}};
  for (const Case& c : cases) {
    Recorder r;
    outline_piece(Pts{{0, 0}, {10, 0}, {10, 10}}, params(CapStyle::Butt, JoinKind::Miter, c.limit), r.b);
    // 2 cap points + outer + 2 cap points + 2 inner points.
    EXPECT_EQ(first_polygon(r.t).size(), 6 + c.points) << c.limit;
  }
}

TEST(Stroke, StraightAndReversingJoins) {
  Recorder straight;
  outline_piece(Pts{{0, 0}, {5, 0}, {5, 0}, {10, 0}}, params(CapStyle::Butt), straight.b);
  EXPECT_EQ(first_polygon(straight.t), (Pts{{0, 1}, {0, -1}, {10, -1}, {10, 1}}));
  // An exact reversal with a huge miter limit: a bevel, every point finite.
  for (Scalar limit : {10.0f, 8192.0f, 1e30f}) {
    Recorder r;
    outline_piece(Pts{{0, 0}, {10, 0}, {0, 0}}, params(CapStyle::Butt, JoinKind::Miter, limit), r.b);
    for (const Edge& e : r.t.edges) {
      EXPECT_TRUE(std::isfinite(e.x_top) && std::isfinite(e.y_top) && std::isfinite(e.x_bottom) &&
                  std::isfinite(e.y_bottom))
          << limit;
      EXPECT_LE(std::fabs(e.x_bottom), 11.0f) << limit;
    }
  }
  // A closed contour of one repeated point with a huge limit.
  Recorder dot;
  outline_closed_contour(Pts{{3, 3}, {3, 3}}, params(CapStyle::Butt, JoinKind::Miter, 1e30f), dot.b);
  for (const Edge& e : dot.t.edges) EXPECT_TRUE(std::isfinite(e.x_top) && std::isfinite(e.x_bottom));
}

// Joins and caps at curve ends take the tangents that come with the points:
// a line meeting a curve at an acute angle gets the mitre of the curve's start
// direction (0.9, −50), not that of its first chord, in every way the stroker
// walks a contour.
TEST(Stroke, CurveTangentsSteerMitres) {
  const double spike = 5 / std::sin(std::atan2(0.9, 50.0) / 2);  // about 556
  const double chord_spike = 5 / std::sin(std::atan2(3.0, 40.0) / 2);
  // A line up to (0, 0), then the chords of a curve that leaves it downwards.
  const Pts line_curve{{0, -100}, {0, 0}, {3, -40}, {40, -52}, {75, -25}};
  std::vector<PointTangents> tangents(5);
  tangents[1].out = {0.9f, -50};
  tangents[4].in = {35, 27};
  // The same backwards: the curve's end meets the line.
  const Pts curve_line(line_curve.rbegin(), line_curve.rend());
  std::vector<PointTangents> reversed(5);
  for (std::size_t i = 0; i < 5; ++i)
    reversed[4 - i] = {Point{-tangents[i].out.x, -tangents[i].out.y}, Point{-tangents[i].in.x, -tangents[i].in.y}};
  // Closed: the closing segment runs up the line into the curve's start.
  const Pts closed{{0, 0}, {3, -40}, {40, -52}, {75, -25}, {0, -100}};
  std::vector<PointTangents> closed_tangents(5);
  closed_tangents[0].out = {0.9f, -50};
  std::vector<PointTangents> against(5);
  against[1].out = {-0.9f, 50};  // against its chord: ignored
  struct Case {
    const char* name;
    const Pts& pts;
    const std::vector<PointTangents>& tangents;
    bool closed;
    std::vector<Scalar> dash;
    double farthest;  // from (0, 0)
  } cases[] = {
      {"line into curve", line_curve, tangents, false, {}, spike},
      {"curve into line", curve_line, reversed, false, {}, spike},
      {"closing line into curve", closed, closed_tangents, true, {}, spike},
      {"dashed, the join inside a dash", line_curve, tangents, false, {300, 20}, spike},
      {"no tangents: the first chord", line_curve, {}, false, {}, chord_spike},
      {"a tangent against its chord", line_curve, against, false, {}, chord_spike},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrokeParams p = params(CapStyle::Butt, JoinKind::Miter, 333);
    p.half_width = 5;
    Tessellator t;
    stroke_subpath(t, 0, nullptr, {c.pts, c.closed, true, c.tangents}, p, {c.dash, 0});
    double far = 0;
    for (const Edge& e : t.edges)
      far = std::max({far, std::hypot(double(e.x_top), double(e.y_top)), std::hypot(double(e.x_bottom), double(e.y_bottom))});
    EXPECT_NEAR(far, c.farthest, 0.002 * c.farthest);
  }
}

TEST(Stroke, CurveTangentsTurnCaps) {
  // Butt caps across the tangents (1, 1) at the start and (1, −1) at the end.
  std::vector<PointTangents> t{{{}, {1, 1}}, {{1, -1}, {}}};
  Recorder r;
  outline_piece(Pts{{0, 0}, {10, 0}}, params(CapStyle::Butt), r.b, t);
  const Pts got = first_polygon(r.t);
  const Pts want{{-0.70710677f, 0.70710677f}, {0.70710677f, -0.70710677f}, {9.292893f, -0.70710677f}, {10.707107f, 0.70710677f}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, 1e-5) << i;
    EXPECT_NEAR(got[i].y, want[i].y, 1e-5) << i;
  }
  // A chord short beside the pen keeps its own normal at both ends: turned
  // caps would fold the outline over itself and lose half of it.
  Recorder tiny;
  outline_piece(Pts{{0, 0}, {0.1f, 0}}, params(CapStyle::Butt), tiny.b, t);
  EXPECT_EQ(first_polygon(tiny.t), (Pts{{0, 1}, {0, -1}, {0.1f, -1}, {0.1f, 1}}));
}

// Where a curve leaves a line along it (or meets another smoothly) the joint
// is no corner: it is joined from the chords like every point inside a
// flattened curve, and the outline is the one without tangents. Its cap still
// follows the tangent.
TEST(Stroke, SmoothJointsKeepTheirChords) {
  const Pts pts{{0, 0}, {10, 0}, {20, 2}, {30, 6}};
  std::vector<PointTangents> t(4);
  t[1].out = {1, 0};
  Recorder with, without;
  outline_piece(pts, params(CapStyle::Butt), with.b, t);
  outline_piece(pts, params(CapStyle::Butt), without.b);
  EXPECT_EQ(first_polygon(with.t), first_polygon(without.t));
  // A curve that starts there turns its cap.
  const Pts curve(pts.begin() + 1, pts.end());
  const std::vector<PointTangents> ct(t.begin() + 1, t.end());
  Recorder capped;
  outline_piece(curve, params(CapStyle::Butt), capped.b, ct);
  EXPECT_EQ(first_polygon(capped.t).front(), (Point{10, 1}));
}

TEST(Stroke, DotsAndClosedContours) {
  Recorder sq;
  outline_dot({5, 5}, {1, 0}, params(CapStyle::Square), sq.b);
  EXPECT_EQ(first_polygon(sq.t), (Pts{{4, 4}, {6, 4}, {6, 6}, {4, 6}}));
  Recorder round;
  outline_piece(Pts{{5, 5}, {5, 5}}, params(CapStyle::Round), round.b);
  EXPECT_NEAR(filled_area(round.t), M_PI, 0.05);
  Recorder butt;
  outline_piece(Pts{{5, 5}}, params(CapStyle::Butt), butt.b);
  EXPECT_NEAR(filled_area(butt.t), 0, 1e-6);
  // A closed square ring of width 2 around (0,0)-(10,10).
  Recorder ring;
  outline_closed_contour(Pts{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, params(CapStyle::Butt), ring.b);
  EXPECT_NEAR(filled_area(ring.t), 12 * 12 - 8 * 8, 1e-3);
}

TEST(Stroke, ArcsFollowTheToleranceInOutputSpace) {
  auto count = [](Scalar scale, Scalar tol) {
    Recorder r;
    StrokeParams p = params(CapStyle::Round);
    p.half_width = 10;
    p.tolerance = tol;
    p.transform = {scale, 0, 0, scale, 0, 0};
    emit_round_arc({0, 0}, {0, 1}, {0, -1}, 10, p, r.b);
    return r.t.edges.size();
  };
  EXPECT_GT(count(10, 0.25f), count(1, 0.25f));
  EXPECT_EQ(count(1, std::numeric_limits<float>::quiet_NaN()), 1u);  // end points only
  // Zero or negative tolerance still ends.
  EXPECT_LE(count(1e6f, 0.0f), std::size_t(1) << kMaxArcDepth);
  EXPECT_LE(count(1e6f, -1.0f), std::size_t(1) << kMaxArcDepth);
}

TEST(Dashes, CursorFromPatternAndPhase) {
  struct Case {
    std::vector<Scalar> pattern;
    Scalar phase;
    std::uint64_t index;
    bool on;
    Scalar remaining;
  } cases[] = {
      {{5, 5}, 0, 0, true, 5},
      {{5, 5}, 5, 1, false, 5},
      {{5, 5}, 5 - kDashDeadZone, 1, false, 5},
      {{2, 1}, -1, 1, false, 1},
      {{2, 1}, -0.5f, 1, false, 0.5f},
      {{2, 1}, -4, 1, false, 1},
      {{2}, 3, 0, false, 1},
      {{2}, 5, 0, true, 1},
      {{5, 5}, std::nanf(""), 0, true, 5},
      {{5, 5}, std::numeric_limits<float>::infinity(), 0, true, 5},
      {{5, 5}, 1002, 0, true, 3},
      {{2, 1, 1}, 9, 0, true, 1},
      {{2, 1, 1}, 5, 0, false, 1},
  };
  for (const Case& c : cases) {
    auto s = DashState::make(c.pattern, c.phase);
    ASSERT_TRUE(s) << c.phase;
    EXPECT_EQ(s->index, c.index) << c.phase;
    EXPECT_EQ(s->on, c.on) << c.phase;
    EXPECT_NEAR(s->remaining, c.remaining, 1e-4) << c.phase;
  }
  // No usable dash, or only dashes inside the dead zone: no cursor.
  for (std::vector<Scalar> p : {std::vector<Scalar>{0, 0}, {-1, std::nanf("")}, {}, {1e-7f, 1e-7f}, {0, 4e-7f}})
    EXPECT_FALSE(DashState::make(p, 0));
}

TEST(Dashes, PiecesDotsAndTheEndRule) {
  // [5, 5] on (0,0)-(20,0): pieces 0-5 and 10-15 and a dot at 20.
  std::vector<Scalar> pat{5, 5};
  std::vector<Edge> centre;
  ASSERT_TRUE(dash_centre_line(Pts{{0, 0}, {20, 0}}, false, {pat, 0}, Transform{}, centre));
  ASSERT_EQ(centre.size(), 2u);
  EXPECT_EQ(centre[0].x_top, 0);
  EXPECT_EQ(centre[0].x_bottom, 5);
  EXPECT_EQ(centre[1].x_top, 10);
  EXPECT_EQ(centre[1].x_bottom, 15);
  EXPECT_EQ(centre[0].shape, kNone);
  Recorder r;
  ASSERT_TRUE(dash_outline(Pts{{0, 0}, {20, 0}}, false, {pat, 0}, params(CapStyle::Round), r.b));
  EXPECT_NEAR(filled_area(r.t), 2 * (10 + M_PI) + M_PI, 0.1);
  // [0, 3] with round caps: dots at 0, 3, 6 and 9.
  std::vector<Scalar> dots{0, 3};
  Recorder d;
  ASSERT_TRUE(dash_outline(Pts{{0, 0}, {9, 0}}, false, {dots, 0}, params(CapStyle::Round), d.b));
  EXPECT_NEAR(filled_area(d.t), 4 * M_PI, 0.1);
}

TEST(Dashes, ClosedSquareRunsThroughTheClosingEdge) {
  std::vector<Scalar> pat{5, 2};
  std::vector<Edge> centre;
  ASSERT_TRUE(dash_centre_line(Pts{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true, {pat, 0}, Transform{}, centre));
  double on = 0;
  for (const Edge& e : centre) on += std::hypot(e.x_bottom - e.x_top, e.y_bottom - e.y_top);
  // 40 units: 5 on + 2 off, five full periods (35) and 5 more on.
  EXPECT_NEAR(on, 30, 1e-3);
  // The last piece ends at the first point: (0,5) to (0,0).
  const Edge& last = centre.back();
  EXPECT_EQ(last.x_top, 0);
  EXPECT_EQ(last.y_top, 0);
}

TEST(Dashes, WalkerReachesVerticesWithinTheDeadZone) {
  for (auto [shortfall, reach] : {std::pair{1e-7f, true}, std::pair{1e-6f, false}}) {
    const Pts pts{{0, 0}, {1, 0}, {2, 0}};
    DashWalker w(pts, false);
    w.remaining = 1 - shortfall;
    Point q;
    ASSERT_TRUE(w.step(q));
    EXPECT_EQ(w.cut, !reach) << shortfall;
  }
}

TEST(StrokeSubpath, TinyDashesDrawUndashedInsteadOfForever) {
  std::vector<Scalar> pat{1e-7f, 1e-7f};
  Tessellator solid;
  auto shape = add_outline_shape(solid, Transform{}, false);
  std::vector<Edge> centre;
  Pts pts{{0, 0}, {100, 0}};
  stroke_subpath(solid, shape, &centre, {pts, false, true}, params(CapStyle::Butt), {pat, 0});
  EXPECT_EQ(solid.edges.size(), 4u);  // one undashed rectangle
  EXPECT_EQ(centre.size(), 1u);
  // A pattern of tiny but usable dashes over a long line: bounded, undashed.
  std::vector<Scalar> small{1e-3f, 1e-3f};
  Tessellator solid2;
  Pts longer{{0, 0}, {1e6f, 0}};
  stroke_subpath(solid2, add_outline_shape(solid2, Transform{}, false), nullptr, {longer, false, true},
                 params(CapStyle::Butt), {small, 0});
  EXPECT_EQ(solid2.edges.size(), 4u);
}

// A pattern far finer than the pen on a square: the pieces of two legs would
// overlap at each corner in a grid of (half width / spacing)² cells; the mesh
// stays in proportion to the pieces, and covers at least what the dashes do.
TEST(StrokeSubpath, FineDashesDoNotOverlapPieceByPieceAtJoints) {
  const Pts square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  std::vector<Scalar> fine{0.01f};  // a piece every 0.02, 2000 round the square
  struct Case {
    const char* what;
    CapStyle cap;
    JoinKind join;
  };
  for (const Case& c : {Case{"butt caps, miter joins", CapStyle::Butt, JoinKind::Miter},
                        Case{"butt caps, round joins", CapStyle::Butt, JoinKind::Round},
                        Case{"square caps", CapStyle::Square, JoinKind::Miter},
                        Case{"round caps", CapStyle::Round, JoinKind::Bevel}}) {
    SCOPED_TRACE(c.what);
    StrokeParams p = params(c.cap, c.join);
    p.half_width = 4;
    SolidTessellator tess;
    stroke_subpath(tess, add_outline_shape(tess, Transform{}, false), nullptr, {square, true, true}, p, {fine, 0});
    const std::size_t edges = tess.edges.size();
    auto mesh = build_solid_mesh(tess, SolidTessellator{}, MeshPaint{});
    ASSERT_TRUE(mesh.has_value());
    EXPECT_LE(mesh->indices.size() / 3, 4u * 2000u) << "triangles; the outline had " << edges << " edges";
    double area = 0;
    for (std::size_t i = 0; i < mesh->indices.size(); i += 3) {
      auto &a = mesh->vertices[mesh->indices[i]], &b = mesh->vertices[mesh->indices[i + 1]],
           &d = mesh->vertices[mesh->indices[i + 2]];
      area += std::fabs((double(b.x) - a.x) * (double(d.y) - a.y) - (double(b.y) - a.y) * (double(d.x) - a.x)) / 2;
    }
    // The band from -4 to 14 less the hole from 4 to 6; the legs cover it
    // but for the four outer corner squares, and their dashes half of that.
    const double band = 18.0 * 18.0 - 2.0 * 2.0, legs = band - 4 * 16;
    EXPECT_GE(area, 0.5 * legs * 0.99);
    EXPECT_LE(area, band * 1.01);
  }
  // Dashes no zoom can show are stroked undashed: one rectangle and one
  // centre line segment, where each would be 50 000 pieces.
  std::vector<Scalar> unseen{8e-7f};
  const Pts line{{0, 0}, {0.08f, 0}};
  for (const StrokeParams& p : {params(CapStyle::Butt), params(CapStyle::Round)}) {
    SolidTessellator solid;
    std::vector<Edge> centre;
    stroke_subpath(solid, add_outline_shape(solid, Transform{}, false), &centre, {line, false, true}, p,
                   {unseen, 0});
    EXPECT_LT(solid.edges.size(), 100u);
    EXPECT_EQ(centre.size(), 1u);
  }
  Transform magnified;
  magnified.a = magnified.d = 10;
  EXPECT_TRUE(unseen_dash_pattern(unseen, Transform{}));
  EXPECT_FALSE(unseen_dash_pattern(unseen, magnified)) << "ten times longer on the page, it can be seen";
  // A coarse pattern keeps every piece of its own.
  std::vector<Scalar> coarse{0.5f};
  EXPECT_FALSE(fine_dash_pattern(coarse, 4));
  EXPECT_TRUE(fine_dash_pattern(fine, 4));
}

// Random polylines in every style, dashed or not, at tiny, ordinary and huge
// scales: every outline edge is finite and the sweep of the outlines ends.
TEST(StrokeSubpath, RandomStylesAtAnyScaleGiveFiniteOutlines) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-50, 50);
  std::vector<Scalar> dash{4, 2, 0.5f};
  for (float scale : {1e-20f, 1.0f, 1e20f}) {
    for (int iter = 0; iter < 300; ++iter) {
      Pts pts;
      for (int k = 0; k < 2 + iter % 6; ++k) pts.push_back({u(rng), u(rng)});
      if (iter % 7 == 0) pts.push_back(pts.back());  // a zero-length segment
      StrokeParams p;
      p.half_width = 0.5f + float(iter % 4);
      p.join = {JoinKind(iter % 3), iter % 5 == 0 ? 1e30f : 4.0f};
      p.cap = CapStyle((iter / 3) % 3);
      p.tolerance = 0.05f;
      p.transform = {scale, 0, 0, -scale, 0, 0};
      // Every other case with curve tangents, some of them unusable.
      std::vector<PointTangents> tangents;
      if (iter % 4 == 1 || iter % 4 == 2) {
        const Scalar odd[] = {0, std::numeric_limits<float>::infinity(), std::nanf(""), 1e30f, -1e-30f};
        for (std::size_t k = 0; k < pts.size(); ++k)
          tangents.push_back(k % 3 == 0 ? PointTangents{{odd[k % 5], u(rng)}, {u(rng), odd[(k + 2) % 5]}}
                                        : PointTangents{{u(rng), u(rng)}, {u(rng), u(rng)}});
      }
      SolidTessellator solid;
      std::vector<Edge> centre;
      auto shape = add_outline_shape(solid, p.transform, false);
      stroke_subpath(solid, shape, &centre, {pts, iter % 2 == 0, true, tangents}, p,
                     {iter % 3 == 0 ? std::span<const Scalar>(dash) : std::span<const Scalar>(), float(iter)});
      for (const Edge& e : solid.edges)
        ASSERT_TRUE(std::isfinite(e.x_top) && std::isfinite(e.y_top) && std::isfinite(e.x_bottom) &&
                    std::isfinite(e.y_bottom))
            << "scale " << scale << " case " << iter;
      EXPECT_FALSE(solid.edges.empty());
      auto mesh = build_solid_mesh(solid, SolidTessellator{}, MeshPaint{});
      if (scale == 1.0f) {
        EXPECT_TRUE(mesh) << "case " << iter;
      }
    }
  }
}
