// MuPDF paths walked into distance-field shapes, and glyph fields compared
// with MuPDF's own raster of the same glyph.
#include <gtest/gtest.h>

#include "support/mupdf_path.hpp"
#include <mupdf/fitz.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/msdf_shape.hpp"

using namespace kd_core::plugins::document;

namespace {

using kd_test::Path;

// The state starts with no current contour and the pen at the origin, and holds a pointer to the
// local shape, so it must not be used once this returns.
kd_msdf::Shape walk(fz_context* ctx, const fz_path* path) {
  kd_msdf::Shape shape;
  MsdfWalkState state{0, 0, &shape, nullptr};
  kd_mupdf::ErrorSlot error;
  try_walk_path(ctx, path, &msdf_path_walker(), &state, error.out());
  EXPECT_FALSE(error.failed());
  // The current contour must be the last one in the vector, or null while there is none. It points
  // into the vector's storage, so a callback that adds a contour has to take the pointer again.
  EXPECT_EQ(state.contour, shape.contours.empty() ? nullptr : &shape.contours.back());
  return shape;
}

// "[L 0,0 1,0; Q ...] []": each contour's edges with kind and points, white checked.
std::string describe(const kd_msdf::Shape& shape) {
  std::string out;
  for (const kd_msdf::Contour& c : shape.contours) {
    if (!out.empty()) out += ' ';
    out += '[';
    for (std::size_t i = 0; i < c.edges.size(); ++i) {
      const kd_msdf::EdgeSegment& e = c.edges[i];
      if (i) out += "; ";
      // The kind doubles as a number: 0, 1 and 2 for line, quadratic and cubic give 2, 3 and 4
      // points, and index the letters in the next statement. Reordering the enumerators would
      // break both.
      const int n = static_cast<int>(e.kind) + 2;
      out += "LQC"[static_cast<int>(e.kind)];
      for (int k = 0; k < n; ++k) out += fmt::format(" {:g},{:g}", e.p[k].x, e.p[k].y);
      if (e.color != kd_msdf::EdgeColor::White) out += " (not white)";
    }
    out += ']';
  }
  return out;
}

}  // namespace

TEST(MsdfWalker, TableHoldsTheSixCallbacks) {
  const fz_path_walker& w = msdf_path_walker();
  EXPECT_EQ(w.moveto, &msdf_path_moveto);
  EXPECT_EQ(w.lineto, &msdf_path_lineto);
  EXPECT_EQ(w.curveto, &msdf_path_curveto);
  EXPECT_EQ(w.closepath, &msdf_path_closepath);
  EXPECT_EQ(w.quadto, &msdf_path_quadto);
  // Both may stay null because MuPDF's walker then falls back to curveto with the repeated control
  // point filled in.
  EXPECT_EQ(w.curvetov, nullptr);
  EXPECT_EQ(w.curvetoy, nullptr);
  EXPECT_EQ(w.rectto, &msdf_path_rectto);
}

