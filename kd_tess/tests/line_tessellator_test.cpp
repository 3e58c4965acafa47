// Centre lines clipped to the clip region and built into line meshes.
#include <gtest/gtest.h>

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

std::vector<Pts> lines_of(const LineTessellator& t) {
  LinePolylines l = clip_free_segments(t);
  std::vector<Pts> out;
  for (const auto& line : l.polylines) {
    Pts p;
    for (auto i : line) p.push_back(l.points[i]);
    out.push_back(p);
  }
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
