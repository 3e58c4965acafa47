// Whole pages through the device and the batch walk, drawn on the CPU and
// compared with MuPDF's own raster of the same page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "kd/app/global_task_pools.hpp"
#include "kd_mupdf/context.hpp"
#include "kd_testing/mesh_raster.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/pdf_documents.hpp"
#include "plugins/document/document.hpp"
#include "plugins/document/assets/image_mask.hpp"
#include "plugins/document/loading/loader.hpp"

using namespace kd_core::plugins::document;
namespace pc = kd_testing::content;
using namespace std::chrono_literals;

namespace {

// The last load's shared state: its glyph cache holds the images the glyph
// meshes are textured with.
SharedTessellation last_shared;

class TessellationRaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kd::app::init_task_pools(kd::app::TaskPoolSizes{4, 2}); }
  static void TearDownTestSuite() {
    last_shared.reset();
    kd::app::shutdown_task_pools();
  }
};

constexpr float kSize = 200;


/// Loads the one-page document and returns the page's collected results.
PageResults tessellate_page(const std::string& pdf, TessellationSettings settings = {}) {
  kd_test::LoadedPage page = kd_test::load_one_page(pdf, settings);
  last_shared = page.shared;
  return std::move(page.results);
}

/// Draws opaque meshes in depth order (the GPU's depth test) and display-list
/// items in key order, on white, with y flipped back to MuPDF's raster.
kd_testing::RgbaImage draw(const PageResults& r, int width = int(kSize), int height = int(kSize)) {
  kd_testing::RgbaImage img{width, height};
  std::fill(img.rgba.begin(), img.rgba.end(), 255);
  auto mesh_of = [](const OpaqueMeshRecord& m, float alpha) {
    kd_tess::ColorMesh f;
    f.vertices = m.vertices;
    for (auto& v : f.vertices) v.y = -v.y;
    f.indices = m.indices;
    f.alpha = alpha;
    return f;
  };
  // Equal depths keep list order: the page background comes first.
  struct Opaque {
    const OpaqueMeshRecord* mesh;
    bool lines;
    const ImageGeometry* image = nullptr;
    uint32_t z() const { return image ? image->depth : mesh->z; }
  };
  std::vector<Opaque> opaque;
  for (const auto& m : r.opaque_solids) opaque.push_back({&m, false});
  for (const auto& m : r.opaque_lines) opaque.push_back({&m, true});
  for (const auto& g : r.images) opaque.push_back({nullptr, false, &g});
  std::stable_sort(opaque.begin(), opaque.end(), [](auto a, auto b) { return a.z() < b.z(); });
  // An image piece from its tile's level-0 picture and mask in the load's cache.
  auto image = [&](const ImageGeometry& g, float alpha) {
    ASSERT_TRUE(last_shared);
    std::optional<ImageTile> tile = last_shared->image_cache.tile(g.image, g.tile);
    ASSERT_TRUE(tile);
    const ImageBuffer& p = tile->picture;
    std::vector<kd_tess::ImageVertex> flipped = g.vertices;
    for (auto& v : flipped) v.y = -v.y;
    kd_testing::MaskSampler mask;
    if (tile->mask.bits_per_pixel) {
      mask = [t = *tile](double u, double v) {
        const MaskBuffer& m = t.mask;
        // Picture pixel to mask sample, as the tile was cut.
        const double X = t.x + u * t.picture.width, Y = t.y + v * t.picture.height;
        const int64_t mx = int64_t(std::floor(X * m.full_width / t.image_width)) - m.x;
        const int64_t my = int64_t(std::floor(Y * m.full_height / t.image_height)) - m.y;
        const uint32_t cx = uint32_t(std::clamp<int64_t>(mx, 0, m.width - 1));
        const uint32_t cy = uint32_t(std::clamp<int64_t>(my, 0, m.height - 1));
        return float(read_mask_sample(m, 0, cx, cy)) / float((1u << m.bits_per_pixel) - 1);
      };
    }
    kd_testing::draw_image_mesh(img, flipped, g.indices, {{p.pixels->data(), size_t(p.width) * p.height * 4},
                                int(p.width), int(p.height)}, alpha, {1, 0, 0}, mask);
  };
  for (const Opaque& o : opaque) {
    if (o.image)
      image(*o.image, 1);
    else if (o.lines)
      kd_testing::draw_lines(img, mesh_of(*o.mesh, 1), {1, 0, 0});
    else
      kd_testing::draw_triangles(img, mesh_of(*o.mesh, 1), {1, 0, 0});
  }
  auto glyph = [&](const GlyphMesh& g, float alpha) {
    ASSERT_TRUE(last_shared);
    auto entry = last_shared->glyph_cache.get(g.font, g.glyph);
    ASSERT_TRUE(entry && (*entry)->image);
    const GlyphImage& image = *(*entry)->image;
    std::vector<kd_tess::ImageVertex> flipped(g.vertices.begin(), g.vertices.end());
    for (auto& v : flipped) v.y = -v.y;
    kd_testing::draw_msdf_glyph(img, flipped, {g.indices.data(), g.indices.size()}, {*image.pixels, int(image.width), int(image.height)}, alpha,
                                {1, 0, 0});
  };
  for (const GlyphMesh& g : r.glyphs) glyph(g, 1);
  std::vector<const RawTransparentItem*> items;
  for (const auto& t : r.transparent) items.push_back(&t);
  std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->order_key < b->order_key; });
  for (const auto* t : items) {
    auto m = mesh_of(t->mesh.mesh, t->mesh.color[3]);
    if (t->tag == RawTransparentItem::Tag::Solid) kd_testing::draw_triangles(img, m, {1, 0, 0});
    if (t->tag == RawTransparentItem::Tag::Line) kd_testing::draw_lines(img, m, {1, 0, 0});
    if (t->tag == RawTransparentItem::Tag::Glyph) glyph(t->glyph.mesh, t->glyph.color[3]);
    if (t->tag == RawTransparentItem::Tag::Image) image(t->image.geometry, t->image.alpha);
  }
  return img;
}

