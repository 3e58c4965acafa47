// Distance fields checked by what matters downstream: the outline that bilinear
// sampling of the median reproduces, against the exact fill of the shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kd_msdf/msdf.hpp"
#include "lanes.hpp"
#include "shapes.hpp"

namespace kd_msdf {
namespace {

using test::v;

struct Field {
  std::uint32_t width = 0, height = 0;
  std::vector<float> pixels;
  Projection projection;
  DistanceRange range{};
  float edge = 0;  // encoded value of the outline

  const float* at(int x, int y) const {
    x = std::clamp(x, 0, static_cast<int>(width) - 1);
    y = std::clamp(y, 0, static_cast<int>(height) - 1);
    return &pixels[3 * (static_cast<std::size_t>(y) * width + x)];
  }
  // Bilinear sample at a texel-space point (texel centres at i + 0.5), clamped at the borders.
  void sample(Vector2 q, float out[3]) const {
    const double px = q.x - 0.5, py = q.y - 0.5;
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    const double fx = px - x0, fy = py - y0;
    for (int k = 0; k < 3; ++k) {
      const double bottom = (1 - fx) * at(x0, y0)[k] + fx * at(x0 + 1, y0)[k];
      const double top = (1 - fx) * at(x0, y0 + 1)[k] + fx * at(x0 + 1, y0 + 1)[k];
      out[k] = static_cast<float>((1 - fy) * bottom + fy * top);
    }
  }
  float sample_median(Vector2 q) const {
    float c[3];
    sample(q, c);
    return median(c[0], c[1], c[2]);
  }
  Vector2 to_shape(Vector2 q) const {
    return {q.x / projection.scale.x - projection.translate.x,
            q.y / projection.scale.y - projection.translate.y};
  }
};

MsdfConfig config_with(ErrorCorrectionMode mode) {
  MsdfConfig config;
  config.error_correction.mode = mode;
  return config;
}

// Prepares like the glyph cache (normalise, colour at 3 rad) and generates at `s`
// texels per unit with a border of `border` texels and the -1..+0.2 texel range.
Field generate(Shape shape, double s, double border = 2,
               MsdfConfig config = MsdfConfig{}) {
  shape.normalize();
  edge_coloring_simple(shape, 3.0, 0);
  const Bounds b = shape.bounds();
  Field f;
  f.width = static_cast<std::uint32_t>(std::ceil((b.r - b.l) * s + 2 * border));
  f.height = static_cast<std::uint32_t>(std::ceil((b.t - b.b) * s + 2 * border));
  f.projection = Projection{{s, s}, {border / s - b.l, border / s - b.b}};
  f.range = {-1 / s, 0.2 / s};
  f.edge = static_cast<float>(1 / 1.2);
  f.pixels.assign(3 * static_cast<std::size_t>(f.width) * f.height, 0.f);
  generate_msdf(f.pixels.data(), f.width, f.height, shape, f.projection, f.range, config);
  return f;
}

struct CoverageReport {
  int samples = 0;
  int mismatches = 0;
  double worst_texels = 0;  // outline distance of the worst mismatch, in texels
};

// Samples the field `per_texel` times per texel and axis and compares with the exact fill.
CoverageReport compare_coverage(const Field& f, const Shape& shape, int per_texel = 6) {
  const auto lines = test::flatten(shape);
  const double s = f.projection.scale.x;
  CoverageReport report;
  for (std::uint32_t j = 0; j < f.height * per_texel; ++j) {
    for (std::uint32_t i = 0; i < f.width * per_texel; ++i) {
      const Vector2 q{(i + 0.5) / per_texel, (j + 0.5) / per_texel};
      const Vector2 p = f.to_shape(q);
      const bool exact = test::inside(lines, p);
      const bool field = f.sample_median(q) >= f.edge;
      ++report.samples;
      if (exact != field) {
        ++report.mismatches;
        report.worst_texels = std::max(report.worst_texels, test::outline_distance(lines, p) * s);
      }
    }
  }
  return report;
}

// The same field with every channel holding the exact signed distance: what a
// single-channel distance field reproduces at best.
Field true_distance_field(const Field& msdf, const Shape& shape) {
  Field f = msdf;
  const auto lines = test::flatten(shape);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const Vector2 p = f.to_shape({x + 0.5, y + 0.5});
      const double d = (test::inside(lines, p) ? 1 : -1) * test::outline_distance(lines, p);
      const float e = static_cast<float>((d - f.range.lower) / (f.range.upper - f.range.lower));
      float* c = &f.pixels[3 * (static_cast<std::size_t>(y) * f.width + x)];
      c[0] = c[1] = c[2] = e;
    }
  return f;
}

Shape square(bool clockwise) {
  Shape s;
  s.contours.push_back(test::polygon({v(0, 0), v(1, 0), v(1, 1), v(0, 1)}));
  if (clockwise) s.contours[0] = test::reversed(s.contours[0]);
  return s;
}
Shape ring() {
  Shape s;
  s.contours.push_back(test::circle(v(0, 0), 1));
  s.contours.push_back(test::reversed(test::circle(v(0, 0), 0.55)));
  return s;
}
Shape disc() {
  Shape s;
  s.contours.push_back(test::circle(v(0, 0), 1));
  return s;
}
Shape star() {
  Shape s;
  s.contours.push_back(test::star(v(0, 0), 1, 0.45, 5));
  return s;
}
// Two squares that overlap: the fill is their union, with no edge inside it.
Shape overlapping_squares() {
  Shape s;
  s.contours.push_back(test::polygon({v(0, 0), v(1, 0), v(1, 1), v(0, 1)}));
  s.contours.push_back(test::polygon({v(0.5, 0.4), v(1.6, 0.4), v(1.6, 1.3), v(0.5, 1.3)}));
  return s;
}

struct ShapeCase {
  const char* name;
  Shape (*make)();
  double texels_per_unit;
};

class OutlineReproduction : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(OutlineReproduction, MismatchesStayWithinOneTexelOfTheOutline) {
  const ShapeCase& c = GetParam();
  const Shape shape = c.make();
  const Field f = generate(shape, c.texels_per_unit);
  const CoverageReport r = compare_coverage(f, shape);
  EXPECT_LT(r.worst_texels, 1.0) << c.name;
  EXPECT_LT(static_cast<double>(r.mismatches) / r.samples, 0.01) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OutlineReproduction,
    ::testing::Values(ShapeCase{"square ccw", [] { return square(false); }, 12},
                      ShapeCase{"square cw", [] { return square(true); }, 12},
                      ShapeCase{"ring", ring, 10}, ShapeCase{"disc", disc, 8},
                      ShapeCase{"star", star, 16}, ShapeCase{"star small", star, 7},
                      ShapeCase{"overlapping squares", overlapping_squares, 12}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST(Corners, StaySharperThanWithASingleDistance) {
  for (const ShapeCase& c : {ShapeCase{"square", [] { return square(false); }, 8},
                             ShapeCase{"star", star, 10}}) {
    const Shape shape = c.make();
    const Field f = generate(shape, c.texels_per_unit);
    const CoverageReport multi = compare_coverage(f, shape, 8);
    const CoverageReport single = compare_coverage(true_distance_field(f, shape), shape, 8);
    // A single distance rounds every corner off by a good part of a texel.
    EXPECT_GT(single.mismatches, 0) << c.name;
    EXPECT_LT(multi.mismatches * 4, single.mismatches) << c.name << " " << multi.mismatches
                                                       << " vs " << single.mismatches;
  }
}

TEST(Encoding, OutlineOneTexelOutsideAndAFifthInside) {
  // Texel centres of the middle row land where wanted by shifting the square.
  const double s = 16;
  struct Probe {
    double centre_x;  // shape x of the texel centre of column 2
    float expected;
  };
  for (const Probe& probe : {Probe{0.0, 1 / 1.2f}, Probe{-1 / s, 0.f}, Probe{0.2 / s, 1.f},
                             Probe{0.5 / s, 1.5f / 1.2f}}) {
    Shape shape = square(false);
    shape.normalize();
    edge_coloring_simple(shape, 3.0, 0);
    const std::uint32_t w = 24, h = 24;
    std::vector<float> px(3 * w * h);
    const Projection proj{{s, s}, {2.5 / s - probe.centre_x, 4 / s}};
    generate_msdf(px.data(), w, h, shape, proj, {-1 / s, 0.2 / s}, MsdfConfig{});
    const std::uint32_t row = 11;  // y = (11.5 - 4) / 16, mid-height
    const float* c = &px[3 * (row * w + 2)];
    EXPECT_NEAR(median(c[0], c[1], c[2]), probe.expected, 1e-5) << probe.centre_x;
  }
}

TEST(Encoding, RowZeroIsTheSmallestYAndInsideIsPositive) {
  // A triangle wide at the bottom: the bottom row holds more inside texels.
  Shape shape;
  shape.contours.push_back(test::polygon({v(0, 0), v(1, 0), v(0.5, 1)}));
  shape.normalize();
  edge_coloring_simple(shape, 3.0, 0);
  const std::uint32_t w = 16, h = 16;
  std::vector<float> px(3 * w * h);
  generate_msdf(px.data(), w, h, shape, Projection{{12, 12}, {2 / 12.0, 2 / 12.0}},
                {-1 / 12.0, 0.2 / 12.0}, MsdfConfig{});
  auto inside_count = [&](std::uint32_t row) {
    int n = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      const float* c = &px[3 * (row * w + x)];
      n += median(c[0], c[1], c[2]) > 1 / 1.2f;
    }
    return n;
  };
  EXPECT_GT(inside_count(3), inside_count(11));
  EXPECT_GT(inside_count(11), 0);
  EXPECT_EQ(inside_count(0), 0);
}

// Two triangles a texel apart: at 5 texels per unit, uncorrected channels of
// the two contours cross between texels and make islands of wrong coverage.
Shape close_triangles() {
  Shape s;
  for (const auto& pts : {std::vector<Vector2>{v(0, 0.4), v(-0.45, -0.15), v(-0.65, 0.85)},
                          std::vector<Vector2>{v(0.7, 0.05), v(0.3, -0.6), v(0.1, 0.2)}}) {
    Contour c = test::polygon(pts);
    if (c.winding() < 0) c = test::reversed(c);
    s.contours.push_back(c);
  }
  return s;
}

TEST(ErrorCorrection, FlattensTheTexelsThatMakeArtifacts) {
  const Shape shape = close_triangles();
  const Field raw = generate(shape, 5, 2, config_with(ErrorCorrectionMode::Disabled));
  const CoverageReport before = compare_coverage(raw, shape, 8);
  ASSERT_GT(before.worst_texels, 1.0) << "the fixture no longer shows an artifact";

  const Field fixed = generate(shape, 5, 2, MsdfConfig{});
  const CoverageReport after = compare_coverage(fixed, shape, 8);
  EXPECT_LT(after.worst_texels, 0.5);
  EXPECT_LT(after.mismatches, before.mismatches);

  // Corrected texels hold their median in every channel; the rest are untouched.
  int changed = 0;
  for (std::size_t i = 0; i < raw.pixels.size(); i += 3) {
    const float* a = &raw.pixels[i];
    const float* b = &fixed.pixels[i];
    if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) continue;
    ++changed;
    const float m = median(a[0], a[1], a[2]);
    EXPECT_EQ(b[0], m);
    EXPECT_EQ(b[1], m);
    EXPECT_EQ(b[2], m);
  }
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, static_cast<int>(raw.pixels.size() / 3 / 10));
}

