// The path sampler on real MuPDF paths, and fills through the sampler and the
// tessellator compared with MuPDF's own raster of the same path.
#include <gtest/gtest.h>

#include "support/mupdf_path.hpp"
#include <mupdf/fitz.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kd/log.hpp"
#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "kd_testing/mesh_raster.hpp"
#include "plugins/document/tessellation/path_sampler.hpp"

using namespace kd_core::plugins::document;
using kd_tess::Point;

namespace {

// Owns one MuPDF context for the length of a test. Tests declare it before their paths, so
// destruction in reverse order keeps the context alive until the paths are gone.
struct Mu {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  ~Mu() { fz_drop_context(ctx); }
};

using kd_test::Path;

// Copies each subpath into its own vector, so one comparison checks both the point values and
// where each subpath begins, and the result outlives the sampler's next use.
std::vector<std::vector<Point>> subpaths(const PathSampler& s) {
  std::vector<std::vector<Point>> out;
  for (std::size_t i = 0; i < s.subpaths.size(); ++i) {
    auto sp = s.subpath_points(i);
    out.emplace_back(sp.begin(), sp.end());
  }
  return out;
}

using Pts = std::vector<std::vector<Point>>;

}  // namespace

// Drives the sampler directly, without a MuPDF path. The table fixes its bookkeeping: a second
// move replaces one that drew nothing, a zero-length line sets has_segment without adding a point,
// and closing sets it even after a lone move.
TEST(PathSampler, SubpathRecordsFollowTheCommands) {
  struct Case {
    const char* name;
    std::function<void(PathSampler&)> run;
    Pts points;
    // One pair per expected subpath, so the length of this list is also the expected subpath
    // count; it is empty when a close has nothing to act on.
    std::vector<std::pair<int, int>> flags;  // closed, has_segment
  } cases[] = {
      {"move move line", [](PathSampler& s) { s.move_to({1, 1}); s.move_to({2, 2}); s.line_to({3, 3}); },
       {{{2, 2}, {3, 3}}}, {{0, 1}}},
      {"zero-length line", [](PathSampler& s) { s.move_to({0, 0}); s.line_to({0, 0}); }, {{{0, 0}}}, {{0, 1}}},
      {"closed square drops the repeated start",
       [](PathSampler& s) { s.move_to({0, 0}); s.line_to({1, 0}); s.line_to({1, 1}); s.line_to({0, 0}); s.close(); },
       {{{0, 0}, {1, 0}, {1, 1}}}, {{1, 1}}},
      {"move close", [](PathSampler& s) { s.move_to({0, 0}); s.close(); }, {{{0, 0}}}, {{1, 1}}},
      {"close without a subpath", [](PathSampler& s) { s.close(); }, {}, {}},
      {"line after close starts at the last point",
       [](PathSampler& s) { s.move_to({0, 0}); s.line_to({4, 0}); s.line_to({4, 4}); s.close(); s.line_to({8, 8}); },
       {{{0, 0}, {4, 0}, {4, 4}}, {{4, 4}, {8, 8}}}, {{1, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    PathSampler s;
    c.run(s);
    EXPECT_EQ(subpaths(s), c.points) << c.name;
    // An ASSERT, because the loop below indexes the sampler's subpaths by the expected count and
    // would read past the end if there were fewer.
    ASSERT_EQ(s.subpaths.size(), c.flags.size()) << c.name;
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(s.subpaths[i].closed, c.flags[i].first) << c.name;
      EXPECT_EQ(s.subpaths[i].has_segment, c.flags[i].second) << c.name;
    }
  }
}

// One sampler serves every call here, and each expectation lists only the latest path, so a
// sampling call must discard what the previous one left.
TEST(PathSampler, CurvesSplitByDeviceFlatnessInBothSets) {
  Mu mu;
  Path p(mu.ctx);
  // At a third of the way the curve's height is 2 * (1/3) * (2/3) * 0.02 = 0.0089, which is its
  // deviation from the flat chord at scale 1.
  p.move(0, 0).quad(1, 0.02f, 2, 0);
  PathSampler s;
  // Identity: third points deviate ~0.0089 < 0.05, a single line.
  ASSERT_TRUE(sample_fill_path(mu.ctx, p.p, fz_identity, 0.05f, s).ok());
  EXPECT_EQ(subpaths(s), (Pts{{{0, 0}, {2, 0}}}));
  ASSERT_TRUE(sample_stroke_path(mu.ctx, p.p, fz_identity, 0.05f, s).ok());
  EXPECT_EQ(subpaths(s), (Pts{{{0, 0}, {2, 0}}}));
  // Scaled by 10 they deviate ~0.089: split; the stroke set keeps path space.
  fz_matrix ten = fz_scale(10, 10);
  ASSERT_TRUE(sample_fill_path(mu.ctx, p.p, ten, 0.05f, s).ok());
  EXPECT_GT(s.points.size(), 2u);
  // Fill points are stored after the matrix: the end at x = 2 becomes 2 * 10 = 20.
  EXPECT_EQ(s.points.back().x, 20);
  ASSERT_TRUE(sample_stroke_path(mu.ctx, p.p, ten, 0.05f, s).ok());
  EXPECT_GT(s.points.size(), 2u);
  // The matrix decided the splitting, but the stored end is still the path's own x = 2.
  EXPECT_EQ(s.points.back().x, 2);
  // A control point on the chord adds only the end point.
  Path flat(mu.ctx);
  flat.move(0, 0).quad(1, 0, 2, 0);
  ASSERT_TRUE(sample_fill_path(mu.ctx, flat.p, ten, 0.05f, s).ok());
  EXPECT_EQ(subpaths(s), (Pts{{{0, 0}, {20, 0}}}));
  // A rectangle through the fill set.
  Path r(mu.ctx);
  // The arguments are two opposite corners, (1, 2) and (3, 4), not an origin and a size.
  r.rect(1, 2, 3, 4);
  ASSERT_TRUE(sample_fill_path(mu.ctx, r.p, fz_identity, 0.05f, s).ok());
  EXPECT_EQ(subpaths(s), (Pts{{{1, 2}, {3, 2}, {3, 4}, {1, 4}}}));
  // The closing edge is carried by this flag; the start point is not repeated at the end of the
  // list.
  EXPECT_EQ(s.subpaths[0].closed, 1);
}

TEST(PathSampler, CurveReturningToItsStartIsStillFollowed) {
  Mu mu;
  Path p(mu.ctx);
  // Start and end coincide, so the chord has no length and no direction to measure a distance
  // from; a flatness test relying on that alone could drop the loop. At t = 1/2 the height is 3/8
  // * 40 + 3/8 * 40 = 30.
  p.move(0, 0).cubic(30, 40, -30, 40, 0, 0);
  PathSampler s;
  ASSERT_TRUE(sample_fill_path(mu.ctx, p.p, fz_identity, 0.1f, s).ok());
  ASSERT_GT(s.points.size(), 8u);
  // Every point lies on the curve's loop, which reaches y = 30 at its middle.
  float top = 0;
  for (const Point& q : s.points) top = std::max(top, q.y);
  // Repeated splitting into thirds never lands exactly on t = 1/2, so the highest sampled point
  // may sit a little under 30.
  EXPECT_NEAR(top, 30, 0.2);
}

TEST(PathSampler, ToleranceAtOrBelowZeroOrHugeScaleStillEnds) {
  Mu mu;
  Path p(mu.ctx);
  p.move(0, 0).cubic(0, 100, 100, 100, 100, 0);
  PathSampler s;
  // A bent curve a hundred million units wide does not meet the zero, negative or tiny tolerance,
  // and NaN compares false with everything, so the depth limit has to end the splitting. Ten
  // levels of thirds give 3^10 = 59049 segments, or 59050 points with the start.
  for (float tol : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e-30f}) {
    ASSERT_TRUE(sample_fill_path(mu.ctx, p.p, fz_scale(1e6f, 1e6f), tol, s).ok()) << tol;
    // Bounded by the depth limit: at most 3^depth segments per curve.
    EXPECT_LE(s.points.size(), 59050u + 1) << tol;
    // The lower bound shows that the curve was really split: a NaN comparison written the other
    // way round would accept the first chord and still pass the upper bound.
    EXPECT_GT(s.points.size(), 100u) << tol;
  }
}

// Each case is sampled twice, with and without a window. The window may only save points: the
// curve's end and the points inside the window must come out the same.
TEST(PathSampler, CurvesAreFollowedFinelyOnlyWhereTheyCanBeSeen) {
  Mu mu;
  // The quarter circle of a fuzzed page, under its stretched transform and
  // the page flip: flattened to the finest depth, tens of thousands of
  // points, nearly all of them a billion units off the page.
  Path fuzzed(mu.ctx);
  fuzzed.move(-14.17339f, 110.55237f).cubic(-14.17339f, 115.24913f, -10.36603f, 119.05649f, -5.66927f, 119.05649f);
  // fz_concat applies its left matrix first, so the stretch comes before the flip. Device x is
  // 273076840 * x + y, which puts the curve's ends near -3.87e9 and -1.55e9, far from the page.
  const fz_matrix stretched = fz_concat(fz_make_matrix(273076840, -240596580, 1, 1, 0, 0), fz_make_matrix(1, 0, 0, -1, 0, 0));
  // The same curve moved so that it runs across the window.
  Path across(mu.ctx);
  across.move(-4.17339f, -6.94763f).cubic(-4.17339f, -2.25087f, -0.36603f, 1.55649f, 4.33073f, 1.55649f);
  const fz_matrix across_m = fz_make_matrix(273076840, -240596580, 1, 1, 100, 100);
  Path circle(mu.ctx);
  circle.move(0, 50).cubic(28, 50, 50, 28, 50, 0).cubic(50, -28, 28, -50, 0, -50);
  // The y range is negative because the flip in the matrix above negates y.
  const kd_tess::Window page{-2, -202, 202, 2};
  const kd_tess::Window box{0, 0, 100, 100};
  struct Case {
    const char* name;
    const Path& path;
    fz_matrix m;
    bool stroke;
    SampleWindow window;
    // A limit of 2 means that only the chord is left. SIZE_MAX sets no limit of its own, leaving
    // the comparison with the unwindowed run.
    size_t most_points;  // with the window
  } cases[] = {
      {"fuzzed curve, fill", fuzzed, stretched, false, {page, 0}, 2},
      {"fuzzed curve, stroke", fuzzed, stretched, true, {page, 5}, 2},
      {"across, fill", across, across_m, false, {box, 0}, 40},
      // A stroke this wide reaches the window from nearly all of the curve.
      {"across, wide stroke", across, across_m, true, {box, 10}, SIZE_MAX},
      {"circle partly seen", circle, fz_translate(80, 50), false, {box, 0}, 40},
      {"circle wholly seen", circle, fz_concat(fz_scale(0.5f, 0.5f), fz_translate(50, 50)), true, {box, 1}, SIZE_MAX},
  };
  // Stroke points come back in path space, so they are put through the matrix here before being
  // compared with a window in device space; fill points are already there.
  auto device = [](const PathSampler& s, const fz_matrix& m, bool stroke) {
    std::vector<Point> out;
    for (Point p : s.points) out.push_back(stroke ? Point{m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f} : p);
    return out;
  };
  // Keeps the points inside the window, edges included, in their original order.
  auto seen = [](const std::vector<Point>& pts, const kd_tess::Window& w) {
    std::vector<Point> out;
    for (Point p : pts)
      if (w.x0 <= p.x && p.x <= w.x1 && w.y0 <= p.y && p.y <= w.y1) out.push_back(p);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](const SampleWindow& w) {
      PathSampler s;
      auto status = c.stroke ? sample_stroke_path(mu.ctx, c.path.p, c.m, 0.05f, s, w)
                             : sample_fill_path(mu.ctx, c.path.p, c.m, 0.05f, s, w);
      // An EXPECT, because a fatal ASSERT returns without a value and cannot be used in a lambda
      // that returns the points.
      EXPECT_TRUE(status.ok());
      return device(s, c.m, c.stroke);
    };
    const std::vector<Point> everywhere = run(SampleWindow{});
    const std::vector<Point> windowed = run(c.window);
    EXPECT_LE(windowed.size(), c.most_points);
    EXPECT_LE(windowed.size(), everywhere.size());
    // Both end where the curves end, and inside the window they are the same
    // points in the same order.
    ASSERT_FALSE(windowed.empty());
    // Exact equality: even a curve reduced to its chord must finish on its true end point, or the
    // next segment would start in the wrong place.
    EXPECT_EQ(windowed.back(), everywhere.back());
    // Also exact, so the window may decide whether a piece is split but must not move a point that
    // can be seen. For the fuzzed curve both lists are empty and the point counts do the checking.
    EXPECT_EQ(seen(windowed, c.window.bounds), seen(everywhere, c.window.bounds));
  }
  // Without a window the fuzzed curve takes the finest depth.
  PathSampler s;
  ASSERT_TRUE(sample_stroke_path(mu.ctx, fuzzed.p, stretched, 0.05f, s).ok());
  EXPECT_GT(s.points.size(), 50000u);
  // However many such curves one path holds, past the cap each further one
  // is only its chord.
  Path many(mu.ctx);
  many.move(0, 0);
  // Two curves per pass make 24, each starting where the last one ended. At the finest depth they
  // could take 24 * 59049 = 1417176 points together.
  for (int i = 0; i < 12; ++i) many.cubic(0, 100, 100, 100, 100, 0).cubic(100, -100, 0, -100, 0, 0);
  ASSERT_TRUE(sample_fill_path(mu.ctx, many.p, fz_scale(1e6f, 1e6f), 0.05f, s).ok());
  // (The curve under way when the cap is met ends the levels it has begun.)
  EXPECT_LE(s.points.size(), kMaxSubdividedPoints + 24 + 2 * kMaxSubdivisionDepth);
  // Shows that the cap was reached, without which the upper bound would prove little. In that
  // bound, 24 allows one chord end per curve, and each level already begun may still add its two
  // remaining thirds.
  EXPECT_GE(s.points.size(), kMaxSubdividedPoints);
}