using kd_testing::differing_share;

std::string one_page(const std::string& content, double width = kSize, double height = kSize) {
  kd_testing::PdfWriter w;
  w.add_page({width, height, content, {}});
  return w.build();
}

}  // namespace

TEST_F(TessellationRaster, PagesMatchMuPdfsRaster) {
  // PDF numbers have no exponent: 3e38 written out, finite until scaled by 2.
  const std::string huge = "3" + std::string(38, '0') + ".0";
  struct Case {
    const char* name;
    std::string content;
    double max_share;  // pixels off by more than 96 of 255: only along antialiased edges
  } cases[] = {
      {"rectangles", pc::fill_rect(10, 10, 80, 60, 1, 0, 0) + pc::fill_rect(50, 40, 100, 100, 0, 0.5, 1), 0.005},
      {"circle", pc::curve_fill(100, 100, 70), 0.005},
      {"even-odd star", "0.3 0.3 0.8 rg 100 190 m 40 10 l 190 120 l 10 120 l 160 10 l h f*", 0.005},
      {"nonzero star", "0.3 0.3 0.8 rg 100 190 m 40 10 l 190 120 l 10 120 l 160 10 l h f", 0.005},
      {"nested squares even-odd", "0 0.6 0 rg 20 20 160 160 re 60 60 80 80 re f*", 0.005},
      {"clip", pc::clipped_fill(20, 20, 160, 160) + "q 100 100 m 180 100 180 180 100 180 c h W n 0 0 1 rg 0 0 200 200 re f Q",
       0.005},
      {"strokes", pc::stroke_rect(30, 30, 140, 100, 8) + "q 0.8 0 0 RG 6 w 1 j 1 J 20 180 m 100 140 l 180 180 l S Q",
       0.005},
      {"dashes", pc::dashed_line(10, 100, 190, 110, 6), 0.005},
      {"caps", "0.1 0.1 0.5 RG 16 w 0 J 30 40 m 170 40 l S 1 J 30 100 m 170 100 l S 2 J 30 160 m 170 160 l S", 0.005},
      {"joins", "0.5 0.1 0.1 RG 14 w 0 j 20 20 m 60 180 l 100 20 l S 1 j 110 20 m 140 180 l 170 20 l S "
                "2 j 4 M 20 120 m 100 90 l 20 60 l S", 0.005},
      {"butt dashes", "0 0 0 RG 10 w [20 10] 5 d 20 100 m 180 100 l 180 180 l S", 0.005},
      {"closed stroke", "0 0.4 0 RG 12 w 0 j 40 40 m 160 40 l 100 160 l h S", 0.005},
      {"closed dashes", "0 0 0.7 RG 8 w [30 12] 0 d 30 30 140 140 re S", 0.005},
      {"text", pc::text(20, 90, 48, "Kd"), 0.005},
      {"small text", pc::text(10, 120, 11, "The quick brown fox") + pc::text(10, 60, 7, "jumps over the lazy dog"),
       0.01},
      // The clip cuts through the glyphs: their quads are clipped, not dropped.
      {"clipped text", "q 30 70 60 50 re W n " + pc::text(20, 90, 48, "Kd") + " Q", 0.005},
      {"stroked text", "BT /F1 48 Tf 1 Tr 2 w 0 0 0.6 RG 20 90 Td (Kd) Tj ET", 0.005},
      // Under a clip path that overflows to infinity in device space MuPDF draws
      // nothing, and neither may we; the fill before it stays.
      {"overflowing clip", pc::fill_rect(0, 0, 40, 40, 0, 0, 1) + "q 50 50 100 100 re W n 2 0 0 2 0 0 cm 0 0 m " +
                               huge + " 0 l " + huge + " " + huge + " l h W n 0.5 0 0 0.5 0 0 cm " +
                               pc::fill_rect(0, 0, 200, 200, 1, 0, 0) + " Q", 0.005},
  };
  std::vector<kd_testing::RgbaImage> drawn;
  std::vector<kd_testing::PageRaster> rasters;
  for (const Case& c : cases) {
    std::string pdf = one_page(c.content);
    PageResults r = tessellate_page(pdf);
    kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
    ASSERT_EQ(theirs.width, int(kSize)) << c.name;
    drawn.push_back(draw(r));
    rasters.push_back(theirs);
    double share = differing_share(drawn.back(), theirs, 96);
    EXPECT_LE(share, c.max_share) << c.name;
    // And the page is not simply blank on both sides.
    size_t ink = 0;
    for (size_t i = 0; i < theirs.rgb.size(); ++i) ink += theirs.rgb[i] < 200;
    EXPECT_GT(ink, 100u) << c.name;
  }
  // The comparison can fail: one page's geometry against another's raster.
  for (size_t i = 1; i < drawn.size(); ++i) EXPECT_GT(differing_share(drawn[i - 1], rasters[i], 96), 0.01) << i;
}

