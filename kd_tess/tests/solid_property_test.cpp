// Random polygons: the triangles cover exactly the filled region, never
// overlap, and stay inside the clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "region_reference.hpp"

using namespace kd_tess;
namespace rr = region_reference;

namespace {

struct Built {
  std::vector<ColorVertex> verts;
  std::vector<std::uint32_t> idx;
};

Built tessellate(const std::vector<rr::RefShape>& shapes) {
  SolidTessellator tess, clip;
  for (const rr::RefShape& s : shapes) {
    auto id = tess.add_shape(s.even_odd ? inside_even_odd : inside_nonzero, s.clip);
    for (const rr::Poly& p : s.polys) tess.add_polygon(p.pts, id);
  }
  Built b;
  if (auto mesh = build_solid_mesh(tess, clip, MeshPaint{})) {
    b.verts = std::move(mesh->vertices);
    b.idx = std::move(mesh->indices);
  }
  return b;
}

double tri_area(const ColorVertex& p, const ColorVertex& q, const ColorVertex& r) {
  return ((double(q.x) - p.x) * (double(r.y) - p.y) - (double(q.y) - p.y) * (double(r.x) - p.x)) / 2;
}

rr::Poly random_poly(std::mt19937& rng, int n, bool grid, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::uniform_int_distribution<int> g{int(lo), int(hi)};
  rr::Poly p;
  for (int i = 0; i < n; ++i)
    p.pts.push_back(grid ? Point{Scalar(g(rng)), Scalar(g(rng))} : Point{Scalar(u(rng)), Scalar(u(rng))});
  return p;
}

struct Check {
  double expect = 0, got = 0, abs_sum = 0;
  int outside = 0;
};

Check check(const std::vector<rr::RefShape>& shapes) {
  Built b = tessellate(shapes);
  Check c;
  c.expect = rr::filled_area(shapes);
  for (std::size_t i = 0; i + 2 < b.idx.size(); i += 3) {
    const auto &p = b.verts[b.idx[i]], &q = b.verts[b.idx[i + 1]], &r = b.verts[b.idx[i + 2]];
    double a = tri_area(p, q, r);
    c.got += a;
    c.abs_sum += std::fabs(a);
    // A triangle of real size must lie in the filled region (clip included).
    if (std::fabs(a) > 1e-3) {
      double cx = (double(p.x) + q.x + r.x) / 3, cy = (double(p.y) + q.y + r.y) / 3;
      if (!rr::filled_at(shapes, cx, cy)) ++c.outside;
    }
  }
  return c;
}

}  // namespace

TEST(SolidProperty, RandomPolygonsMatchTheExactFilledArea) {
  std::mt19937 rng(12345);
  int cases = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<rr::RefShape> shapes;
    int nshapes = 1 + iter % 3;
    bool grid = iter % 2 == 0;  // grid points bring coincident and touching edges
    for (int s = 0; s < nshapes; ++s) {
      rr::RefShape sh;
      sh.even_odd = (iter / 2 + s) % 2 == 0;
      sh.clip = s > 0 && (iter / 4 + s) % 3 == 0;
      int npolys = 1 + (iter / 3 + s) % 2;
      for (int k = 0; k < npolys; ++k) sh.polys.push_back(random_poly(rng, 3 + (iter + k) % 6, grid, 0, grid ? 8 : 100));
      shapes.push_back(sh);
    }
    Check c = check(shapes);
    double scale = grid ? 64 : 10000;
    SCOPED_TRACE(::testing::Message() << "case " << iter);
    // Oriented and absolute sums agree: no triangle is flipped.
    EXPECT_NEAR(c.got, c.abs_sum, 1e-4 * scale);
    // No triangle overlaps another: the areas add up to the region exactly.
    EXPECT_NEAR(c.abs_sum, c.expect, 2e-5 * scale);
    EXPECT_EQ(c.outside, 0);
    ++cases;
  }
  EXPECT_EQ(cases, 3000);
}