TEST(PathSampler, NonFiniteCoordinatesRejectTheItemWithOneWarning) {
  Mu mu;
  std::string logged;
  kd::log::capture_into(&logged);
  const float inf = std::numeric_limits<float>::infinity();
  // The first two cases hold a bad coordinate; in the last two the point is finite and fails only
  // through the matrix. For the overflow, 1e30 * 1e30 = 1e60 is beyond the largest float, about
  // 3.4e38.
  struct Case {
    const char* name;
    float x;
    fz_matrix m;
  } cases[] = {{"NaN point", std::nanf(""), fz_identity},
               {"infinite point", inf, fz_identity},
               {"overflowing matrix", 1e30f, fz_scale(1e30f, 1e30f)},
               {"NaN matrix", 1, fz_scale(std::nanf(""), 1)}};
  for (const Case& c : cases) {
    Path p(mu.ctx);
    p.move(0, 0).line(c.x, 5).line(5, 5).close();
    PathSampler s;
    // Cleared for each case, so the newline count below covers this case's sampling and reporting
    // alone.
    logged.clear();
    auto fill = sample_fill_path(mu.ctx, p.p, c.m, 0.1f, s);
    EXPECT_FALSE(fill.ok()) << c.name;
    // A rejected path leaves nothing behind, not even the finite points that came before the bad
    // one.
    EXPECT_TRUE(s.points.empty()) << c.name;
    EXPECT_FALSE(report_sample_failure(fill, "fill")) << c.name;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.name << ": " << logged;
    // The stroke set stores path coordinates, which are finite in the two matrix cases, so this
    // also requires the sampler to check the transformed points.
    EXPECT_FALSE(sample_stroke_path(mu.ctx, p.p, c.m, 0.1f, s).ok()) << c.name;
  }
  // Ends the capture before the string goes out of scope. The checks above are all EXPECTs, so a
  // failing one does not return past this line.
  kd::log::capture_into(nullptr);
}