TEST_F(TessellationRaster, PathsStretchedFarBeyondThePageLeaveTheRestOfThePage) {
  // A curve under a huge stretched transform: flattened to the finest depth
  // and stroked, its outline far off the page rounds into edges that cross
  // one another hundreds of millions of times. Its page now draws at once,
  // the red square beside it included.
  const std::string stretch = "273076840 -240596580 1 1 ";
  const std::string curve = "-14.17339 110.55237 m -14.17339 115.24913 -10.36603 119.05649 -5.66927 119.05649 c ";
  // The same curve moved so that it runs across the page.
  const std::string across = "-4.17339 -6.94763 m -4.17339 -2.25087 -0.36603 1.55649 4.33073 1.55649 c ";
  const std::string square = pc::fill_rect(20, 20, 60, 60, 1, 0, 0);
  struct Case {
    const char* name;
    std::string content;
    // MuPDF's raster is compared where the path stays off the page: across
    // it, MuPDF's coarser flattening of the curve leaves it out altogether.
    bool compare;
  } cases[] = {
      {"the fuzzed page", "q " + stretch + "0 0 cm " + curve + "S Q " + square, true},
      {"filled", "q " + stretch + "0 0 cm " + curve + "h f Q " + square, true},
      {"wide round stroke", "q 20 w 1 j 1 J " + stretch + "0 0 cm " + curve + "S Q " + square, true},
      {"across the page", "q " + stretch + "100 100 cm " + across + "S Q " + square, false},
      {"wide round stroke across", "q 20 w 1 j 1 J " + stretch + "100 100 cm " + across + "S Q " + square, false},
      {"dashed across", "q 20 w [3 1] 0 d " + stretch + "100 100 cm " + across + "S Q " + square, false},
      {"as a clip", "q " + stretch + "0 0 cm " + curve + "W n 0 0 200 200 re f Q " + square, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = one_page(c.content);
    kd_testing::RgbaImage ours = draw(tessellate_page(pdf));
    if (c.compare) EXPECT_LE(differing_share(ours, kd_testing::render_with_mupdf(pdf, 0, 1.0f), 96), 0.005);
    // The square's middle, MuPDF's y down: (50, 200 - 50).
    const size_t i = (size_t(150) * size_t(kSize) + 50) * 4;
    EXPECT_EQ(ours.rgba[i], 255);
    EXPECT_EQ(ours.rgba[i + 1], 0);
    EXPECT_EQ(ours.rgba[i + 2], 0);
  }
}

// Mitres where a curve meets a line or another curve at an acute angle take
// the curve's exact end tangent (with a control point on the end point, the
// next distinct one). Line width 10, mitre limit 333, the join at (100, 0)
// placed on (100, 120) of a page tall enough for the longest spike. MuPDF joins
// along its finest chord, the first 1/256 of the curve, so its spikes fall a
// little short of the tangent's: 4 to 11 % less ink at these angles (the most
// where a control point lies on the join, and the curve leaves it slowly), and
// 18 % at the 1° join (its spike there is about 458 units long, the tangent's 556).
TEST_F(TessellationRaster, MitresAtCurveEndsMatchMuPdfsRaster) {
  // Half the mitre length of a join whose curve leaves at (dx, 50) from a line.
  auto spike = [](double dx) { return 5 / std::sin(std::atan2(dx, 50.0) / 2); };
  struct Case {
    const char* name;
    std::string path;
    double spike;          // from the join to the mitre's tip, in path units
    double ink_tolerance;  // relative, of the spike's ink against MuPDF's
  } cases[] = {
      {"line into a cubic at 1 degree", "100 -100 m 100 0 l 100.9 -50 150 -50 175 -25 c", spike(0.9), 0.25},
      {"line into a cubic", "100 -100 m 100 0 l 105 -50 150 -50 175 -25 c", spike(5), 0.1},
      {"cubic into a line", "175 -25 m 150 -50 105 -50 100 0 c 100 -100 l", spike(5), 0.1},
      {"line into a cubic whose first control point is its start", "100 -100 m 100 0 l 110 -50 175 -25 v", spike(10),
       0.1},
      {"cubic into a cubic", "40 -80 m 40 -20 95.6 -50 100 0 c 104.4 -50 160 -20 180 -60 c",
       5 / std::sin(std::atan2(4.4, 50.0)), 0.1},
      {"cubic whose last control point is its end into a cubic",
       "40 -80 m 95.6 -50 100 0 y 104.4 -50 160 -20 180 -60 c", 5 / std::sin(std::atan2(4.4, 50.0)), 0.15},
      {"closing line into a cubic", "100 0 m 105 -50 150 -50 175 -25 c 175 -100 l 100 -100 l h", spike(5), 0.1},
      {"cubic closing onto its start", "100 0 m 100 -100 l 175 -100 l 175 -25 l 150 -50 105 -50 100 0 c h",
       spike(5), 0.1},
      {"dashed, the join inside a dash", "[300 20] 0 d 100 -100 m 100 0 l 105 -50 150 -50 175 -25 c", spike(5), 0.1},
  };
  constexpr int kWidth = 200, kHeight = 700, kJoinRow = kHeight - 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = one_page("q 1 0 0 1 0 120 cm 0 0 0 RG 10 w 333 M 0 j " + c.path + " S Q", kWidth, kHeight);
    PageResults r = tessellate_page(pdf);
    // The outline's highest vertex is the spike's tip (the white page is left out).
    double top = kJoinRow;
    for (const auto& m : r.opaque_solids)
      for (const auto& v : m.vertices)
        if (v.r != 255) top = std::min(top, double(-v.y));
    EXPECT_NEAR(kJoinRow - top, c.spike, 0.01 * c.spike);
    // The ink above the join is the spike's alone.
    const kd_testing::RgbaImage ours = draw(r, kWidth, kHeight);
    const kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
    ASSERT_EQ(theirs.height, kHeight);
    double ink_ours = 0, ink_theirs = 0;
    for (int y = 0; y < kJoinRow - 8; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = size_t(y) * kWidth + size_t(x);
        ink_ours += 1 - ours.rgba[4 * i] / 255.0;
        ink_theirs += 1 - theirs.rgb[3 * i] / 255.0;
      }
    EXPECT_GT(ink_theirs, 100);
    EXPECT_NEAR(ink_ours, ink_theirs, c.ink_tolerance * ink_theirs);
    EXPECT_LE(differing_share(ours, theirs, 96), 0.005);
  }
}

