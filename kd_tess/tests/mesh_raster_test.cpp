// The test rasterizer itself: coverage of known shapes, so comparisons with
// MuPDF's raster rest on a measured tool.
#include <gtest/gtest.h>

#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "kd_testing/mesh_raster.hpp"

using namespace kd_tess;

namespace {
// Builds one non-clip shape under the nonzero rule and passes an empty second tessellator. The
// result is dereferenced unchecked, so pts must yield a mesh.
ColorMesh polygon_mesh(std::vector<Point> pts, MeshPaint paint = {}) {
  SolidTessellator t;
  t.add_polygon(pts, t.add_shape(inside_nonzero, false));
  return *build_solid_mesh(t, SolidTessellator{}, paint);
}
}  // namespace

TEST(MeshRaster, TriangleCoverageMeasuresArea) {
  struct Case {
    std::vector<Point> pts;
    double area;
  } cases[] = {{{{2, 2}, {12, 2}, {12, 12}, {2, 12}}, 100},
               {{{2.5f, 2.5f}, {12.5f, 2.5f}, {12.5f, 12.5f}, {2.5f, 12.5f}}, 100},
               {{{0, 0}, {16, 0}, {0, 16}}, 128}};
  for (const Case& c : cases) {
    ColorMesh m = polygon_mesh(c.pts);
    auto cov = kd_testing::triangle_coverage(16, 16, m.vertices, m.indices, {}, 16);
    EXPECT_NEAR(cov.total(), c.area, c.area * 0.01);
  }
  // The transform scales and moves.
  ColorMesh m = polygon_mesh({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  // Scale 4 and offset (2, 2) take the unit square to 2..6 on both axes, area 16, so pixel (3, 3)
  // is full and (1, 1) is empty.
  auto cov = kd_testing::triangle_coverage(16, 16, m.vertices, m.indices, {4, 2, 2}, 8);
  EXPECT_NEAR(cov.total(), 16, 0.1);
  EXPECT_FLOAT_EQ(cov.at(3, 3), 1);
  EXPECT_FLOAT_EQ(cov.at(1, 1), 0);
}

TEST(MeshRaster, RgbaCompositingAndLines) {
  ColorMesh m = polygon_mesh({{0, 0}, {4, 0}, {4, 4}, {0, 4}}, MeshPaint{1, 0, 0, 0.5f});
  kd_testing::RgbaImage img(8, 8);
  kd_testing::draw_triangles(img, m, {});
  EXPECT_EQ(img.rgba[0], 128);  // red at half alpha, premultiplied
  EXPECT_EQ(img.rgba[3], 128);
  // Pixel (5, 5) lies outside the 0..4 square, so its alpha stays 0.
  EXPECT_EQ(img.rgba[(5 * 8 + 5) * 4 + 3], 0);
  LineTessellator lt, clip;
  Edge e;
  ASSERT_TRUE(make_edge({0.5f, 6.5f}, {7.5f, 6.5f}, kNone, e));
  lt.edges.push_back(e);
  bool flag = true;
  auto lines = build_line_mesh(lt, clip, flag, MeshPaint{0, 0, 1, 1});
  ASSERT_TRUE(lines);
  auto cov = kd_testing::line_coverage(8, 8, lines->vertices, lines->indices, {});
  // The line is 7 long but touches all eight pixels of row 6, and the total counts pixels, not
  // length.
  EXPECT_EQ(cov.total(), 8);
  kd_testing::draw_lines(img, *lines, {});
  EXPECT_EQ(img.rgba[(6 * 8 + 3) * 4 + 2], 255);
}