namespace {

// Shared by MuPDF's pixmap and our raster, because the two are compared pixel by pixel.
constexpr int kW = 128, kH = 128;

// MuPDF's own anti-aliased coverage of what `draw` paints in black on a draw device.
template <class Draw>
kd_testing::Coverage mupdf_coverage(fz_context* ctx, Draw&& draw) {
  // Gray plus alpha, two bytes per pixel. Clearing makes every pixel transparent, so after
  // painting opaque black the alpha byte holds the coverage.
  fz_pixmap* pix = fz_new_pixmap(ctx, fz_device_gray(ctx), kW, kH, nullptr, 1);
  fz_clear_pixmap(ctx, pix);
  fz_device* dev = fz_new_draw_device(ctx, fz_identity, pix);
  draw(dev);
  // The device must be closed before it is dropped, so that its drawing is finished when the
  // samples are read.
  fz_close_device(ctx, dev);
  fz_drop_device(ctx, dev);
  kd_testing::Coverage c{kW, kH, std::vector<float>(kW * kH)};
  const unsigned char* s = fz_pixmap_samples(ctx, pix);
  // Picks the alpha byte of each gray and alpha pair: pixel 5 is read from byte 11.
  for (int i = 0; i < kW * kH; ++i) c.value[i] = s[i * 2 + 1] / 255.0f;
  fz_drop_pixmap(ctx, pix);
  return c;
}

// MuPDF's coverage of a fill (inside an optional clip path).
kd_testing::Coverage mupdf_fill(fz_context* ctx, const fz_path* path, bool even_odd, fz_matrix ctm,
                                const fz_path* clip, bool clip_even_odd) {
  return mupdf_coverage(ctx, [&](fz_device* dev) {
    float black = 0;
    // The clip goes through the same matrix as the path, and the pop after the fill must be made
    // exactly when this push was.
    if (clip) fz_clip_path(ctx, dev, clip, clip_even_odd, ctm, fz_infinite_rect);
    fz_fill_path(ctx, dev, path, even_odd, ctm, fz_device_gray(ctx), &black, 1.0f, fz_default_color_params);
    if (clip) fz_pop_clip(ctx, dev);
  });
}

// The same fill through the sampler and the tessellator, rasterized on the CPU.
kd_testing::Coverage our_fill(fz_context* ctx, const fz_path* path, bool even_odd, fz_matrix ctm,
                              const fz_path* clip, bool clip_even_odd) {
  kd_tess::SolidTessellator tess, clip_tess;
  PathSampler s;
  // Both calls share one sampler, and sampling the path overwrites the clip's points, so the clip
  // must be handed to its tessellator first.
  auto add = [&](kd_tess::SolidTessellator& t, const fz_path* p, bool eo, bool is_clip) {
    EXPECT_TRUE(sample_fill_path(ctx, p, ctm, 0.05f, s).ok());
    auto shape = t.add_shape(eo ? kd_tess::inside_even_odd : kd_tess::inside_nonzero, is_clip);
    // All subpaths join one shape, so the fill rule sees them together; in separate shapes an
    // inner square could not cut a hole.
    for (std::size_t i = 0; i < s.subpaths.size(); ++i) t.add_polygon(s.subpath_points(i), shape);
  };
  if (clip) add(clip_tess, clip, clip_even_odd, true);
  // The clip's shapes are copied in before the path is added, so the clip tessellator must be
  // complete by now. Without a clip it is empty and so is the copy.
  tess = kd_tess::clone_shapes(clip_tess);
  add(tess, path, even_odd, false);
  auto mesh = kd_tess::build_solid_mesh(tess, clip_tess, kd_tess::MeshPaint{});
  // No mesh means that nothing is covered, which is the right outcome for the circle and its
  // disjoint clip: the circle ends at 100 and the clip starts at 105.
  if (!mesh) return kd_testing::Coverage{kW, kH, std::vector<float>(kW * kH, 0)};
  return kd_testing::triangle_coverage(kW, kH, mesh->vertices, mesh->indices, {}, 16);
}

using Builder = std::function<void(Path&)>;

// Each step turns 4 * pi / 5, or 144 degrees, so the outline visits every second corner and
// crosses itself. The middle is wound twice: the nonzero rule fills it and the even-odd rule
// leaves it open.
void star(Path& p, float cx, float cy, float r) {
  for (int i = 0; i < 5; ++i) {
    double a = -M_PI / 2 + i * 4 * M_PI / 5;
    float x = cx + r * float(std::cos(a)), y = cy + r * float(std::sin(a));
    if (i == 0) p.move(x, y); else p.line(x, y);
  }
  p.close();
}

}  // namespace