TEST_F(TessellationRaster, GlyphsGoToTheGlyphListOnlyWithTransparencyOff) {
  const std::string pdf = one_page(pc::text(20, 90, 48, "Kd"));
  TessellationSettings off;
  off.transparency_mode = TransparencyMode::Off;
  PageResults opaque = tessellate_page(pdf, off);
  kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
  EXPECT_EQ(opaque.glyphs.size(), 2u);
  EXPECT_LE(differing_share(draw(opaque), theirs, 96), 0.005);

  PageResults listed = tessellate_page(pdf);
  EXPECT_TRUE(listed.glyphs.empty());
  std::vector<uint64_t> keys;
  for (const auto& t : listed.transparent)
    if (t.tag == RawTransparentItem::Tag::Glyph) keys.push_back(t.order_key);
  // One paint, glyph keys 1 and 2.
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0] & 0xFFFFFFFFu, 1u);
  EXPECT_EQ(keys[1] & 0xFFFFFFFFu, 2u);
  EXPECT_EQ(keys[0] >> 32, keys[1] >> 32);
}

TEST_F(TessellationRaster, AccumulatedFillsKeepTheClipTheyWerePaintedUnder) {
  // With positive edge limits opaque fills of one colour wait in the working
  // pair; a clip pushed or popped in between must not change how they clip.
  TessellationSettings batched;
  batched.max_edges_per_solid_batch = 100000;
  batched.max_edges_per_line_batch = 100000;
  std::string content = pc::fill_rect(10, 10, 80, 40, 1, 0, 0) + pc::fill_rect(110, 10, 80, 40, 1, 0, 0) +
                        "q 60 0 80 200 re W n " +
                        pc::fill_rect(10, 80, 180, 40, 1, 0, 0) + " Q " + pc::fill_rect(10, 150, 180, 40, 1, 0, 0);
  std::string pdf = one_page(content);
  PageResults r = tessellate_page(pdf, batched);
  kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
  EXPECT_LE(differing_share(draw(r), theirs, 96), 0.005);
  // Fewer meshes than fills: the limits did batch them.
  PageResults each = tessellate_page(pdf);
  EXPECT_LT(r.opaque_solids.size(), each.opaque_solids.size());
}

