// The glyph cache: image sizes, the fallback box, real glyphs from MuPDF's
// built-in fonts, Type 3 glyphs, empty glyphs, concurrent misses and the build queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cmath>
#include <thread>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/common/glyph_cache.hpp"

using namespace kd_core::plugins::document;

namespace {

struct FontHolder {
  fz_font* font = nullptr;
  FontHolder() {
    fz_context* ctx = kd_mupdf::thread_context();
    int size = 0;
    const unsigned char* data = fz_lookup_base14_font(ctx, "Helvetica", &size);
    if (data) font = fz_new_font_from_memory(ctx, "Helvetica", data, size, 0, 0);
  }
  ~FontHolder() {
    if (font) fz_drop_font(kd_mupdf::thread_context(), font);
  }
  uint32_t glyph(int c) const { return uint32_t(fz_encode_character(kd_mupdf::thread_context(), font, c)); }
};

/// The Type 3 fonts of the testing library ("T1".."T4"), loaded by MuPDF from
/// a page's resources as its interpreter loads them.
struct Type3Fonts {
  fz_document* doc = nullptr;
  pdf_page* page = nullptr;
  std::vector<pdf_font_desc*> fonts;
  Type3Fonts() {
    kd_testing::PdfWriter w;
    kd_testing::add_type3_fonts(w);
    w.add_page({200, 200, kd_testing::content::font_text("T1", 10, 10, 12, "a"), {}});
    doc = kd_test::open_pdf(w.build());
    if (!doc) return;
    fz_context* ctx = kd_mupdf::thread_context();
    pdf_document* pdf = pdf_specifics(ctx, doc);
    page = pdf_load_page(ctx, pdf, 0);
    pdf_obj* resources = pdf_page_resources(ctx, page);
    for (const char* name : {"Font/T1", "Font/T2", "Font/T3", "Font/T4"})
      fonts.push_back(pdf_load_font(ctx, pdf, resources, pdf_dict_getp(ctx, resources, name)));
  }
  ~Type3Fonts() {
    fz_context* ctx = kd_mupdf::thread_context();
    for (pdf_font_desc* f : fonts) pdf_drop_font(ctx, f);
    fz_drop_page(ctx, &page->super);
    fz_drop_document(ctx, doc);
  }
  fz_font* font(size_t i) const { return fonts.at(i)->font; }
};

/// Walks a path into its bounding box and its list of points.
struct PathPoints {
  std::vector<fz_point> points;
  int closes = 0;
};
PathPoints points_of(const fz_path* path) {
  PathPoints out;
  fz_path_walker walker{};
  walker.moveto = [](fz_context*, void* a, float x, float y) { static_cast<PathPoints*>(a)->points.push_back({x, y}); };
  walker.lineto = [](fz_context*, void* a, float x, float y) { static_cast<PathPoints*>(a)->points.push_back({x, y}); };
  walker.closepath = [](fz_context*, void* a) { static_cast<PathPoints*>(a)->closes += 1; };
  kd_mupdf::ErrorSlot slot;
  try_walk_path(kd_mupdf::thread_context(), path, &walker, &out, slot.out());
  EXPECT_FALSE(slot.take());
  return out;
}

}  // namespace

TEST(GlyphCache, ImageSizesFollowTheOutlinesProportions) {
  struct Case {
    double w, h;
    uint32_t width, height;
  } cases[] = {
      {1.0, 1.0, 32, 32},    // just under 24 texels a unit
      {0.5, 0.7, 26, 32},    // tall: the height is the long side
      {1.0, 0.05, 128, 14},  // thin: 12 × 20 clamps to four times the desired size
      {0.05, 1.0, 14, 128},
  };
  for (const Case& c : cases) {
    GlyphImageSize s = glyph_image_size(c.w, c.h, 32);
    EXPECT_EQ(s.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.height) << c.w << "x" << c.h;
    // The long side of the bounds, borders included, spans the long side of the image.
    const double long_side = std::max(c.w, c.h) + 2 * s.border;
    EXPECT_NEAR(long_side * s.scale, double(std::max(s.width, s.height)), 1e-4);
  }
  GlyphImageSize unit = glyph_image_size(1, 1, 32);
  EXPECT_LT(unit.scale, 24.0);
  EXPECT_GT(unit.scale, 23.999);
  EXPECT_NEAR(unit.border, 1.0 / 6.0, 1e-4);
}