TEST(ErrorCorrection, EveryModeRemovesTheArtifact) {
  struct ModeCase {
    ErrorCorrectionMode mode;
    DistanceCheckMode check;
  };
  const Shape shape = close_triangles();
  for (const ModeCase& c :
       {ModeCase{ErrorCorrectionMode::Indiscriminate, DistanceCheckMode::DoNotCheckDistance},
        ModeCase{ErrorCorrectionMode::EdgePriority, DistanceCheckMode::DoNotCheckDistance},
        ModeCase{ErrorCorrectionMode::EdgePriority, DistanceCheckMode::AlwaysCheckDistance},
        ModeCase{ErrorCorrectionMode::EdgeOnly, DistanceCheckMode::CheckDistanceAtEdge}}) {
    MsdfConfig config;
    config.error_correction.mode = c.mode;
    config.error_correction.distance_check_mode = c.check;
    const CoverageReport r = compare_coverage(generate(shape, 5, 2, config), shape, 8);
    EXPECT_LT(r.worst_texels, 1.0) << static_cast<int>(c.mode) << "/" << static_cast<int>(c.check);
  }
}

TEST(ErrorCorrection, LeavesCleanFieldsAlone) {
  // A square's field has no artifacts: edge priority must not flatten its corners.
  const Field raw = generate(square(false), 8, 2, config_with(ErrorCorrectionMode::Disabled));
  const Field fixed = generate(square(false), 8, 2, MsdfConfig{});
  EXPECT_EQ(raw.pixels, fixed.pixels);
}

