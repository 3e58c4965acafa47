// Geometry brought within the bounds of what can be seen, arcs followed only
// there, and sweeps that give up on edges crossing without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "kd_tess/tessellator/window.hpp"
#include "region_reference.hpp"

using namespace kd_tess;
namespace rr = region_reference;

namespace {

constexpr Window kWindow{0, 0, 100, 100};
const std::vector<Point> kWindowRing{{0, 0}, {100, 0}, {100, 100}, {0, 100}};

double mesh_area(const std::optional<ColorMesh>& m) {
  if (!m) return 0;
  double a = 0;
  for (std::size_t i = 0; i + 2 < m->indices.size(); i += 3) {
    const ColorVertex &p = m->vertices[m->indices[i]], &q = m->vertices[m->indices[i + 1]],
                      &r = m->vertices[m->indices[i + 2]];
    a += std::fabs((double(q.x) - p.x) * (double(r.y) - p.y) - (double(q.y) - p.y) * (double(r.x) - p.x)) / 2;
  }
  return a;
}

// The shapes in a tessellator after the window as its first clip shape; the
// shapes' edges laid onto the window when `clamp`.
SolidTessellator tessellator(const std::vector<rr::RefShape>& shapes, bool clamp) {
  SolidTessellator t;
  t.add_polygon(kWindowRing, t.add_shape(inside_nonzero, true));
  const std::size_t first = t.edges.size();
  for (const rr::RefShape& s : shapes) {
    const auto id = t.add_shape(s.even_odd ? inside_even_odd : inside_nonzero, s.clip);
    for (const rr::Poly& p : s.polys) t.add_polygon(p.pts, id);
  }
  if (clamp) clamp_edges(t.edges, first, kWindow);
  return t;
}

}  // namespace

TEST(Window, SeenInTellsNoneSomeOrAll) {
  const Scalar nan = std::numeric_limits<Scalar>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Point> pts;
    Seen expect;
  } cases[] = {
      {"inside", {{10, 10}, {90, 20}}, Seen::all},
      {"on the bounds", {{0, 0}, {100, 100}}, Seen::all},
      {"across", {{-10, 50}, {110, 50}}, Seen::part},
      {"a corner out", {{50, 50}, {101, 50}}, Seen::part},
      {"around it", {{-1, -1}, {101, 101}}, Seen::part},
      {"left of it", {{-20, 0}, {-1, 100}}, Seen::none},
      {"below it", {{0, 100.5f}, {100, 200}}, Seen::none},
      {"a billion away", {{1e9f, 1e9f}, {2e9f, 3e9f}}, Seen::none},
      {"not a number", {{10, 10}, {nan, 10}}, Seen::part},
      {"nothing", {}, Seen::none},
  };
  for (const Case& c : cases) EXPECT_EQ(seen_in(c.pts, kWindow), c.expect) << c.name;
  EXPECT_EQ(seen_in(cases[0].pts, Window{}), Seen::all);
  EXPECT_FALSE(Window{}.bounded());
  EXPECT_TRUE(kWindow.bounded());
}

TEST(Window, LayingShapesOntoTheWindowKeepsWhatIsFilledInsideIt) {
  std::mt19937 rng(2604);
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(::testing::Message() << "case " << iter);
    // Polygons reaching far beyond the window on every side, some of them
    // clips, under either rule.
    std::uniform_real_distribution<double> near(-150, 250), far(-1e5, 1e5);
    std::vector<rr::RefShape> shapes;
    for (int s = 0; s < 1 + iter % 3; ++s) {
      rr::RefShape sh;
      sh.even_odd = (iter + s) % 2 == 0;
      sh.clip = s > 0 && iter % 3 == 0;
      rr::Poly p;
      for (int k = 0; k < 3 + (iter + s) % 6; ++k) {
        const bool out = (iter + k) % 4 == 0;
        p.pts.push_back({Scalar(out ? far(rng) : near(rng)), Scalar(out ? far(rng) : near(rng))});
      }
      sh.polys.push_back(p);
      shapes.push_back(sh);
    }
    SolidTessellator whole = tessellator(shapes, false), laid = tessellator(shapes, true);
    for (std::size_t i = 4; i < laid.edges.size(); ++i) {
      const Edge& e = laid.edges[i];
      ASSERT_TRUE(kWindow.x0 <= std::min(e.x_top, e.x_bottom) && std::max(e.x_top, e.x_bottom) <= kWindow.x1 &&
                  kWindow.y0 <= e.y_top && e.y_bottom <= kWindow.y1);
    }
    std::vector<rr::RefShape> reference = shapes;
    reference.push_back(rr::RefShape{{rr::Poly{kWindowRing}}, false, true});
    const double expect = rr::filled_area(reference);
    const double laid_area = mesh_area(build_solid_mesh(laid, SolidTessellator{}, MeshPaint{}));
    EXPECT_NEAR(laid_area, expect, 1e-3 * std::max(expect, 1.0));
    EXPECT_NEAR(laid_area, mesh_area(build_solid_mesh(whole, SolidTessellator{}, MeshPaint{})),
                1e-3 * std::max(expect, 1.0));
  }
}