namespace {

/// A circle of four cubics around (0.5, 0.5), counter-clockwise, or clockwise.
kd_msdf::Contour circle(double r, bool clockwise) {
  const double k = 0.5522847498 * r, c = 0.5;
  using V = kd_msdf::Vector2;
  const V p[] = {{c + r, c}, {c, c + r}, {c - r, c}, {c, c - r}};
  const V t[] = {{0, k}, {-k, 0}, {0, -k}, {k, 0}};  // tangents at p[i], counter-clockwise
  kd_msdf::Contour out;
  for (int i = 0; i < 4; ++i) {
    const V a = p[i], b = p[(i + 1) % 4], ta = t[i], tb = t[(i + 1) % 4];
    out.edges.push_back(kd_msdf::EdgeSegment::cubic(a, {a.x + ta.x, a.y + ta.y}, {b.x - tb.x, b.y - tb.y}, b));
  }
  if (clockwise) {
    std::reverse(out.edges.begin(), out.edges.end());
    for (auto& e : out.edges) std::swap(e.p[0], e.p[3]), std::swap(e.p[1], e.p[2]);
  }
  return out;
}

/// A ring of outer radius 0.5 and the given width, in a glyph 1 unit square.
kd_msdf::Shape ring(double width) {
  kd_msdf::Shape s;
  s.contours = {circle(0.5, false), circle(0.5 - width, true)};
  return s;
}

}  // namespace