// Coverage differs from MuPDF's only along edges, where the two rasterizers
// sample differently: per pixel by at most 0.35, and the covered area by at
// most 1 % plus 3 pixels.
TEST(FillVersusMuPdf, ShapesUnderBothRulesAndClips) {
  Mu mu;
  struct Case {
    const char* name;
    Builder shape;
    bool even_odd;
    fz_matrix ctm;
    Builder clip;  // empty: no clip
    bool clip_even_odd = false;
  };
  auto square = [](float x0, float y0, float x1, float y1) {
    return [=](Path& p) { p.move(x0, y0).line(x1, y0).line(x1, y1).line(x0, y1).close(); };
  };
  auto circle = [](Path& p) {
    p.move(100, 60).cubic(100, 82, 82, 100, 60, 100).cubic(38, 100, 20, 82, 20, 60)
        .cubic(20, 38, 38, 20, 60, 20).cubic(82, 20, 100, 38, 100, 60).close();
  };
  // The two scaled stars land where the plain ones do, since 64e-6 * 1e6 and 64e6 * 1e-6 are both
  // 64, so only the size of the path's own numbers differs.
  std::vector<Case> cases{
      {"star nonzero", [](Path& p) { star(p, 64, 64, 55); }, false, fz_identity, {}},
      {"star even-odd", [](Path& p) { star(p, 64, 64, 55); }, true, fz_identity, {}},
      {"square with a hole (even-odd)",
       [&](Path& p) { square(10, 10, 110, 110)(p); square(40, 40, 80, 80)(p); }, true, fz_identity, {}},
      {"square with a reversed hole (nonzero)",
       [&](Path& p) { square(10, 10, 110, 110)(p); p.move(40, 40).line(40, 80).line(80, 80).line(80, 40).close(); },
       false, fz_identity, {}},
      {"touching and coincident squares",
       [&](Path& p) { square(10, 10, 60, 60)(p); square(60, 10, 110, 60)(p); square(10, 60, 60, 110)(p); square(10, 60, 60, 110)(p); },
       false, fz_identity, {}},
      {"degenerate and zero-area subpaths",
       [&](Path& p) { square(20, 20, 100, 100)(p); p.move(5, 5).line(120, 5).close(); p.move(50, 50).close(); p.move(3, 3).line(3, 3).line(3, 3); },
       false, fz_identity, {}},
      {"curves", circle, false, fz_identity, {}},
      {"tiny coordinates scaled up", [](Path& p) { star(p, 64e-6f, 64e-6f, 55e-6f); }, false, fz_scale(1e6f, 1e6f), {}},
      {"huge coordinates scaled down", [](Path& p) { star(p, 64e6f, 64e6f, 55e6f); }, true, fz_scale(1e-6f, 1e-6f), {}},
      {"star clipped by a square", [](Path& p) { star(p, 64, 64, 60); }, false, fz_identity, square(30, 30, 100, 90)},
      {"square clipped by a star (even-odd)", square(5, 5, 120, 120), false, fz_identity,
       [](Path& p) { star(p, 64, 64, 60); }, true},
      {"ring clipped by a circle", [&](Path& p) { square(10, 10, 110, 110)(p); square(40, 40, 80, 80)(p); }, true,
       fz_identity, circle},
      {"circle clipped by a disjoint square", circle, false, fz_identity, square(105, 105, 120, 120)},
      {"rotated star", [](Path& p) { star(p, 0, 0, 55); }, false, fz_concat(fz_rotate(17), fz_translate(64, 64)), {}},
  };
  for (const Case& c : cases) {
    Path p(mu.ctx);
    c.shape(p);
    std::optional<Path> clip;
    // An empty builder tests false; the optional then stays unset and both renderers receive a
    // null clip.
    if (c.clip) {
      clip.emplace(mu.ctx);
      c.clip(*clip);
    }
    auto ref = mupdf_fill(mu.ctx, p.p, c.even_odd, c.ctm, clip ? clip->p : nullptr, c.clip_even_odd);
    auto ours = our_fill(mu.ctx, p.p, c.even_odd, c.ctm, clip ? clip->p : nullptr, c.clip_even_odd);
    auto d = kd_testing::compare_coverage(ref, ours, 0.35);
    EXPECT_EQ(d.over, 0u) << c.name << ": max pixel difference " << d.max;
    // A covered area of 10000 pixels may differ by 103. The constant 3 leaves room when the area
    // is near zero, as with the disjoint clip.
    EXPECT_NEAR(ours.total(), ref.total(), 0.01 * ref.total() + 3) << c.name;
  }
}

