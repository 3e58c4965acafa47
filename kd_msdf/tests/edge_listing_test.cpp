// The listing of the edges a distance query must measure, on both instruction
// paths, against the test one edge alone is put to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "distance_finder.hpp"
#include "lanes.hpp"

namespace kd_msdf {
namespace {

using detail::EdgeLanes;
using detail::ReachQuery;
using test::on_each_path;

constexpr std::uint32_t kNone = 0xffffffffu;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Edge {
  double l, b, r, t;
  double hull_key = 0;
  std::uint64_t visit = 0;
  int colours = 7;  // the colour channels it feeds
};

EdgeLanes lanes_of(const std::vector<Edge>& edges) {
  EdgeLanes lanes;
  lanes.resize(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    lanes.l[i] = edges[i].l;
    lanes.b[i] = edges[i].b;
    lanes.r[i] = edges[i].r;
    lanes.t[i] = edges[i].t;
    lanes.hull_key[i] = edges[i].hull_key;
    lanes.visit[i] = edges[i].visit;
    for (int k = 0; k < 3; ++k) lanes.feeds[k][i] = edges[i].colours >> k & 1 ? ~std::uint64_t{0} : 0;
  }
  return lanes;
}

// The edge alone: not yet visited, and within the largest reach of the
// channels it feeds (every edge feeds the all-edges channel) by its hull key
// and by the squared distance of its hull, as std::max rounds and orders it.
bool must_measure(const Edge& e, const ReachQuery& q) {
  double reach = q.reach[3];
  for (int k = 0; k < 3; ++k)
    if (e.colours >> k & 1) reach = std::max(reach, q.reach[k]);
  const double dx = std::max(std::max(e.l - q.p.x, q.p.x - e.r), 0.0);
  const double dy = std::max(std::max(e.b - q.p.y, q.p.y - e.t), 0.0);
  return e.visit != q.query && !(e.hull_key > (q.travelled + reach) * ReachQuery::kTravelSlack) &&
         !(dx * dx + dy * dy > reach * reach);
}

// Lists [begin, end), checking that nothing is written past end - begin
// entries.
std::vector<std::uint32_t> listed(const EdgeLanes& lanes, std::uint32_t begin, std::uint32_t end,
                                  const ReachQuery& q) {
  std::vector<std::uint32_t> out(end - begin + 8, kNone);
  const std::size_t n = detail::list_in_reach(lanes, begin, end, q, out.data());
  EXPECT_LE(n, end - begin);
  for (std::size_t k = end - begin; k < out.size(); ++k) EXPECT_EQ(out[k], kNone) << "written at " << k;
  out.resize(std::min(n, out.size()));
  return out;
}

TEST(EdgeListing, BothPathsListExactlyTheEdgesTheOneEdgeTestKeeps) {
  // Hulls, points and reaches on a grid of halves, so that many hulls lie
  // exactly at a reach; hull keys at and just past their bound; sides that are
  // NaN or infinite. Every range of the edges, so that groups of lanes are cut
  // at either end.
  std::mt19937 rng(11);
  auto grid = [&](int lo, int hi) { return std::uniform_int_distribution<int>(2 * lo, 2 * hi)(rng) * 0.5; };
  const double reaches[] = {0, 0.5, 1, 1.5, 2.5, 4, DBL_MAX};
  auto any_reach = [&] { return reaches[std::uniform_int_distribution<int>(0, 6)(rng)]; };
  constexpr std::uint64_t kQuery = 9;
  on_each_path([&](const char* path) {
    SCOPED_TRACE(path);
    for (int round = 0; round < 60; ++round) {
      ReachQuery q{{grid(-4, 4), grid(-4, 4)}, {any_reach(), any_reach(), any_reach(), any_reach()},
                   round % 3 ? 10.0 : 0.0, kQuery};
      // As the finder asks: the colours alone, or the all-edges channel alone.
      if (round % 4 == 1) q.reach[3] = 0;
      if (round % 4 == 2) q.reach[0] = q.reach[1] = q.reach[2] = 0;
      const double widest = std::max({q.reach[0], q.reach[1], q.reach[2], q.reach[3]});
      const double bound = (q.travelled + widest) * ReachQuery::kTravelSlack;
      const std::uint32_t count = 1 + static_cast<std::uint32_t>(rng() % 13);
      std::vector<Edge> edges;
      for (std::uint32_t i = 0; i < count; ++i) {
        const double x0 = grid(-5, 5), y0 = grid(-5, 5);
        Edge e{x0, y0, x0 + grid(0, 3), y0 + grid(0, 3)};
        e.colours = static_cast<int>(rng() % 8);
        e.visit = rng() % 5 == 0 ? kQuery : kQuery - 1;
        switch (rng() % 6) {
          case 0: e.hull_key = bound; break;
          case 1: e.hull_key = std::nextafter(bound, kInf); break;
          case 2: e.hull_key = q.travelled + grid(0, 6); break;
          default: e.hull_key = 0;
        }
        switch (rng() % 12) {
          case 0: e.l = kNaN; break;
          case 1: e.t = kNaN; break;
          case 2: e.l = -kInf; break;
          case 3: e.hull_key = kNaN; break;
          default: break;
        }
        edges.push_back(e);
      }
      const EdgeLanes lanes = lanes_of(edges);
      for (std::uint32_t begin = 0; begin <= count; ++begin) {
        for (std::uint32_t end = begin; end <= count; ++end) {
          std::vector<std::uint32_t> want;
          for (std::uint32_t i = begin; i < end; ++i)
            if (must_measure(edges[i], q)) want.push_back(i);
          ASSERT_EQ(listed(lanes, begin, end, q), want)
              << "round " << round << ", edges " << begin << ".." << end;
        }
      }
    }
  });
}

TEST(EdgeListing, KeepsWhatCannotBeRuledOut) {
  // The point at the origin, the query numbered 4; each row one edge, tried
  // in every lane among edges far off and already visited.
  struct Case {
    const char* what;
    Edge edge;
    double reach[4];
    bool listed;
  } cases[] = {
      {"a hull exactly at the reach", {3, -1, 4, 1}, {0, 0, 0, 3}, true},
      {"a hull just past the reach", {std::nextafter(3.0, 4.0), -1, 4, 1}, {0, 0, 0, 3}, false},
      {"a hull at the reach of a channel it feeds", {-1, 2, 1, 5, 0, 0, 2}, {0, 2, 0, 0}, true},
      {"a hull at the reach of a channel it does not feed", {-1, 2, 1, 5, 0, 0, 5}, {0, 2, 0, 0}, false},
      {"a hull at the largest reach of its channels", {-1, 2, 1, 5, 0, 0, 5}, {1, 0, 2, 0}, true},
      {"a hull holding the point, no reach at all", {-1, -1, 1, 1, 0, 0, 0}, {0, 0, 0, 0}, true},
      {"a hull with a NaN side", {kNaN, 5, 6, 7}, {0, 0, 0, 1}, true},
      {"a hull key at its bound", {0, 3, 1, 4, 3 * ReachQuery::kTravelSlack}, {0, 0, 0, 3}, true},
      {"a hull key past its bound", {0, 3, 1, 4, std::nextafter(3 * ReachQuery::kTravelSlack, 4.0)},
       {0, 0, 0, 3}, false},
      {"an edge already visited", {-1, -1, 1, 1, 0, 4}, {0, 0, 0, DBL_MAX}, false},
      {"anything while no reach is known", {1e300, 1e300, 1e300, 1e300}, {0, 0, 0, DBL_MAX}, true},
  };
  on_each_path([&](const char* path) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      const ReachQuery q{{0, 0}, {c.reach[0], c.reach[1], c.reach[2], c.reach[3]}, 0, 4};
      for (std::uint32_t lane = 0; lane < 6; ++lane) {
        std::vector<Edge> edges(6, Edge{50, 50, 51, 51, 0, 4});
        edges[lane] = c.edge;
        std::vector<std::uint32_t> want;
        if (c.listed) want.push_back(lane);
        EXPECT_EQ(listed(lanes_of(edges), 0, 6, q), want) << "in lane " << lane;
      }
    }
  });
}

}  // namespace
}  // namespace kd_msdf