TEST(MsdfWalker, MuPdfPathsBecomeEdgesWithoutDegenerateSegments) {
  struct Case {
    const char* name;
    std::function<void(Path&)> build;
    const char* expected;
  };
  // A close leaves a new empty contour behind, hence the trailing [] in closed cases; a following
  // line lands in it. The degree-elevated cubic shows the reduction: (3 * (2,2) - (0,0)) / 2 and
  // (3 * (4,2) - (6,0)) / 2 both give (3,3), so one quadratic control point serves for both. For
  // closed cubics the two control points decide: (1,1) and (2,2) lie on one line through the start
  // and enclose nothing, while (1,0) and (0,1) do not.
  const Case cases[] = {
      {"zero-length line dropped, close adds the last edge and an empty contour",
       [](Path& p) { p.move(0, 0).line(0, 0).line(1, 0).line(1, 1).close(); },
       "[L 0,0 1,0; L 1,0 1,1; L 1,1 0,0] []"},
      {"close at the start adds no edge",
       [](Path& p) { p.move(0, 0).line(1, 0).line(0, 1).line(0, 0).close(); },
       "[L 0,0 1,0; L 1,0 0,1; L 0,1 0,0] []"},
      {"open subpath stays open", [](Path& p) { p.move(0, 0).line(1, 0).line(1, 1); },
       "[L 0,0 1,0; L 1,0 1,1]"},
      {"a line after close starts from the subpath's start",
       [](Path& p) { p.move(0, 0).line(1, 0).line(0, 1).close().line(2, 2); },
       "[L 0,0 1,0; L 1,0 0,1; L 0,1 0,0] [L 0,0 2,2]"},
      {"collinear quadratic is a line", [](Path& p) { p.move(0, 0).quad(1, 1, 2, 2); },
       "[L 0,0 2,2]"},
      {"quadratic back to its start is dropped", [](Path& p) { p.move(0, 0).quad(5, 3, 0, 0); },
       "[]"},
      {"quadratic", [](Path& p) { p.move(0, 0).quad(1, 1, 2, 0); }, "[Q 0,0 1,1 2,0]"},
      {"degree-elevated cubic is its quadratic", [](Path& p) { p.move(0, 0).cubic(2, 2, 4, 2, 6, 0); },
       "[Q 0,0 3,3 6,0]"},
      {"collinear cubic is a line", [](Path& p) { p.move(0, 0).cubic(1, 0, 2, 0, 3, 0); },
       "[L 0,0 3,0]"},
      {"closed cubic without area is dropped", [](Path& p) { p.move(0, 0).cubic(1, 1, 2, 2, 0, 0); },
       "[]"},
      {"closed cubic with area stays", [](Path& p) { p.move(0, 0).cubic(1, 0, 0, 1, 0, 0); },
       "[C 0,0 1,0 0,1 0,0]"},
      {"cubic", [](Path& p) { p.move(0, 0).cubic(1, 2, 3, 2, 4, 0); }, "[C 0,0 1,2 3,2 4,0]"},
      {"zero-width and zero-height rectangles add nothing",
       [](Path& p) { p.rect(1, 1, 1, 5).rect(0, 2, 3, 2); }, ""},
      {"rectangle edges in order, and a move after it starts a contour",
       [](Path& p) { p.rect(0, 0, 2, 1).move(5, 5).line(6, 5); },
       "[L 0,0 2,0; L 2,0 2,1; L 2,1 0,1; L 0,1 0,0] [L 5,5 6,5]"},
  };
  fz_context* ctx = kd_mupdf::thread_context();
  for (const Case& c : cases) {
    Path p(ctx);
    c.build(p);
    EXPECT_EQ(describe(walk(ctx, p.p)), c.expected) << c.name;
  }
}

TEST(MsdfWalker, CallbacksAloneHandleWhatMuPdfMerges) {
  // MuPDF folds repeated moves into one before a walk ever sees them; the
  // callbacks must still give one contour for them.
  struct Case {
    const char* name;
    std::function<void(MsdfWalkState&)> calls;
    const char* expected;
  };
  // The callbacks get a null context throughout, so they must work without one.
  const Case cases[] = {
      {"two moves make one contour",
       [](MsdfWalkState& s) {
         msdf_path_moveto(nullptr, &s, 0, 0);
         // The contour from the first move is still empty, so it is reused and only the start
         // point changes, from 0,0 to 3,3.
         msdf_path_moveto(nullptr, &s, 3, 3);
         msdf_path_lineto(nullptr, &s, 4, 3);
       },
       "[L 3,3 4,3]"},
      {"close on an empty contour does nothing",
       [](MsdfWalkState& s) {
         msdf_path_moveto(nullptr, &s, 0, 0);
         msdf_path_closepath(nullptr, &s);
         msdf_path_closepath(nullptr, &s);
       },
       "[]"},
      {"close before anything does nothing", [](MsdfWalkState& s) { msdf_path_closepath(nullptr, &s); },
       ""},
      {"a rectangle reuses an empty contour and stays current",
       [](MsdfWalkState& s) {
         msdf_path_moveto(nullptr, &s, 9, 9);
         msdf_path_rectto(nullptr, &s, 0, 0, 1, 1);
         // Unlike a close, a rectangle does not open a new contour: this line joins the
         // rectangle's own contour and starts from its first corner, 0,0, not from the earlier
         // move to 9,9.
         msdf_path_lineto(nullptr, &s, 2, 2);
       },
       "[L 0,0 1,0; L 1,0 1,1; L 1,1 0,1; L 0,1 0,0; L 0,0 2,2]"},
      {"a line with no move before it still gets a contour",
       [](MsdfWalkState& s) { msdf_path_lineto(nullptr, &s, 1, 0); }, "[L 0,0 1,0]"},
  };
  for (const Case& c : cases) {
    kd_msdf::Shape shape;
    MsdfWalkState state{0, 0, &shape, nullptr};
    c.calls(state);
    EXPECT_EQ(describe(shape), c.expected) << c.name;
  }
}