namespace {

kd_testing::Coverage mupdf_stroke(fz_context* ctx, const fz_path* path, const fz_stroke_state* st, fz_matrix ctm) {
  return mupdf_coverage(ctx, [&](fz_device* dev) {
    float black = 0;
    fz_stroke_path(ctx, dev, path, st, ctm, fz_device_gray(ctx), &black, 1.0f, fz_default_color_params);
  });
}

kd_tess::StrokeParams params_of(const fz_stroke_state* st, fz_matrix ctm) {
  kd_tess::StrokeParams p;
  // The width stays in path units, like the stroke samples, and the transform below scales both.
  // In the last case a width of 3 gives 1.5 here and 1.2 on the device at scale 0.8.
  p.half_width = st->linewidth * 0.5f;
  // Joins other than round and bevel become mitres, and the limit is passed along with each kind.
  switch (st->linejoin) {
    case FZ_LINEJOIN_ROUND: p.join = {kd_tess::JoinKind::Round, st->miterlimit}; break;
    case FZ_LINEJOIN_BEVEL: p.join = {kd_tess::JoinKind::Bevel, st->miterlimit}; break;
    default: p.join = {kd_tess::JoinKind::Miter, st->miterlimit}; break;
  }
  // Only the start cap is read, so callers must set all three MuPDF caps alike, as the stroke test
  // does.
  switch (st->start_cap) {
    case FZ_LINECAP_ROUND: p.cap = kd_tess::CapStyle::Round; break;
    case FZ_LINECAP_SQUARE: p.cap = kd_tess::CapStyle::Square; break;
    default: p.cap = kd_tess::CapStyle::Butt; break;
  }
  // The same tolerance that our_stroke passes to the sampler, so curves and round parts are
  // flattened to one standard.
  p.tolerance = 0.05f;
  p.transform = {ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f};
  return p;
}

kd_testing::Coverage our_stroke(fz_context* ctx, const fz_path* path, const fz_stroke_state* st, fz_matrix ctm) {
  PathSampler s;
  EXPECT_TRUE(sample_stroke_path(ctx, path, ctm, 0.05f, s).ok());
  kd_tess::SolidTessellator tess;
  const kd_tess::StrokeParams p = params_of(st, ctm);
  // With no dashes in the stroke state this is empty, and the line is drawn solid.
  std::vector<float> dash(st->dash_list, st->dash_list + st->dash_len);
  for (std::size_t i = 0; i < s.subpaths.size(); ++i) {
    // Each subpath gets an outline shape of its own. The has_segment flag passed below tells a
    // zero-length line, which round caps turn into a dot, from a move that drew nothing.
    auto shape = kd_tess::add_outline_shape(tess, p.transform, false);
    kd_tess::stroke_subpath(tess, shape, nullptr,
                            {s.subpath_points(i), s.subpaths[i].closed != 0, s.subpaths[i].has_segment != 0,
                             s.subpath_tangents(i)},
                            p,
                            {dash, st->dash_phase});
  }
  // The empty second tessellator stands for no clip.
  auto mesh = kd_tess::build_solid_mesh(tess, kd_tess::SolidTessellator{}, kd_tess::MeshPaint{});
  if (!mesh) return kd_testing::Coverage{kW, kH, std::vector<float>(kW * kH, 0)};
  return kd_testing::triangle_coverage(kW, kH, mesh->vertices, mesh->indices, {}, 16);
}

}  // namespace