TEST_F(TessellationRaster, NonFiniteCoordinatesDropOnlyTheirItem) {
  // A fill through an overflowing matrix used to end the batch; now only that
  // path is skipped and the red square beside it still draws.
  std::string content = "q 1e38 0 0 1e38 0 0 cm 0 0 1 rg 0 0 10 10 re f Q " + pc::fill_rect(20, 20, 100, 100, 1, 0, 0);
  std::string pdf = one_page(content);
  PageResults r = tessellate_page(pdf);
  kd_testing::RgbaImage ours = draw(r);
  // Centre of the red square, MuPDF's y down: (70, 200 - 70).
  size_t i = (size_t(130) * size_t(kSize) + 70) * 4;
  EXPECT_EQ(ours.rgba[i], 255);
  EXPECT_EQ(ours.rgba[i + 1], 0);
  EXPECT_EQ(ours.rgba[i + 2], 0);
}

TEST_F(TessellationRaster, TranslucentAndGroupedContentGoesToTheDisplayList) {
  std::string content = pc::transparent_fill(10, 10, 100, 100) + pc::fill_rect(120, 120, 50, 50, 0, 1, 0);
  PageResults r = tessellate_page(one_page(content));
  ASSERT_EQ(r.transparent.size(), 1u);
  EXPECT_EQ(r.transparent[0].tag, RawTransparentItem::Tag::Solid);
  EXPECT_FLOAT_EQ(r.transparent[0].mesh.color[3], 0.5f);
  // Paint 1, key 1: the translucent fill was the page's first paint.
  EXPECT_EQ(r.transparent[0].order_key, (uint64_t(1) << 32) | 1u);
  // Background plus the green square.
  EXPECT_EQ(r.opaque_solids.size(), 2u);

  PageResults g = tessellate_page(one_page(pc::group(20, 20)));
  ASSERT_GE(g.transparent.size(), 4u);
  // In key order: the page's group opens first and closes last, the form's
  // group sits inside it, and every key is distinct.
  std::vector<const RawTransparentItem*> sorted;
  for (const auto& t : g.transparent) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order_key < b->order_key; });
  using Tag = RawTransparentItem::Tag;
  EXPECT_EQ(sorted.front()->tag, Tag::BeginGroup);
  EXPECT_EQ(sorted[1]->tag, Tag::BeginGroup);
  EXPECT_FLOAT_EQ(sorted[1]->group.alpha, 0.5f);
  EXPECT_EQ(sorted.back()->tag, Tag::EndGroup);
  EXPECT_EQ(sorted[sorted.size() - 2]->tag, Tag::EndGroup);
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1]->order_key, sorted[i]->order_key);
  // The form's two fills are display-list items too.
  EXPECT_EQ(std::count_if(sorted.begin(), sorted.end(), [](auto* t) { return t->tag == Tag::Solid; }), 2);
}