TEST(SolidProperty, TrianglesStayInsideTheClip) {
  std::mt19937 rng(777);
  for (int iter = 0; iter < 200; ++iter) {
    rr::RefShape content{{random_poly(rng, 7, false, 0, 100)}, iter % 2 == 0, false};
    rr::RefShape clip{{random_poly(rng, 3 + iter % 5, false, 20, 80)}, iter % 3 == 0, true};
    std::vector<rr::RefShape> shapes{content, clip};
    Built b = tessellate(shapes);
    for (std::size_t i = 0; i < b.idx.size(); ++i) {
      const ColorVertex& v = b.verts[b.idx[i]];
      // Vertices lie in the closed clip region: at the point or just beside it.
      bool near = rr::rule(clip, rr::winding(clip, v.x, v.y));
      const auto& cp = clip.polys[0].pts;
      for (std::size_t k = 0; k < cp.size() && !near; ++k) {
        Point a = cp[k], b = cp[(k + 1) % cp.size()];
        double ex = double(b.x) - a.x, ey = double(b.y) - a.y;
        double u = std::clamp(((v.x - a.x) * ex + (v.y - a.y) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
        near = std::hypot(a.x + u * ex - v.x, a.y + u * ey - v.y) < 1e-3;
      }
      EXPECT_TRUE(near) << "vertex (" << v.x << ", " << v.y << ") outside the clip, case " << iter;
    }
    Check c = check(shapes);
    EXPECT_EQ(c.outside, 0) << "case " << iter;
    EXPECT_NEAR(c.abs_sum, c.expect, 0.2) << "case " << iter;
  }
}

// Coordinates at the edge of float precision, huge ones and tiny ones round
// crossing points onto coarse grids; the sweep must still end normally with
// triangles for what it can represent (no assertion, no compare failure).
TEST(SolidProperty, ExtremeAndPrecisionLimitedInputNeverStopsTheProgram) {
  std::mt19937 rng(4242);
  double area_error = 0, area_total = 0;
  for (int mode = 0; mode < 3; ++mode) {
    for (int iter = 0; iter < 1500; ++iter) {
      std::vector<rr::RefShape> shapes;
      int ns = 1 + iter % 3;
      for (int s = 0; s < ns; ++s) {
        rr::RefShape sh;
        sh.even_odd = (iter + s) % 2 == 0;
        sh.clip = s > 0 && (iter / 3 + s) % 2 == 0;
        rr::Poly p;
        for (int k = 0; k < 3 + (iter + s) % 7; ++k) {
          float x, y;
          if (mode == 0) {  // 2^-100 .. 2^110
            x = std::ldexp(float(int(rng() % 2001) - 1000), int(rng() % 200) - 100);
            y = std::ldexp(float(int(rng() % 2001) - 1000), int(rng() % 200) - 100);
          } else if (mode == 1) {  // near the float range, with tiny offsets
            x = float(rng() % 5) * 1e30f;
            y = float(rng() % 5) * 1e30f + float(rng() % 3) * 1e-30f;
          } else {  // a 1/16 grid around 10^6, the spacing of floats there
            x = 1e6f + float(rng() % 64) * 0.0625f;
            y = 1e6f + float(rng() % 64) * 0.0625f;
          }
          p.pts.push_back({x, y});
        }
        sh.polys.push_back(p);
        shapes.push_back(sh);
      }
      Built b = tessellate(shapes);
      EXPECT_EQ(b.idx.size() % 3, 0u);
      if (mode == 2) {
        double got = 0;
        for (std::size_t i = 0; i + 2 < b.idx.size(); i += 3)
          got += std::fabs(tri_area(b.verts[b.idx[i]], b.verts[b.idx[i + 1]], b.verts[b.idx[i + 2]]));
        double expect = rr::filled_area(shapes);
        area_error += std::fabs(got - expect);
        area_total += expect;
      }
    }
  }
  // On the coarse grid the rounded crossings move edges by up to a grid step.
  EXPECT_LT(area_error, 0.05 * area_total);
}