TEST(MsdfWalker, ContourPointerFollowsAGrowingShape) {
  // Many subpaths make the contour vector move; every edge must land in the
  // contour that was current, never in freed storage.
  fz_context* ctx = kd_mupdf::thread_context();
  Path p(ctx);
  for (int i = 0; i < 200; ++i) p.move(i, 0).line(i + 0.5f, 0).line(i, 1).close();
  const kd_msdf::Shape shape = walk(ctx, p.p);
  // The 200 triangles plus the empty contour left by the last close. The empty ones left by
  // earlier closes are taken over by the move that follows, or there would be 400.
  ASSERT_EQ(shape.contours.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    // Two drawn lines and the edge added by the close.
    ASSERT_EQ(shape.contours[i].edges.size(), 3u);
    EXPECT_EQ(shape.contours[i].edges[0].start().x, i);
  }
  EXPECT_TRUE(shape.contours.back().edges.empty());
  EXPECT_TRUE(shape.validate());
}

TEST(MsdfShape, DestroyLeavesNoContours) {
  kd_msdf::Shape shape;
  msdf_shape_destroy(shape);
  EXPECT_TRUE(shape.contours.empty());
  shape.contours.resize(3);
  shape.contours[1].edges.push_back(kd_msdf::EdgeSegment::linear({0, 0}, {1, 0}));
  msdf_shape_destroy(shape);
  EXPECT_TRUE(shape.contours.empty());
  // Clearing the vector would keep its capacity, so zero here shows that the storage was released
  // too.
  EXPECT_EQ(shape.contours.capacity(), 0u);
}

namespace {

// The glyph cache's preparation: drop empty contours, normalise, colour.
void prepare(kd_msdf::Shape& shape) {
  // Closed subpaths leave an empty contour behind when walked, so these go before the later steps
  // see the shape.
  std::erase_if(shape.contours, [](const kd_msdf::Contour& c) { return c.edges.empty(); });
  shape.normalize();
  kd_msdf::edge_coloring_simple(shape, 3.0, 0);
}

// Three floats a texel, row 0 at the bottom. A shape point p lies at texel position (p + t) *
// scale, with tx and ty in shape units.
struct GlyphField {
  std::uint32_t width = 0, height = 0;
  double scale = 0, tx = 0, ty = 0;
  std::vector<float> pixels;