TEST(Generation, InvertedYAxisFlipsTheRows) {
  Shape shape = star();
  shape.normalize();
  edge_coloring_simple(shape, 3.0, 0);
  const std::uint32_t w = 20, h = 18;
  const Projection proj{{9, 9}, {1.2, 1.1}};
  std::vector<float> up(3 * w * h), down(3 * w * h);
  generate_msdf(up.data(), w, h, shape, proj, {-1 / 9.0, 0.2 / 9.0}, MsdfConfig{});
  shape.inverse_y_axis = true;
  generate_msdf(down.data(), w, h, shape, proj, {-1 / 9.0, 0.2 / 9.0}, MsdfConfig{});
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t i = 0; i < 3 * w; ++i)
      ASSERT_FLOAT_EQ(up[3 * w * y + i], down[3 * w * (h - 1 - y) + i]) << y << " " << i;
}

TEST(Generation, EmptyAndBrokenContoursLeaveTheRestIntact) {
  // An empty contour, one with a NaN and an infinite point and degenerate ones
  // beside a square: the square's field must come out as if they were not there.
  Shape clean = square(false);
  Shape broken = clean;
  broken.contours.push_back(Contour{});
  broken.contours.push_back(test::polygon({v(5, 5), v(std::nan(""), 6), v(6, INFINITY)}));
  // Contours that enclose nothing, far away: a point of each kind, a line walked both ways.
  Contour points;
  points.edges.push_back(EdgeSegment::linear(v(9, 9), v(9, 9)));
  points.edges.push_back(EdgeSegment::quadratic(v(9, 9), v(9, 9), v(9, 9)));
  points.edges.push_back(EdgeSegment::cubic(v(9, 9), v(9, 9), v(9, 9), v(9, 9)));
  broken.contours.push_back(points);
  broken.contours.push_back(test::polygon({v(-9, -9), v(-8, -9)}));
  for (Shape* s : {&clean, &broken}) {
    s->normalize();
    edge_coloring_simple(*s, 3.0, 0);
  }
  // Same colours on the square: the broken contours are coloured after it.
  const std::uint32_t w = 16, h = 16;
  const Projection proj{{10, 10}, {0.3, 0.3}};
  std::vector<float> a(3 * w * h), b(3 * w * h);
  generate_msdf(a.data(), w, h, clean, proj, {-0.1, 0.02}, MsdfConfig{});
  generate_msdf(b.data(), w, h, broken, proj, {-0.1, 0.02}, MsdfConfig{});
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// Without error correction or the overlap rule, every channel of every texel is
// the pseudo-distance of the nearest edge of its colour, whatever the queries
// before it skipped, on either instruction path. Measured here edge by edge, on
// outlines whose corners, degenerate cubics, slivers and overlaps tempt the
// generator to skip an edge that is nearest.
TEST(Generation, EachChannelIsItsNearestEdgeMeasuredAlone) {
  Contour leaf;  // two cubics meeting at sharp corners, and a line
  leaf.edges.push_back(EdgeSegment::cubic(v(0.13, 0.21), v(1.9, 0.4), v(2.7, 1.6), v(3.07, 3.11)));
  leaf.edges.push_back(EdgeSegment::cubic(v(3.07, 3.11), v(1.1, 2.9), v(0.6, 2.2), v(0.52, 1.37)));
  leaf.edges.push_back(EdgeSegment::linear(v(0.52, 1.37), v(0.13, 0.21)));
  Contour degenerate;  // cubics whose control points sit on their ends or on one line
  degenerate.edges.push_back(EdgeSegment::cubic(v(0.3, 0.4), v(0.3, 0.4), v(2.9, 0.7), v(2.9, 0.7)));
  degenerate.edges.push_back(EdgeSegment::cubic(v(2.9, 0.7), v(2.6, 1.9), v(2.45, 2.5), v(2.3, 3.1)));
  degenerate.edges.push_back(EdgeSegment::quadratic(v(2.3, 3.1), v(1.2, 3.3), v(0.3, 0.4)));
  const Contour sliver = test::polygon({v(0.2, 1.6), v(3.1, 1.73), v(3.1, 1.79), v(0.2, 1.69)});
  struct Case {
    std::string name;
    std::vector<Contour> contours;
  } cases[] = {
      {"a leaf", {leaf}},
      {"degenerate cubics", {degenerate}},
      {"a sliver", {sliver}},
      {"a star", {test::star(v(1.61, 1.67), 1.5, 0.45, 7)}},
      {"overlapping rings", {test::circle(v(1.2, 1.3), 1.07), test::reversed(test::circle(v(1.2, 1.3), 0.61)),
                             test::circle(v(2.1, 1.9), 0.93)}},
      // Nine edges and five: contours that fill no whole group of lanes.
      {"a nonagon around a pentagon",
       {test::polygon({v(1.6, 0.2), v(2.5, 0.5), v(3.1, 1.2), v(3.2, 2.1), v(2.7, 2.9), v(1.7, 3.2),
                       v(0.8, 2.8), v(0.3, 1.9), v(0.6, 0.9)}),
        test::reversed(test::polygon({v(1.7, 1.0), v(2.4, 1.5), v(2.2, 2.3), v(1.3, 2.4), v(1.1, 1.6)}))}},
  };
  test::on_each_path([&](const char* path) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      Shape shape;
      shape.contours = c.contours;
      double area = 0;
      for (const Contour& contour : shape.contours) area += contour_signed_area(contour);
      // The generator runs outlines drawn the other way round backwards; so does this.
      if (area < 0)
        for (Contour& contour : shape.contours) contour = test::reversed(contour);
      shape.normalize();
      edge_coloring_simple(shape, 3.0, 0);
      MsdfConfig config;
      config.overlap_support = false;
      config.error_correction.mode = ErrorCorrectionMode::Disabled;
      for (const std::uint32_t size : {19u, 40u}) {
        const Projection proj{{size / 3.6, size / 3.4}, {0.17, 0.11}};
        const DistanceRange range{-3.0 / size, 3.0 / size};
        std::vector<float> px(3 * size * size);
        generate_msdf(px.data(), size, size, shape, proj, range, config);
        for (std::uint32_t y = 0; y < size; ++y) {
          for (std::uint32_t x = 0; x < size; ++x) {
            const Vector2 p{(x + 0.5) / proj.scale.x - proj.translate.x,
                            (y + 0.5) / proj.scale.y - proj.translate.y};
            for (int k = 0; k < 3; ++k) {
              SignedDistance best;
              const EdgeSegment* nearest = nullptr;
              double best_param = 0;
              for (const Contour& contour : shape.contours) {
                for (const EdgeSegment& e : contour.edges) {
                  if (!(static_cast<int>(e.color) >> k & 1)) continue;
                  double param = 0;
                  const SignedDistance d = e.signed_distance(p, param);
                  if (d < best) {
                    best = d;
                    nearest = &e;
                    best_param = param;
                  }
                }
              }
              ASSERT_NE(nearest, nullptr);
              nearest->distance_to_pseudo_distance(best, p, best_param);
              const float want =
                  static_cast<float>((best.distance - range.lower) / (range.upper - range.lower));
              ASSERT_NEAR(px[3 * (y * size + x) + k], want, 1e-5)
                  << size << ": " << x << "," << y << " channel " << k;
            }
          }
        }
      }
    }
  });
}