TEST(Window, FreeSegmentsKeepOnlyTheirPartsInsideTheWindow) {
  std::mt19937 rng(26);
  std::uniform_real_distribution<double> u(-400, 500);
  LineTessellator whole, laid;
  for (LineTessellator* t : {&whole, &laid}) t->add_polygon(kWindowRing, t->add_shape(inside_nonzero, true));
  const std::size_t first = laid.edges.size();
  for (int i = 0; i < 300; ++i) {
    Edge e;
    // Horizontal and vertical ones too.
    const Scalar ax = Scalar(u(rng)), ay = Scalar(u(rng));
    const Point b = i % 10 == 0 ? Point{Scalar(u(rng)), ay} : i % 10 == 1 ? Point{ax, Scalar(u(rng))}
                                                                         : Point{Scalar(u(rng)), Scalar(u(rng))};
    if (!make_edge({ax, ay}, b, kNone, e)) continue;
    whole.edges.push_back(e);
    laid.edges.push_back(e);
  }
  clamp_edges(laid.edges, first, kWindow);
  EXPECT_LT(laid.edges.size(), whole.edges.size());
  auto length = [](const LinePolylines& l) {
    double len = 0;
    for (const auto& line : l.polylines)
      for (std::size_t i = 0; i + 1 < line.size(); ++i)
        len += std::hypot(double(l.points[line[i + 1]].x) - l.points[line[i]].x,
                          double(l.points[line[i + 1]].y) - l.points[line[i]].y);
    return len;
  };
  const double expect = length(clip_free_segments(whole));
  EXPECT_GT(expect, 1000);
  EXPECT_NEAR(length(clip_free_segments(laid)), expect, 1e-4 * expect);
}

