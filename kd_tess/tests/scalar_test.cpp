// Orders, winding rules and the failing total order.
#include <gtest/gtest.h>

#include "kd/log.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "kd_tess/scalar.hpp"
#include "kd_tess/tessellator/shapes.hpp"

using namespace kd_tess;

namespace {
constexpr Scalar kInf = std::numeric_limits<Scalar>::infinity();

// Stores the slope as given instead of deriving it from the end points, so a test can pair any
// slope, even NaN, with any geometry. Fields not set here keep their defaults.
Edge edge(Scalar xt, Scalar yt, Scalar xb, Scalar yb, Scalar slope, std::uint64_t shape = 0) {
  Edge e;
  e.x_top = xt;
  e.y_top = yt;
  e.x_bottom = xb;
  e.y_bottom = yb;
  e.slope = slope;
  e.shape = shape;
  return e;
}
}  // namespace

TEST(ScalarFormat, PlainShortestDecimal) {
  struct Case {
    Scalar v;
    const char* text;
  } cases[] = {{1.0f, "1"},       {0.1f, "0.1"},
               {1e20f, "100000000000000000000"},
               {-2.5f, "-2.5"},    {std::nanf(""), "NaN"},
               {kInf, "inf"},      {0.0f, "0"}, {1.5e-7f, "0.00000015"}, {123.25f, "123.25"},      {-kInf, "-inf"}};
  // Exponents are always written out, so 1e20 gets all its zeros, and whole values carry no
  // decimal point.
  for (const Case& c : cases) EXPECT_EQ(format_scalar(c.v), c.text);
}

TEST(ScalarOrder, TotalOrderTreatsSignedZerosAsEqual) {
  EXPECT_EQ(scalar_cmp(-0.0f, 0.0f), 0);
  EXPECT_EQ(scalar_cmp(kInf, 3e38f), 1);
  EXPECT_EQ(scalar_cmp(-kInf, -3e38f), -1);
  // With NaN on either side the plain less-than just answers false; it does not stop the program
  // as sorting does.
  EXPECT_FALSE(scalar_lt(std::nanf(""), 1.0f));
  EXPECT_FALSE(scalar_lt(1.0f, std::nanf("")));
}

TEST(ScalarOrderDeathTest, NaNInTheTotalOrderStopsWithBothOperands) {
  // Both edges share the top point (0, 0), so the sort has to compare slopes and meets the NaN.
  std::vector<Edge> edges{edge(0, 0, 1, 1, std::nanf("")), edge(0, 0, 1, 1, 1)};
  // The comma expression switches logging to stderr inside the dying process, because EXPECT_DEATH
  // matches only what is written there. The pattern accepts both operand orders, as the sort may
  // pass the pair either way round.
  EXPECT_DEATH((kd::log::use_stderr(), sort_edges(edges)), "Partial compare for Scalar failed: \\((NaN, 1|1, NaN)\\)");
}

TEST(EdgeOrder, SortsByTopThenSlopeThenLongerFirst) {
  // Slope -1 before +1; sloped before horizontal; longer collinear edge first.
  std::vector<Edge> edges{edge(0, 0, 1, 1, 1), edge(0, 0, -1, 1, -1), edge(0, 0, 5, 0, kInf),
                          edge(0, 0, 0, 5, 0), edge(0, 0, 0, 10, 0), edge(3, -1, 3, 4, 0),
                          edge(0, 1, 0, 2, 2), edge(-0.0f, 1, 0, 2, 1)};
  // Height outranks x: the edge at y -1 comes first although its x is 3. The five edges from (0,
  // 0) follow with slopes -1, 0, 0, 1 and infinity, then the two at y 1.
  sort_edges(edges);
  EXPECT_EQ(edges[0].y_top, -1);
  EXPECT_EQ(edges[1].slope, -1);
  EXPECT_EQ(edges[2].slope, 0);
  EXPECT_EQ(edges[2].y_bottom, 10);
  EXPECT_EQ(edges[3].y_bottom, 5);
  EXPECT_EQ(edges[4].slope, 1);
  EXPECT_EQ(edges[5].slope, kInf);
  // (−0, 1) and (0, 1) are one top point: ordered by slope.
  EXPECT_EQ(edges[6].slope, 1);
  EXPECT_EQ(edges[7].slope, 2);
}