// Strokes: every join and cap, dashes with phase, zero-length segments and
// dots. MuPDF flattens round caps and joins more coarsely than our 0.05
// tolerance (a dot of radius 8 comes out about 4 % smaller there), so the
// covered area may differ by 5 % (plus 4 pixels); at most
// four pixels may differ by more than 0.35.
TEST(StrokeVersusMuPdf, JoinsCapsDashesAndDots) {
  Mu mu;
  struct Case {
    const char* name;
    std::function<void(Path&)> shape;
    fz_linejoin join;
    fz_linecap cap;
    float width;
    std::vector<float> dash;
    // The defaults let a row stop after its dash list: no phase, a mitre limit of 10 and no
    // transform.
    float phase = 0;
    float miter = 10;
    fz_matrix ctm = fz_identity;
  };
  // The first corner is about 39 degrees wide, so its mitre ratio is 1 / sin(19.65°), about 2.97,
  // and the others are close to it. The limit of 10 keeps these mitres, and 1.5 turns them into
  // bevels.
  auto zigzag = [](Path& p) { p.move(15, 100).line(40, 30).line(65, 100).line(90, 30).line(112, 90); };
  auto square = [](Path& p) { p.move(20, 20).line(100, 20).line(100, 100).line(20, 100).close(); };
  auto curve = [](Path& p) { p.move(15, 110).cubic(30, 0, 100, 0, 110, 110); };
  // In the dots row, zero-length dashes every 24 units with a phase of 12 put dots at x = 22, 46,
  // 70 and 94. The odd pattern 9 4 3 swaps dashes and gaps on its second pass. The last row moves
  // the centre (64, 64) to the origin, rotates and scales there, then moves it back.
  std::vector<Case> cases{
      {"miter joins, butt caps", zigzag, FZ_LINEJOIN_MITER, FZ_LINECAP_BUTT, 8, {}},
      {"miter limited to bevels", zigzag, FZ_LINEJOIN_MITER, FZ_LINECAP_BUTT, 8, {}, 0, 1.5f},
      {"round joins, round caps", zigzag, FZ_LINEJOIN_ROUND, FZ_LINECAP_ROUND, 8, {}},
      {"bevel joins, square caps", zigzag, FZ_LINEJOIN_BEVEL, FZ_LINECAP_SQUARE, 8, {}},
      {"closed square, miter", square, FZ_LINEJOIN_MITER, FZ_LINECAP_BUTT, 10, {}},
      {"closed square, round", square, FZ_LINEJOIN_ROUND, FZ_LINECAP_BUTT, 10, {}},
      {"curve, round caps", curve, FZ_LINEJOIN_ROUND, FZ_LINECAP_ROUND, 6, {}},
      {"dashes on a curve", curve, FZ_LINEJOIN_MITER, FZ_LINECAP_BUTT, 6, {12, 6}},
      {"dashes with phase, square caps", zigzag, FZ_LINEJOIN_MITER, FZ_LINECAP_SQUARE, 6, {10, 8}, 7},
      {"dashes around a closed square", square, FZ_LINEJOIN_ROUND, FZ_LINECAP_ROUND, 6, {15, 10}, 20},
      {"odd dash pattern", zigzag, FZ_LINEJOIN_BEVEL, FZ_LINECAP_BUTT, 6, {9, 4, 3}},
      {"dots from zero-length dashes", [](Path& p) { p.move(10, 64).line(112, 64); }, FZ_LINEJOIN_ROUND,
       FZ_LINECAP_ROUND, 16, {0, 24}, 12},
      {"zero-length segments inside a line",
       [](Path& p) { p.move(10, 64).line(60, 64).line(60, 64).line(110, 30); }, FZ_LINEJOIN_MITER, FZ_LINECAP_BUTT, 8, {}},
      {"a dot from a zero-length subpath", [](Path& p) { p.move(64, 64).line(64, 64); }, FZ_LINEJOIN_ROUND,
       FZ_LINECAP_ROUND, 20, {}},
      {"scaled and rotated", zigzag, FZ_LINEJOIN_ROUND, FZ_LINECAP_BUTT, 3, {},
       0, 10, fz_concat(fz_translate(-64, -64), fz_concat(fz_rotate(30), fz_concat(fz_scale(0.8f, 0.8f), fz_translate(64, 64))))},
  };
  for (const Case& c : cases) {
    Path p(mu.ctx);
    c.shape(p);
    // The dash list is part of this allocation, so its length must be given here, before the loop
    // below writes the entries.
    fz_stroke_state* st = fz_new_stroke_state_with_dash_len(mu.ctx, int(c.dash.size()));
    st->linewidth = c.width;
    st->linejoin = c.join;
    st->start_cap = st->dash_cap = st->end_cap = c.cap;
    st->miterlimit = c.miter;
    st->dash_len = int(c.dash.size());
    for (std::size_t i = 0; i < c.dash.size(); ++i) st->dash_list[i] = c.dash[i];
    st->dash_phase = c.phase;
    auto ref = mupdf_stroke(mu.ctx, p.p, st, c.ctm);
    auto ours = our_stroke(mu.ctx, p.p, st, c.ctm);
    // Dropped only after both renderers have read it, since our_stroke takes its width, caps and
    // dashes from the same state.
    fz_drop_stroke_state(mu.ctx, st);
    auto d = kd_testing::compare_coverage(ref, ours, 0.35);
    EXPECT_LE(d.over, 4u) << c.name << ": max pixel difference " << d.max;
    // For the dot of radius 10, about 314 pixels, this allows a difference of about 19.7.
    EXPECT_NEAR(ours.total(), ref.total(), 0.05 * ref.total() + 4) << c.name;
  }
}