TEST(Window, ArcsAreFollowedOnlyWhereTheyCanBeSeen) {
  // A round dot under a huge stretched transform: its arcs, a billion units
  // across, would take the finest depth all round.
  StrokeParams p;
  p.half_width = 10;
  p.cap = CapStyle::Round;
  p.tolerance = 0.05f;
  p.transform = Transform{2.7e8f, -2.4e8f, 1, 1, 50, 50};
  auto points_of = [&](const Window& w) {
    SolidTessellator t;
    OutlineBuilder out(t, t.add_shape(inside_nonzero, false));
    StrokeParams q = p;
    q.window = w;
    outline_dot({0, 0}, {1, 0}, q, out);
    std::vector<Point> pts;
    for (const Edge& e : t.edges) pts.push_back({e.x_top, e.y_top}), pts.push_back({e.x_bottom, e.y_bottom});
    std::sort(pts.begin(), pts.end(), [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    return pts;
  };
  auto inside = [](std::vector<Point> pts, const Window& w) {
    std::erase_if(pts, [&](Point q) { return !(w.x0 <= q.x && q.x <= w.x1 && w.y0 <= q.y && q.y <= w.y1); });
    return pts;
  };
  const std::vector<Point> everywhere = points_of(Window{});
  EXPECT_GT(everywhere.size(), 10000u);
  struct Case {
    const char* name;
    Window w;
    std::size_t most;
  } cases[] = {
      {"far from the dot", {1e3f, 1e3f, 1.1e3f, 1.1e3f}, 8},
      {"across its middle", {0, 0, 100, 100}, 600},
      {"holding it all", {-1e10f, -1e10f, 1e10f, 1e10f}, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> windowed = points_of(c.w);
    EXPECT_LE(windowed.size(), c.most);
    EXPECT_EQ(inside(windowed, c.w), inside(everywhere, c.w));
  }
}

// A solid sweep of `t` after `limit` has set the budgets of its state.
template <class Limit>
SolidSweep budgeted_sweep(const SolidTessellator& t, Limit&& limit) {
  SolidSweep s;
  std::vector<Edge> edges = t.edges;
  prepare_solid_sweep(s, t.shapes, edges);
  limit(s);
  sweep_solid(s);
  return s;
}

TEST(Window, ASweepGivesUpPastItsCrossingBudget) {
  // A star polygon {n/k} crosses itself about n·k times.
  auto star = [](int n, int k) {
    std::vector<Point> pts;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * double(i * k % n) / n;
      pts.push_back({Scalar(50 + 40 * std::cos(a)), Scalar(50 + 40 * std::sin(a))});
    }
    return pts;
  };
  const std::vector<Point> pts = star(101, 37);
  SolidTessellator t;
  t.add_polygon(pts, t.add_shape(inside_even_odd, false));
  auto sweep = [&](std::uint64_t budget) {
    return budgeted_sweep(t, [&](SolidSweep& s) {
      EXPECT_EQ(s.crossing_budget, kSweepCrossingBudget);
      s.crossing_budget = budget;
    });
  };
  SolidSweep full = sweep(kSweepCrossingBudget);
  EXPECT_FALSE(full.gave_up);
  EXPECT_FALSE(full.contours.empty());
  const std::uint64_t spent = kSweepCrossingBudget - full.crossing_budget;
  EXPECT_GT(spent, 2000u);
  // One crossing short, the sweep gives up with nothing filled.
  SolidSweep short_one = sweep(spent - 1);
  EXPECT_TRUE(short_one.gave_up);
  EXPECT_TRUE(short_one.contours.empty());
  // The mesh builder, with the whole budget, fills the star as it is.
  const double area = mesh_area(build_solid_mesh(t, SolidTessellator{}, MeshPaint{}));
  EXPECT_NEAR(area, rr::filled_area({rr::RefShape{{rr::Poly{pts}}, true, false}}), 1e-2);

  // The line sweep gives up alike: free segments of the star in a clip.
  LineTessellator lines;
  lines.add_polygon(kWindowRing, lines.add_shape(inside_nonzero, true));
  for (std::size_t i = 0; i < pts.size(); ++i) {
    Edge e;
    if (make_edge(pts[i], pts[(i + 1) % pts.size()], kNone, e)) lines.edges.push_back(e);
  }
  auto line_sweep = [&](std::uint64_t budget) {
    LineSweep s;
    std::vector<Edge> edges = lines.edges;
    prepare_line_sweep(s, lines.shapes, edges);
    s.crossing_budget = budget;
    sweep_lines(s);
    return s;
  };
  LineSweep whole = line_sweep(kSweepCrossingBudget);
  EXPECT_FALSE(whole.gave_up);
  EXPECT_FALSE(whole.out.polylines.empty());
  LineSweep starved = line_sweep(100);
  EXPECT_TRUE(starved.gave_up);
  EXPECT_TRUE(starved.out.polylines.empty());
}

// Thin slivers side by side under many event heights (what a dash far finer
// than its pen gives): every beam steps over every sliver, and that work has
// a budget of its own, spent one edge per beam, after which the sweep gives up
// with nothing filled.
TEST(SweepBudget, BeamWorkIsBudgetedPerSweep) {
  SolidTessellator t;
  const auto shape = t.add_shape(inside_nonzero, false);
  constexpr int kSlivers = 200, kSteps = 100;
  for (int i = 0; i < kSlivers; ++i) {
    const Scalar x = Scalar(2 * i);
    const std::vector<Point> r{{x, 0}, {x + 1, 0}, {x + 1, 100}, {x, 100}};
    t.add_polygon(r, shape);
  }
  for (int j = 0; j < kSteps; ++j) {  // small squares right of them, each at a height of its own
    const Scalar y = Scalar(j) + 0.25f;
    const std::vector<Point> r{{1000, y}, {1000.5f, y}, {1000.5f, y + 0.5f}, {1000, y + 0.5f}};
    t.add_polygon(r, shape);
  }
  auto sweep = [&](std::uint64_t budget) {
    return budgeted_sweep(t, [&](SolidSweep& s) {
      EXPECT_EQ(s.work_budget, kSweepWorkBudget);
      s.work_budget = budget;
    });
  };
  SolidSweep full = sweep(kSweepWorkBudget);
  EXPECT_FALSE(full.gave_up);
  EXPECT_FALSE(full.contours.empty());
  const std::uint64_t spent = kSweepWorkBudget - full.work_budget;
  EXPECT_GE(spent, std::uint64_t{2 * kSlivers} * 2 * kSteps) << "each square's two heights step over every sliver";
  SolidSweep short_one = sweep(spent - 1);
  EXPECT_TRUE(short_one.gave_up);
  EXPECT_TRUE(short_one.contours.empty());
  EXPECT_NE(give_up_reason(short_one).find("active edges"), std::string::npos);
}