// The overlap rule weighs contours against each other: a shape of one contour
// has the field it would have without the rule, whichever way the contour runs.
TEST(Generation, OneContourIsTheSameWithOrWithoutTheOverlapRule) {
  const std::vector<std::pair<std::string, Contour>> contours = {
      {"a star", test::star(v(1.61, 1.67), 1.5, 0.45, 7)},
      {"a ring run backwards", test::reversed(test::circle(v(1.2, 1.3), 1.07))},
      {"a sliver", test::polygon({v(0.2, 1.6), v(3.1, 1.73), v(3.1, 1.79), v(0.2, 1.69)})},
  };
  for (const auto& [name, contour] : contours) {
    SCOPED_TRACE(name);
    Shape shape;
    shape.contours.push_back(contour);
    shape.normalize();
    edge_coloring_simple(shape, 3.0, 0);
    const std::uint32_t size = 23;
    const Projection proj{{size / 3.6, size / 3.4}, {0.17, 0.11}};
    for (const ErrorCorrectionMode mode : {ErrorCorrectionMode::Disabled, ErrorCorrectionMode::EdgePriority}) {
      std::vector<float> with(3 * size * size), without(3 * size * size);
      MsdfConfig config;
      config.error_correction.mode = mode;
      generate_msdf(with.data(), size, size, shape, proj, {-0.2, 0.2}, config);
      config.overlap_support = false;
      generate_msdf(without.data(), size, size, shape, proj, {-0.2, 0.2}, config);
      EXPECT_EQ(with, without) << "error correction mode " << static_cast<int>(mode);
    }
  }
}

TEST(Generation, EmptyShapeIsFarOutsideEverywhere) {
  Shape shape;
  std::vector<float> px(3 * 4 * 4, 7.f);
  generate_msdf(px.data(), 4, 4, shape, Projection{}, {-1, 1}, MsdfConfig{});
  for (float value : px) {
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_LT(value, 0.f);
  }
}

}  // namespace
}  // namespace kd_msdf