// A glyph with a part thinner than 1.5 texels of the usual field gets a field up
// to twice as fine (k = 255 / alpha), covering the same box in k times the
// texels; one without keeps the usual field, as does one already at the size
// limit. At 32 texels a side the unit square has just under 24 texels a unit.
TEST(GlyphCache, GlyphsWithThinPartsGetFinerFields) {
  struct Case {
    const char* name;
    kd_msdf::Shape shape;
    double w, h;
    uint8_t alpha;
  } cases[] = {
      {"a ring 0.2 wide: 4.8 texels", ring(0.2), 1, 1, 255},
      {"a ring 0.05 wide: 1.2 texels, 1.25 times as fine", ring(0.05), 1, 1, 204},
      {"a ring 0.02 wide: half a texel, twice as fine at most", ring(0.02), 1, 1, 128},
      // The size rule already gives this box four times the desired size.
      {"a ring 0.02 wide in a box 20 times as wide as tall", ring(0.02), 1, 0.05, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GlyphImageSize usual = glyph_image_size(c.w, c.h, 32);
    const GlyphImageSize s = shape_image_size(c.shape, c.w, c.h, 32);
    EXPECT_NEAR(s.alpha, c.alpha, 1);  // the ring's width as measured on its chords
    const double k = 255.0 / s.alpha;
    EXPECT_NEAR(s.scale, usual.scale * k, 1e-9);
    EXPECT_EQ(s.border, usual.border);
    EXPECT_EQ(s.width, uint32_t(std::ceil(usual.width * k - 1e-9)));
    EXPECT_EQ(s.height, uint32_t(std::ceil(usual.height * k - 1e-9)));
    EXPECT_LE(std::max(s.width, s.height), 128u);
  }
  // Where the cap does not bind, the thin part spans the texels it should.
  const GlyphImageSize s = shape_image_size(ring(0.05), 1, 1, 32);
  EXPECT_GE(0.05 * s.scale, kThinPartTexels);
  EXPECT_LT(0.05 * s.scale, kThinPartTexels * 1.01);
}

// A part under a third of a texel even in a field twice as fine gets a hair field: as
// fine as the part needs, within 1024 texels a side, its distance range a
// quarter of the usual (or 8 of its own texels, whichever is wider), so that a
// step of the 8-bit distance stays well under the part's width.
TEST(GlyphCache, HairPartsGetAFieldAsFineAsTheyNeed) {
  struct Case {
    const char* name;
    double width;  // of the ring, in a glyph 1 unit square
    bool capped;   // by the long side
  } cases[] = {
      {"0.006 wide: 0.29 texel at twice as fine", 0.006, false},
      {"0.002 wide: 0.1 texel at twice as fine", 0.002, false},
      {"0.0005 wide: more texels than a hair field has", 0.0005, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GlyphImageSize usual = glyph_image_size(1, 1, 32);
    const GlyphImageSize s = shape_image_size(ring(c.width), 1, 1, 32);
    const double k = s.scale / usual.scale;
    EXPECT_GT(k, kMaxFieldFineness);
    EXPECT_LE(std::max(s.width, s.height), kMaxHairFieldTexels);
    EXPECT_EQ(s.width, std::min(kMaxHairFieldTexels, uint32_t(std::ceil(usual.width * k - 1e-9))));
    EXPECT_EQ(s.border, usual.border);
    if (c.capped) {
      EXPECT_GT(s.width, kMaxHairFieldTexels - k);
    } else {
      EXPECT_GE(c.width * s.scale, kThinPartTexels * 0.99);  // as measured on the ring's chords
      EXPECT_LT(c.width * s.scale, kThinPartTexels * 1.1);
    }
    // The range, 8 × 255 / alpha texels of this field, in usual texels.
    const double range = 8.0 * 255.0 / s.alpha / k;
    EXPECT_GE(range, 8.0 / kHairRangeNarrowing - 1e-9);
    EXPECT_LE(range, std::max(8.0 / kHairRangeNarrowing * 1.2, 8.0 / k));
  }
}

// ZapfDingbats' scissors: finger rings about 0.03 em wide, under a texel of the
// usual field. Its image covers the box of the usual one in more texels, and
// every texel's alpha tells the shaders how many more.
TEST(GlyphCache, AnOrnamentsThinRingsGetAFinerField) {
  fz_context* ctx = kd_mupdf::thread_context();
  int size = 0;
  const unsigned char* data = fz_lookup_base14_font(ctx, "ZapfDingbats", &size);
  ASSERT_NE(data, nullptr);
  fz_font* font = fz_new_font_from_memory(ctx, "ZapfDingbats", data, size, 0, 0);
  ASSERT_NE(font, nullptr);
  {
    GlyphCache cache(32);
    const uint32_t scissors = uint32_t(fz_encode_character_by_glyph_name(ctx, font, "a2"));
    ASSERT_GT(scissors, 0u);
    cache.get_or_create(font, scissors, GlyphMetrics{});
    auto e = cache.get(font, scissors);
    ASSERT_TRUE(e && (*e)->image && (*e)->outline);
    const GlyphImage& img = *(*e)->image;
    const fz_rect ob = fz_bound_path(ctx, (*e)->outline.get(), nullptr, fz_identity);
    const GlyphImageSize usual = glyph_image_size(ob.x1 - ob.x0, ob.y1 - ob.y0, 32);
    // Between 1.5 and 2 times as fine.
    const uint8_t alpha = (*img.pixels)[3];
    EXPECT_GE(alpha, 128);
    EXPECT_LE(alpha, 170);
    EXPECT_EQ(std::max(img.width, img.height), uint32_t(std::ceil(std::max(usual.width, usual.height) * 255.0 / alpha - 1e-9)));
    for (size_t i = 3; i < img.pixels->size(); i += 4) ASSERT_EQ((*img.pixels)[i], alpha) << i;
    // The usual field's box, the outline and its border, rounded up to whole
    // texels of the finer field.
    const double texel = (img.bounds[2] - img.bounds[0]) / img.width;
    EXPECT_NEAR(ob.x0 - img.bounds[0], usual.border, 1e-4);
    EXPECT_NEAR(ob.y0 - img.bounds[1], usual.border, 1e-4);
    EXPECT_GE(img.bounds[2] - img.bounds[0], usual.width / usual.scale - 1e-4);
    EXPECT_LT(img.bounds[2] - img.bounds[0], usual.width / usual.scale + texel);
  }
  fz_drop_font(ctx, font);
}

TEST(GlyphCache, FallbackBoxIsAHollowFrameFromTheMetrics) {
  GlyphMetrics m;
  m.ascender = 0.8f;
  m.descender = -0.2f;
  PathRef box = glyph_fallback_box(m);
  ASSERT_TRUE(box);
  PathPoints p = points_of(box.get());
  ASSERT_EQ(p.points.size(), 8u);
  EXPECT_EQ(p.closes, 2);
  const fz_point expected[] = {{0.25f, -0.1f}, {0.75f, -0.1f}, {0.75f, 0.7f}, {0.25f, 0.7f},
                               {0.35f, 0.0f},  {0.35f, 0.6f},  {0.65f, 0.6f}, {0.65f, 0.0f}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(p.points[i].x, expected[i].x, 1e-6) << i;
    EXPECT_NEAR(p.points[i].y, expected[i].y, 1e-6) << i;
  }
  // A known advance sets the width; a NaN height falls back to half of it.
  m.horizontal_advance = -2.0f;
  m.ascender = NAN;
  PathPoints q = points_of(glyph_fallback_box(m).get());
  ASSERT_EQ(q.points.size(), 8u);
  EXPECT_NEAR(q.points[1].x - q.points[0].x, 1.0f, 1e-6);
  EXPECT_NEAR(q.points[2].y - q.points[1].y, 0.8f, 1e-6);
}

TEST(GlyphCache, RealGlyphsGetAnOutlineAndAFieldThatIsInsideWhereTheGlyphIs) {
  FontHolder f;
  ASSERT_NE(f.font, nullptr);
  GlyphCache cache(32);
  GlyphMetrics m;
  const uint32_t l = f.glyph('l'), o = f.glyph('o'), space = f.glyph(' ');
  cache.get_or_create(f.font, l, m);
  cache.get_or_create(f.font, o, m);
  cache.get_or_create(f.font, space, m);
  cache.get_or_create(f.font, l, m);  // a hit adds nothing
  EXPECT_EQ(cache.size(), 3u);

  auto ell = cache.get(f.font, l);
  ASSERT_TRUE(ell);
  ASSERT_TRUE((*ell)->outline);
  ASSERT_TRUE((*ell)->image);
  const GlyphImage& img = *(*ell)->image;
  // Long side between the desired size and four times it; an 'l' is tall and thin.
  EXPECT_GE(img.height, 32u);
  EXPECT_LE(img.height, 128u);
  EXPECT_LT(img.width, img.height);
  ASSERT_EQ(img.pixels->size(), size_t(img.width) * img.height * 4);
  // The image box holds the outline with a border of four texels.
  fz_rect ob = fz_bound_path(kd_mupdf::thread_context(), (*ell)->outline.get(), nullptr, fz_identity);
  const float texel = (img.bounds[3] - img.bounds[1]) / float(img.height);
  EXPECT_NEAR(ob.x0 - img.bounds[0], 4 * texel, 0.6 * texel);
  EXPECT_NEAR(img.bounds[3] - ob.y1, 4 * texel, 0.6 * texel);
  // The bounds span the whole image at one scale on both axes, or the quad
  // would stretch the glyph along its short side (rounded up to whole texels).
  EXPECT_NEAR((img.bounds[2] - img.bounds[0]) / float(img.width), texel, 1e-4 * texel);
  EXPECT_GE(img.bounds[2] - ob.x1, 4 * texel - 1e-4f);
  // Centre of the stem: deep inside, every channel high; a corner texel: far outside.
  auto median = [&](uint32_t x, uint32_t y) {
    const uint8_t* t = &(*img.pixels)[(size_t(y) * img.width + x) * 4];
    EXPECT_EQ(t[3], 255);
    return std::max(std::min(t[0], t[1]), std::min(std::max(t[0], t[1]), t[2]));
  };
  EXPECT_GT(median(img.width / 2, img.height / 2), 128);  // the outline lies at one half
  // The corner texel's centre lies 3.5 texels outside the outline's box on both
  // axes, 0.5 − 3.5 / 8 of the range.
  EXPECT_LE(median(0, 0), 16);
  ell.reset();

  auto ring = cache.get(f.font, o);
  ASSERT_TRUE(ring && (*ring)->image);
  // The middle of an 'o' is its hole: outside, whatever single channels say.
  const GlyphImage& oi = *(*ring)->image;
  const uint8_t* mid = &(*oi.pixels)[(size_t(oi.height / 2) * oi.width + oi.width / 2) * 4];
  EXPECT_LT(std::max(std::min(mid[0], mid[1]), std::min(std::max(mid[0], mid[1]), mid[2])), 100);
  ring.reset();

  // A space has an outline without contours: stored without an image.
  auto blank = cache.get(f.font, space);
  ASSERT_TRUE(blank);
  EXPECT_FALSE((*blank)->image);
}

TEST(GlyphCache, SimultaneousMissesLeaveOneEntry) {
  FontHolder f;
  ASSERT_NE(f.font, nullptr);
  GlyphCache cache(32);
  const uint32_t g = f.glyph('g');
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { cache.get_or_create(f.font, g, GlyphMetrics{}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.size(), 1u);
  auto e = cache.get(f.font, g);
  ASSERT_TRUE(e && (*e)->image);
  EXPECT_FALSE(cache.get(f.font, g + 1));
}

TEST(GlyphCache, Type3GlyphsAreOutlinedWhenOneFillDrawsThem) {
  Type3Fonts t3;
  ASSERT_EQ(t3.fonts.size(), 4u);
  FontHolder helvetica;
  ASSERT_NE(helvetica.font, nullptr);
  fz_context* ctx = kd_mupdf::thread_context();
  GlyphCache cache(32);
  GlyphMetrics m;
  m.ascender = 0.8f;
  m.descender = -0.2f;
  // A Type 3 font's glyph ids are its codes.
  struct Case {
    const char* name;
    size_t font;
    uint32_t code;
    bool outline, image;
  } cases[] = {
      {"one uncoloured fill (d1): an outline and its field", 0, 'a', true, true},
      {"a procedure that paints nothing: no outline, no box", 0, ' ', false, false},
      {"strokes: drawn by its procedure", 1, 'a', false, false},
      {"colours of its own (d0): its fill kept for clips, drawn by its procedure", 2, 'a', true, false},
      {"an image mask: drawn by its procedure", 3, 'a', false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.get_or_create(t3.font(c.font), c.code, m);
    auto e = cache.get(t3.font(c.font), c.code);
    ASSERT_TRUE(e);
    EXPECT_EQ(bool((*e)->outline), c.outline);
    EXPECT_EQ(bool((*e)->image), c.image);
    if (c.font != 0 || !(*e)->outline) continue;
    // In the space the span's matrix maps: the built-in font's own outline, in ems.
    const PathRef own = PathRef::adopt(fz_outline_glyph(ctx, helvetica.font, int(helvetica.glyph('a')), fz_identity));
    const fz_rect got = fz_bound_path(ctx, (*e)->outline.get(), nullptr, fz_identity);
    const fz_rect want = fz_bound_path(ctx, own.get(), nullptr, fz_identity);
    EXPECT_NEAR(got.x0, want.x0, 1e-3f);
    EXPECT_NEAR(got.y0, want.y0, 1e-3f);
    EXPECT_NEAR(got.x1, want.x1, 1e-3f);
    EXPECT_NEAR(got.y1, want.y1, 1e-3f);
  }
  // A code the font has no procedure for truly has no shape: the box.
  cache.get_or_create(t3.font(0), 200, m);
  auto none = cache.get(t3.font(0), 200);
  ASSERT_TRUE(none && (*none)->outline);
  EXPECT_TRUE((*none)->image);
  PathPoints box = points_of((*none)->outline.get());
  EXPECT_EQ(box.points.size(), 8u);
  EXPECT_EQ(box.closes, 2);
}

TEST(GlyphCache, EveryThreadThatMissesFindsTheEntryWhenItsCallReturns) {
  FontHolder f;
  ASSERT_NE(f.font, nullptr);
  for (int c : {'a', 'W', '&', '@'}) {
    GlyphCache cache(32);
    const uint32_t g = f.glyph(c);
    std::atomic<int> ready{0};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        cache.get_or_create(f.font, g, GlyphMetrics{});
        // One thread builds; the others wait for it rather than return early.
        if (auto e = cache.get(f.font, g); e && (*e)->image) found.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 8) << "glyph for '" << char(c) << "'";
    EXPECT_EQ(cache.size(), 1u);
  }
}

TEST(GlyphCache, QueuedGlyphsAreBuiltMostUrgentFirstAndOnlyOnce) {
  FontHolder f;
  ASSERT_NE(f.font, nullptr);
  GlyphCache cache(32);
  const uint32_t a = f.glyph('a'), dot = f.glyph('.'), at = f.glyph('@'), d = f.glyph('d'), e = f.glyph('e');
  EXPECT_TRUE(cache.queue(f.font, a, -1030));
  EXPECT_TRUE(cache.queue(f.font, dot, -1024));
  EXPECT_TRUE(cache.queue(f.font, at, -1024));
  EXPECT_TRUE(cache.queue(f.font, d, -1030));
  EXPECT_TRUE(cache.queue(f.font, d, -1020));  // an earlier page needs it too
  EXPECT_TRUE(cache.queue(f.font, e, -1025));
  EXPECT_TRUE(cache.queue(f.font, a, -1040));  // a later one keeps the priority it had
  EXPECT_EQ(cache.queued_priority(), std::optional<int64_t>(-1020));

  // Asked for outside the queue, e's entry is built at once; its texels wait
  // in the queue at its priority, and it is not queued again.
  cache.get_or_create(f.font, e, GlyphMetrics{});
  EXPECT_FALSE(cache.queue(f.font, e, -1000));

  // 0: no entry, 1: an entry whose image waits for its texels, 2: all in.
  auto state = [&](uint32_t g) {
    auto entry = cache.get(f.font, g);
    if (!entry) return 0;
    return (*entry)->image && !(*entry)->image->pixels ? 1 : 2;
  };
  struct Step {
    int64_t min_priority;
    bool entries_only;
    bool builds;
    std::array<int, 5> states;  // a, dot, at, d, e
  };
  const Step steps[] = {
      {-1024, true, true, {0, 0, 0, 1, 1}},       // the raised one first, its texels left for later
      {-1024, true, true, {0, 1, 0, 1, 1}},       // then equal priorities in the order queued
      {-1024, true, true, {0, 1, 1, 1, 1}},
      {-1024, true, false, {0, 1, 1, 1, 1}},      // a is less urgent than asked for
      {-1024, false, true, {0, 1, 1, 2, 1}},      // texels by priority,
      {-1024, false, true, {0, 1, 2, 2, 1}},      // the costlier of equal ones first
      {-1024, false, true, {0, 2, 2, 2, 1}},
      {-1024, false, false, {0, 2, 2, 2, 1}},
      {INT64_MIN, false, true, {0, 2, 2, 2, 2}},  // e's texels before a's less urgent entry
      {INT64_MIN, false, true, {1, 2, 2, 2, 2}},
      {INT64_MIN, false, true, {2, 2, 2, 2, 2}},
      {INT64_MIN, false, false, {2, 2, 2, 2, 2}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(cache.build_queued(steps[i].min_priority, steps[i].entries_only), steps[i].builds) << "step " << i;
    const std::array<int, 5> now{state(a), state(dot), state(at), state(d), state(e)};
    EXPECT_EQ(now, steps[i].states) << "step " << i;
  }
  EXPECT_FALSE(cache.queued_priority());
}

TEST(GlyphCache, TexelsFinishedLaterAreThoseOfAGlyphBuiltWhole) {
  FontHolder f;
  ASSERT_NE(f.font, nullptr);
  GlyphCache queued(32), whole(32);
  for (int c : {'g', 'M', '%'}) {
    const uint32_t g = f.glyph(c);
    ASSERT_TRUE(queued.queue(f.font, g, 0));
    ASSERT_TRUE(queued.build_queued(0, true));
    {
      auto entry = queued.get(f.font, g);
      ASSERT_TRUE(entry && (*entry)->image) << char(c);
      EXPECT_FALSE((*entry)->image->pixels) << char(c);
    }
    // Queued, so filled here; asked again, there is nothing left to do.
    queued.finish_field(reinterpret_cast<uint64_t>(f.font), g);
    queued.finish_field(reinterpret_cast<uint64_t>(f.font), g);
    EXPECT_FALSE(queued.queued_priority()) << char(c);
    whole.get_or_create(f.font, g, GlyphMetrics{});
    auto later = queued.get(f.font, g);
    auto built = whole.get(f.font, g);
    ASSERT_TRUE(later && built && (*later)->image && (*built)->image && (*later)->image->pixels) << char(c);
    EXPECT_EQ((*later)->image->bounds, (*built)->image->bounds) << char(c);
    EXPECT_TRUE(*(*later)->image->pixels == *(*built)->image->pixels) << char(c);
  }
}

// Advances come from one table per load: every thread reads what MuPDF says for
// that glyph and writing mode, and the font stays alive while it is a key.
TEST(GlyphCache, SharedAdvancesEqualMuPdfsFromEveryThread) {
  FontHolder f;
  ASSERT_NE(f.font, nullptr);
  fz_context* ctx = kd_mupdf::thread_context();
  struct Case {
    int gid;
    uint8_t wmode;
  };
  std::vector<Case> cases;
  for (int c : {'a', 'i', 'm', 'W', ' ', '.'}) {
    cases.push_back({int(f.glyph(c)), 0});
    cases.push_back({int(f.glyph(c)), 1});
  }
  cases.push_back({f.font->glyph_count + 5, 0});  // past the table: measured every time
  std::vector<float> expected;
  for (const Case& c : cases) expected.push_back(fz_advance_glyph(ctx, f.font, c.gid, c.wmode));
  ASSERT_NE(expected[0], expected[2]);  // 'a' and 'i' differ, so a mixed-up slot shows

  GlyphAdvances advances;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < cases.size(); ++k) {
          const size_t i = (k + size_t(t)) % cases.size();
          std::optional<float> a = advances.get(f.font, cases[i].gid, cases[i].wmode);
          if (!a || *a != expected[i]) wrong.fetch_add(1);
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const int refs = f.font->refs;
  advances.clear();
  EXPECT_EQ(f.font->refs, refs - 1);  // the table kept the font once
}