TEST(SweepOrders, EdgeEndsSpansAndCrossings) {
  std::vector<Point> bottoms{{0, 3}, {1, 2}, {3, 2}};
  std::vector<std::uint64_t> order{0, 1, 2};
  // Sorts indices into bottoms, not the points: y decides first, then x, so (1, 2) and (3, 2)
  // precede (0, 3).
  sort_sweep_events(order, bottoms);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 0}));

  std::vector<HorizontalSpan> spans{{5, 6}, {1, 3}, {2, 4}};
  sort_horizontal_spans(spans);
  EXPECT_EQ(spans[0].left, 1);
  EXPECT_EQ(spans[1].left, 2);
  EXPECT_EQ(spans[2].left, 5);

  // The third value of each record is its left index, which here identifies the record after
  // sorting. Positions (0, 0), (2, 1), (4, 1) are the expected order, the reverse of the input.
  std::vector<Crossing> cr{{4, 1, 0, 1}, {2, 1, 2, 3}, {0, 0, 4, 5}};
  sort_sweep_records(cr);
  EXPECT_EQ(cr[0].left, 4u);
  EXPECT_EQ(cr[1].left, 2u);
  EXPECT_EQ(cr[2].left, 0u);
}

TEST(WindingRules, Table) {
  const int w[] = {-2, -1, 0, 1, 2};
  const bool nonzero[] = {true, true, false, true, true};
  // Negative odd windings must count as inside too; in C++ -1 % 2 is -1, so a test for remainder 1
  // would miss them.
  const bool even_odd[] = {false, true, false, true, false};
  const bool positive[] = {false, false, false, true, true};
  const bool negative[] = {true, true, false, false, false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(inside_nonzero(w[i]), nonzero[i]) << w[i];
    EXPECT_EQ(inside_even_odd(w[i]), even_odd[i]) << w[i];
    EXPECT_EQ(inside_positive(w[i]), positive[i]) << w[i];
    EXPECT_EQ(inside_negative(w[i]), negative[i]) << w[i];
  }
}

TEST(EdgeIterator, SkipsRepeatsAndOrientsEdges) {
  // Last point equal to the first, and a repeated middle point.
  std::vector<Point> pts{{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 0}};
  auto it = SolidTessellator::edges_of(pts, 7);
  std::vector<Edge> out;
  Edge e;
  while (it.next(e)) out.push_back(e);
  // Five points give five pairs with the closing one; (10, 0) to (10, 0) and (0, 0) to (0, 0) have
  // no length and are skipped.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].slope, kInf);  // horizontal: top is the left end
  EXPECT_EQ(out[0].x_top, 0);
  EXPECT_EQ(out[0].direction, 1);
  EXPECT_EQ(out[1].slope, 0);  // vertical
  EXPECT_EQ(out[2].direction, -1);  // runs upwards
  EXPECT_EQ(out[2].shape, 7u);
}

TEST(AddPolygon, MergesCollinearRunsAndDropsCollapsedEdges) {
  Tessellator t;
  auto s = t.add_shape(inside_nonzero, false);
  // Collinear points on the top edge and the closing edge continuing the first.
  std::vector<Point> pts{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {2, 0}};
  t.add_polygon(pts, s);
  // The closing edge 2..5, the first edge 5..10 and the run 0..2 join into one top edge 0..10,
  // leaving the four sides of the square.
  EXPECT_EQ(t.edges.size(), 4u);
  // A spike that folds back on itself cancels.
  Tessellator u;
  u.add_polygon(std::vector<Point>{{0, 0}, {0, 10}, {0, 0}}, 0);
  EXPECT_TRUE(u.edges.empty());
  Tessellator v;
  // Two points only go out and back along the same line, so nothing remains.
  v.add_polygon(std::vector<Point>{{0, 0}, {1, 1}}, 0);
  EXPECT_TRUE(v.edges.empty());
}