TEST_F(TessellationRaster, ImagesMatchMuPdfsRaster) {
  TessellationSettings small_tiles;
  small_tiles.max_texture_size = {64, 64};
  TessellationSettings tiny_tiles;
  tiny_tiles.max_texture_size = {2, 2};
  const std::string circle_clip = "100 180 m 144 180 180 144 180 100 c 180 56 144 20 100 20 c 56 20 20 56 20 100 c "
                                  "20 144 56 180 100 180 c h W n ";
  struct Case {
    const char* name;
    std::string content;
    TessellationSettings settings;
    // Pixels off by more than 48 of 255: edges, resampling, and the seams where
    // tiles meet (this rasterizer blends each piece's edge pixels on its own).
    double max_share;
  } cases[] = {
      {"rgb", pc::image(20, 20, 160, 160), {}, 0.005},
      {"gray", pc::named_image("ImGray", 20, 20, 160, 160), {}, 0.005},
      {"cmyk", pc::named_image("ImCmyk", 20, 20, 160, 160), {}, 0.005},
      {"merged soft mask", pc::fill_rect(0, 0, 200, 100, 0, 0, 1) + pc::named_image("ImSmA", 20, 20, 160, 160), {},
       0.005},
      {"separate soft mask", pc::fill_rect(0, 0, 200, 100, 0, 0, 1) + pc::named_image("ImSmB", 20, 20, 160, 160), {},
       0.005},
      {"separate soft mask in tiles", pc::fill_rect(0, 0, 200, 100, 0, 0, 1) +
           pc::named_image("ImSmB", 20, 20, 160, 160), tiny_tiles, 0.01},
      {"stencil", pc::stencil(20, 20, 160, 160, 0.8, 0.2, 0), {}, 0.005},
      {"stencil in tiles", pc::stencil(20, 20, 160, 160, 0.8, 0.2, 0), tiny_tiles, 0.005},
      {"tiled", pc::named_image("ImBig", 10, 30, 180, 125), small_tiles, 0.01},
      {"rotated tiled", "q 0.8 0.6 -0.6 0.8 90 10 cm " + pc::named_image("ImBig", 0, 0, 140, 100) + "Q", small_tiles,
       0.015},
      {"clipped", "q " + circle_clip + pc::image(0, 0, 200, 200) + "Q", {}, 0.005},
      {"clipped tiled", "q " + circle_clip + pc::named_image("ImBig", 0, 0, 200, 200) + "Q", small_tiles, 0.01},
      {"translucent", "q /GS1 gs " + pc::fill_rect(0, 0, 100, 200, 0, 0, 0) + pc::image(20, 20, 160, 160) + "Q", {},
       0.005},
  };
  std::vector<kd_testing::RgbaImage> drawn;
  std::vector<kd_testing::PageRaster> rasters;
  for (const Case& c : cases) {
    std::string pdf = one_page(c.content);
    PageResults r = tessellate_page(pdf, c.settings);
    kd_testing::PageRaster theirs = kd_testing::render_with_mupdf(pdf, 0, 1.0f);
    ASSERT_EQ(theirs.width, int(kSize)) << c.name;
    drawn.push_back(draw(r));
    rasters.push_back(theirs);
    EXPECT_LE(differing_share(drawn.back(), theirs, 48), c.max_share) << c.name;
    size_t ink = 0;
    for (size_t i = 0; i < theirs.rgb.size(); ++i) ink += theirs.rgb[i] < 200;
    EXPECT_GT(ink, 100u) << c.name;
  }
  for (size_t i = 1; i < drawn.size(); ++i)
    if (cases[i - 1].content != cases[i].content) {
      EXPECT_GT(differing_share(drawn[i - 1], rasters[i], 48), 0.02) << i;
    }
}