  float median_at(double qx, double qy) const {  // bilinear, texel centres at i + 0.5
    const double px = qx - 0.5, py = qy - 0.5;
    // Floor, not a plain cast, because positions near the left or bottom border are negative: qx =
    // 0.125 gives px = -0.375, so x0 = -1 and fx = 0.625. A cast would give x0 = 0 and a negative
    // weight. The clamp below then repeats the border texel.
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    const double fx = px - x0, fy = py - y0;
    auto at = [&](int x, int y, int k) {
      x = std::clamp(x, 0, static_cast<int>(width) - 1);
      y = std::clamp(y, 0, static_cast<int>(height) - 1);
      return pixels[3 * (static_cast<std::size_t>(y) * width + x) + k];
    };
    // The channels are interpolated separately and the median is taken last, since the median of
    // blended channels is not the blend of medians, and corners depend on the difference.
    float c[3];
    for (int k = 0; k < 3; ++k)
      c[k] = static_cast<float>((1 - fy) * ((1 - fx) * at(x0, y0, k) + fx * at(x0 + 1, y0, k)) +
                                fy * ((1 - fx) * at(x0, y0 + 1, k) + fx * at(x0 + 1, y0 + 1, k)));
    return kd_msdf::median(c[0], c[1], c[2]);
  }
};

// Sizes and generates like the glyph cache: long side `size`, four texels of
// border, range from one texel outside to a fifth inside.
GlyphField generate_glyph(const kd_msdf::Shape& shape, std::uint32_t size) {
  const kd_msdf::Bounds b = shape.bounds();
  const double w = b.r - b.l, h = b.t - b.b;
  GlyphField f;
  if (w > h) {
    f.width = size;
    // The tiny reduction keeps rounding from adding a texel to the short side. A 2 by 1 shape at
    // size 48 gets a scale just under 20, so the height is 20 + 8 = 28; a product just above 20
    // would give 29.
    f.scale = ((size - 8) - std::ldexp(1.0, -22)) / w;
    f.height = std::min(f.width, static_cast<std::uint32_t>(std::ceil(h * f.scale)) + 8);
  } else {
    f.height = size;
    f.scale = ((size - 8) - std::ldexp(1.0, -22)) / h;
    f.width = std::min(f.height, static_cast<std::uint32_t>(std::ceil(w * f.scale)) + 8);
  }
  // The extra 2^-23 is half of the 2^-22 taken from the long side, so along it border, outline and
  // border add up to exactly `size` texels.
  const double border = (4 + std::ldexp(1.0, -23)) / f.scale;
  f.tx = border - b.l;
  f.ty = border - b.b;
  f.pixels.assign(3 * static_cast<std::size_t>(f.width) * f.height, 0.f);
  // The range is given in shape units, negative outside. A distance of d texels is stored as (d +
  // 1) / 1.2, so the outline itself is at about 0.833, not at 0.5.
  msdf_generate(shape, f.pixels.data(), f.width, f.height, f.scale, f.scale, f.tx, f.ty,
                -1 / f.scale, 0.2 / f.scale);
  return f;
}

// MuPDF's anti-aliased coverage of the outline over the field's area, `k`
// pixels per texel; row 0 at the top.
std::vector<float> mupdf_coverage(fz_context* ctx, const fz_path* path, const GlyphField& f, int k) {
  const int w = static_cast<int>(f.width) * k, h = static_cast<int>(f.height) * k;
  const float s = static_cast<float>(f.scale * k);
  // The negative y scale turns the glyph upright in MuPDF's downward rows, and the last term puts
  // the field's bottom edge at row h.
  const fz_matrix ctm{s, 0, 0, -s, static_cast<float>(f.tx) * s, h - static_cast<float>(f.ty) * s};
  // Without a colour space the pixmap has only its alpha channel, one byte a pixel, which is why
  // the samples can be read below as plain coverage.
  fz_pixmap* pix = fz_new_pixmap(ctx, nullptr, w, h, nullptr, 1);
  // A new pixmap's samples are not initialised, and the fill blends onto what is there.
  fz_clear_pixmap(ctx, pix);
  fz_device* dev = fz_new_draw_device(ctx, fz_identity, pix);
  float black = 0;
  // The 0 selects the nonzero winding rule.
  fz_fill_path(ctx, dev, path, 0, ctm, fz_device_gray(ctx), &black, 1.0f, fz_default_color_params);
  fz_close_device(ctx, dev);
  fz_drop_device(ctx, dev);
  std::vector<float> out(static_cast<std::size_t>(w) * h);
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples[i] / 255.0f;
  fz_drop_pixmap(ctx, pix);
  return out;
}

}  // namespace