TEST_F(TessellationRaster, ImagePiecesAreFiledByTranslucencyGroupsAndMode) {
  using Tag = RawTransparentItem::Tag;
  auto count = [](const PageResults& r) {
    return std::count_if(r.transparent.begin(), r.transparent.end(), [](auto& t) { return t.tag == Tag::Image; });
  };
  TessellationSettings geometry_only;
  geometry_only.transparency_mode = TransparencyMode::GeometryOnly;
  TessellationSettings images_only;
  images_only.transparency_mode = TransparencyMode::ImagesOnly;
  TessellationSettings small_tiles;
  small_tiles.max_texture_size = {64, 64};
  const std::string masked = pc::named_image("ImSmB", 20, 20, 160, 160);
  const std::string faded = "q /GS1 gs " + pc::image(20, 20, 160, 160) + "Q";
  struct Case {
    const char* name;
    std::string content;
    TessellationSettings settings;
    size_t opaque, listed;
  } cases[] = {
      {"opaque image", pc::image(20, 20, 160, 160), {}, 1, 0},
      {"alpha 0.5", faded, {}, 0, 1},
      {"alpha 0.5, images not blended", faded, geometry_only, 1, 0},
      {"soft mask", masked, {}, 0, 1},
      {"soft mask, images blended", masked, images_only, 0, 1},
      {"soft mask, images not blended", masked, geometry_only, 1, 0},
      {"inside a group", pc::group(120, 120) + pc::image(20, 20, 60, 60), {}, 0, 1},
      {"tiles", pc::named_image("ImBig", 0, 0, 200, 200), small_tiles, 15, 0},
      {"singular matrix", "q 1 2 2 4 10 10 cm /Im1 Do Q", {}, 0, 0},
      {"outside the page", pc::image(300, 300, 50, 50), {}, 0, 0},
  };
  for (const Case& c : cases) {
    PageResults r = tessellate_page(one_page(c.content), c.settings);
    EXPECT_EQ(r.images.size(), c.opaque) << c.name;
    EXPECT_EQ(size_t(count(r)), c.listed) << c.name;
  }

  // Every piece of a translucent tiled image has its own key under one paint.
  PageResults tiled = tessellate_page(one_page("q /GS1 gs " + pc::named_image("ImBig", 0, 0, 200, 200) + "Q"),
                                      small_tiles);
  std::vector<uint64_t> keys;
  for (const auto& t : tiled.transparent)
    if (t.tag == Tag::Image) {
      keys.push_back(t.order_key);
      EXPECT_FLOAT_EQ(t.image.alpha, 0.5f);
      EXPECT_TRUE(t.image.translucent);
    }
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 15u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i] & 0xFFFFFFFFu, i + 1);
    EXPECT_EQ(keys[i] >> 32, keys[0] >> 32);
  }
}

TEST_F(TessellationRaster, AnImageTakesTheDepthBetweenItsNeighboursEvenWhenNotDrawn) {
  // A fill, an image, a fill: the image sits one above the first fill, and the
  // second fill two above it, whether or not the image draws.
  for (const char* image : {"q 50 0 0 50 20 20 cm /Im1 Do Q ", "q 1 2 2 4 10 10 cm /Im1 Do Q "}) {
    const std::string content = pc::fill_rect(0, 0, 10, 10, 1, 0, 0) + image + pc::fill_rect(0, 0, 10, 10, 1, 0, 0);
    PageResults r = tessellate_page(one_page(content));
    ASSERT_EQ(r.opaque_solids.size(), 3u) << image;  // background and the two fills
    std::vector<uint32_t> z;
    for (const auto& m : r.opaque_solids) z.push_back(m.z);
    std::sort(z.begin(), z.end());
    const uint32_t first = z[1], second = z[2];
    EXPECT_EQ(second, first + 2) << image;
    for (const ImageGeometry& g : r.images) {
      EXPECT_EQ(g.depth, first + 1);
      for (const auto& v : g.vertices) EXPECT_EQ(v.depth, (first + 1) & 0xFFFFFFu);
    }
  }
}

// A dash far finer than the pen on a square, stroked and filled-and-stroked:
// the pieces of two sides overlapping at a corner would make a grid of
// (half width / spacing)² cells there; the page's meshes stay in proportion
// to its pieces (one every 0.02, 16 000 round the square).
TEST_F(TessellationRaster, AFineDashOnASquareKeepsItsMeshInProportionToItsPieces) {
  for (const char* paint : {"S", "b*"}) {
    SCOPED_TRACE(paint);
    PageResults r = tessellate_page(one_page(std::string("[0.01] 0 d 8 w 10 10 80 80 re ") + paint));
    size_t triangles = 0;
    for (const auto& m : r.opaque_solids) triangles += m.indices.size() / 3;
    EXPECT_GT(triangles, 2u * 16000u * 9 / 10) << "every piece is drawn";
    EXPECT_LT(triangles, 3u * 16000u);
  }
}