TEST(MsdfGlyph, FieldCoverageMatchesMuPdfRaster) {
  fz_context* ctx = kd_mupdf::thread_context();
  fz_font* font = fz_new_base14_font(ctx, "Helvetica");
  ASSERT_NE(font, nullptr);
  for (int ch : {'A', 'o', 'g', 'W', '%', '&', 'i'}) {
    const int gid = fz_encode_character(ctx, font, ch);
    kd_mupdf::ErrorSlot error;
    fz_path* outline = try_outline_glyph(ctx, font, gid, &fz_identity, error.out());
    ASSERT_FALSE(error.failed()) << char(ch);
    ASSERT_NE(outline, nullptr) << char(ch);
    kd_msdf::Shape shape = walk(ctx, outline);
    prepare(shape);
    ASSERT_FALSE(shape.contours.empty()) << char(ch);
    EXPECT_TRUE(shape.validate()) << char(ch);

    const GlyphField f = generate_glyph(shape, 48);
    EXPECT_EQ(std::max(f.width, f.height), 48u) << char(ch);
    constexpr int k = 4;
    // Drawn from MuPDF's outline and not from the prepared shape, so a mistake in the walk or the
    // preparation shows up as a difference.
    const std::vector<float> reference = mupdf_coverage(ctx, outline, f, k);
    const int w = static_cast<int>(f.width) * k, h = static_cast<int>(f.height) * k;
    int differ = 0, inside = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixel centres become texel positions, with y flipped because the raster starts at the
        // top: with h = 192 and k = 4, row 0 samples at 191.5 / 4 = 47.875. The threshold is the
        // stored value of the outline.
        const bool ours = f.median_at((x + 0.5) / k, (h - y - 0.5) / k) >= 1 / 1.2f;
        const bool theirs = reference[static_cast<std::size_t>(y) * w + x] >= 0.5f;
        inside += theirs;
        differ += ours != theirs;
      }
    // At least a twentieth must be ink, or two blank images would agree.
    EXPECT_GT(inside, w * h / 20) << char(ch);
    EXPECT_LT(differ, w * h / 200) << char(ch) << ": " << differ << " of " << w * h;
    msdf_shape_destroy(shape);
    fz_drop_path(ctx, outline);
  }
  fz_drop_font(ctx, font);
}

TEST(MsdfGlyph, EncodesTheOutlineOneTexelOutsideAndAFifthInside) {
  // A rectangle from a MuPDF path; column 2's texel centre sits on, one texel
  // outside of, or a fifth of a texel inside the left side.
  fz_context* ctx = kd_mupdf::thread_context();
  Path p(ctx);
  p.rect(0, 0, 1, 1);
  kd_msdf::Shape shape = walk(ctx, p.p);
  prepare(shape);
  const double s = 16;
  struct Probe {
    double centre_x;
    float expected;
  };
  for (const Probe& probe : {Probe{0, 1 / 1.2f}, Probe{-1 / s, 0.f}, Probe{0.2 / s, 1.f}}) {
    const std::uint32_t w = 24, h = 24;
    std::vector<float> px(3 * w * h, 0.f);
    // The x offset puts centre_x at texel position 2.5, the centre of column 2. For -1/16 that
    // centre is one texel left of the side at x = 0, where the range bottoms out at 0.
    msdf_generate(shape, px.data(), w, h, s, s, 2.5 / s - probe.centre_x, 4 / s, -1 / s, 0.2 / s);
    // Row 11 has its centre at 11.5 / 16 - 4 / 16, about 0.47 up the unit side, so the left side
    // is the nearest edge and the corners have no say.
    const float* c = &px[3 * (11 * w + 2)];
    EXPECT_NEAR(kd_msdf::median(c[0], c[1], c[2]), probe.expected, 1e-5) << probe.centre_x;
  }
}
