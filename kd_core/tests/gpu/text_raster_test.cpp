// Text through the whole program on lavapipe (real loader, glyph cache and
// atlases, page assets, text material, render graph; offscreen), against
// MuPDF's raster of the same page at the same size: the weight of a line of
// text at several sizes and zooms, the look of upright and turned text, an
// ornament's thin rings drawn large, and the depth that text leaves for what is
// drawn after it (black Helvetica and ZapfDingbats on white), and text in Type 3
// fonts of every kind of glyph procedure.
// KD_RASTER_DUMP=<folder> writes "ours | MuPDF | difference" PNGs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/telvo_render/material.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "raster_document_suite.hpp"
#include "support/scratch_folder.hpp"

namespace {

namespace pc = kd_testing::content;
namespace tr = kd_core::plugins::telvo_render;

constexpr const char* kLine = "Hamburgefonstiv quick brown";

/// A page just large enough for one line of text at `size` points, turned
/// `degrees` about its start.
kd_testing::PdfPage text_page(double size, double degrees) {
  const double w = 16 * size + 20, h = degrees == 0 ? 2 * size + 10 : 9 * size + 20;
  const double y = degrees == 0 ? h - 1.5 * size : 0.5 * size + 5;
  return {w, h, pc::turned_text(10, y, size, degrees, kLine), {}};
}

/// The ink on white: the sum over pixels and channels of 255 − value.
double ink(const kd_testing::PageRaster& r) {
  double sum = 0;
  for (uint8_t v : r.rgb) sum += 255 - v;
  return sum;
}

struct InkCase {
  double size;
  float scale;
};
// The program's weight is MuPDF's at every size and zoom, within 2 % (measured
// 0.998 to 1.006 at 1 and 4 samples). The ramp centred 0.4 texel outside the
// outline over the old range (1 texel outside to 0.2 inside) breaks the bound
// everywhere, heavier as text grows (0.97 at 8 pt to 1.22 at 48 pt and 4x); a
// power of 1.4 on the coverage thins small text (0.66 at 8 pt).
const InkCase kInkCases[] = {{8, 1}, {12, 1}, {24, 1}, {48, 1}, {8, 4}, {12, 4}, {24, 4}, {48, 4}};
constexpr double kInkTolerance = 0.02;

struct LookCase {
  const char* name;
  double size, degrees;
  double min_psnr_4, max_off_4;  // at 4 samples
  double min_psnr_1, max_off_1;  // at 1 sample
};
// Where the program and MuPDF differ: MuPDF's edge is the pixel's exact area,
// the text shader's five taps with their half-pixel ramps come close to it but
// not exactly, and the field is bilinear between texels, so corners and thin
// joins round off; every pixel of small text is an edge. MuPDF is drawn at 4
// times the size and box-filtered down, since at small sizes it snaps glyph
// origins to its pixel grid, which moves whole glyphs by up to half a pixel. The
// glyph quads' edges lie where the field is 0 or nearly, so one sample draws
// text as four do. Floors sit about 2 dB under the measured figures, the shares
// of pixels off by more than 16 levels about 1.3 times over them (measured at 4
// samples: 34.0 dB / 2.7 %, 33.2 / 3.8, 36.9 / 1.5; turned 33.1 / 2.3, 32.9 /
// 2.6, 38.3 / 1.0; at 1 sample within 0.3 dB and 0.3 points of those).
const LookCase kLookCases[] = {
    {"6 pt", 6, 0, 32.0, 0.036, 32.0, 0.037},
    {"12 pt", 12, 0, 31.5, 0.049, 31.5, 0.049},
    {"48 pt", 48, 0, 35.0, 0.02, 35.0, 0.02},
    {"6 pt at 30 degrees", 6, 30, 31.0, 0.031, 31.0, 0.034},
    {"12 pt at 30 degrees", 12, 30, 31.0, 0.034, 31.0, 0.034},
    {"48 pt at 30 degrees", 48, 30, 36.5, 0.013, 36.5, 0.013},
};

/// With KD_RASTER_DUMP set, writes "ours | MuPDF | difference" as `name`.png there.
void dump(const std::string& name, const kd_testing::PageRaster& ours, const kd_testing::PageRaster& ref) {
  const char* dir = std::getenv("KD_RASTER_DUMP");
  if (!dir) return;
  const auto diff = kd_testing::difference_image(ours, ref);
  kd_testing::write_side_by_side_png(std::filesystem::path(dir) / (name + ".png"), {&ours, &ref, &diff});
}

// ZapfDingbats' scissors (a2) at 88 pt, whose finger rings are thinner than a
// texel of the usual field: drawn at twice the size they broke into blobs with
// gaps (22.1 dB, 2.1 % of pixels off). The glyph gets a field 1.85 times as
// fine, in which the rings span 1.5 texels. Floors as above: about 2 dB under
// the measured figures, the share of pixels off about 1.3 times over them
// (measured 38.1 dB / 0.76 % at 4 samples and at 1).
constexpr double kOrnamentScale = 2;
constexpr double kOrnamentMinPsnr = 36.0, kOrnamentMaxOff = 0.0098;

class TextRasterTest : public kd_test::RasterDocumentSuite<TextRasterTest> {
 protected:
  // One document: the ink pages (one per size), the look pages, then the ornament.
  static void SetUpTestSuite() {
    kd_testing::PdfWriter w;
    w.add_font({"F2", "ZapfDingbats"});
    for (double size : {8.0, 12.0, 24.0, 48.0}) w.add_page(text_page(size, 0));
    for (const LookCase& c : kLookCases) w.add_page(text_page(c.size, c.degrees));
    w.add_page({120, 100, "BT /F2 88 Tf 10 20 Td (\") Tj ET", {}});
    open_document("text.pdf", w);
  }
  static constexpr uint64_t kOrnamentPage = 4 + std::size(kLookCases);
  static uint64_t ink_page(double size) { return size == 8 ? 0 : size == 12 ? 1 : size == 24 ? 2 : 3; }
};

TEST_F(TextRasterTest, GlyphInkFollowsMupdfAtEverySizeAndZoom) {
  ASSERT_NE(renderer_, nullptr);
  for (const InkCase& c : kInkCases) {
    const uint64_t page = ink_page(c.size);
    const auto ref = kd_testing::mupdf_reference(path_, int(page), c.scale, 1);
    ASSERT_TRUE(ref.ok()) << ref.error();
    for (uint32_t samples : {4u, 1u}) {
      SCOPED_TRACE(testing::Message() << c.size << " pt at scale " << c.scale << ", " << samples << " samples");
      auto ours = renderer_->render(page, c.scale, samples);
      ASSERT_TRUE(ours.ok()) << ours.error();
      ASSERT_EQ(ours->raster.width, ref->raster.width);
      ASSERT_EQ(ours->raster.height, ref->raster.height);
      const double ratio = ink(ours->raster) / ink(ref->raster);
      RecordProperty(testing::PrintToString(c.size) + "pt x" + testing::PrintToString(c.scale) + " " +
                         std::to_string(samples) + "s",
                     testing::PrintToString(ratio));
      EXPECT_NEAR(ratio, 1.0, kInkTolerance);
    }
  }
}

TEST_F(TextRasterTest, UprightAndTurnedTextMatchesMupdfsRaster) {
  ASSERT_NE(renderer_, nullptr);
  for (size_t i = 0; i < std::size(kLookCases); ++i) {
    const LookCase& c = kLookCases[i];
    const uint64_t page = 4 + i;
    const auto ref = kd_testing::mupdf_reference(path_, int(page), 1, 4);
    ASSERT_TRUE(ref.ok()) << ref.error();
    for (uint32_t samples : {4u, 1u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << samples << " samples");
      auto ours = renderer_->render(page, 1, samples);
      ASSERT_TRUE(ours.ok()) << ours.error();
      EXPECT_FALSE(ours->has_unsupported);
      const auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
      RecordProperty(std::string(c.name) + " " + std::to_string(samples) + "s",
                     testing::PrintToString(d.psnr_db) + " dB, " + testing::PrintToString(d.off_share * 100) + " %");
      dump("text_" + std::to_string(page) + "_" + std::to_string(samples), ours->raster, ref->raster);
      EXPECT_GE(d.psnr_db, samples > 1 ? c.min_psnr_4 : c.min_psnr_1);
      EXPECT_LE(d.off_share, samples > 1 ? c.max_off_4 : c.max_off_1);
    }
  }
}

struct Type3Case {
  const char* name;
  size_t font;  // in kd_testing::type3_fonts()
  double size;
  std::array<double, 3> color;  // the text's fill colour
  double min_psnr_4, max_off_4;  // against MuPDF, at 4 samples
  double min_psnr_1, max_off_1;  // at 1 sample
  double min_psnr_same, max_off_same;  // against the same drawing as page paths
  bool clipped = false;  // the lines inside a clip that cuts through glyphs
  bool clip_by_text = false;  // one line as a clip (mode 7), a rectangle filled through it
};
// Lines of Type 3 text, every glyph many times over, at scale 1 and 2. A glyph
// that one fill draws goes through the glyph cache as outline glyphs do, and
// holds the floors of the text above (measured 37.9 dB, 1.9 % off at scale 1).
// The others are drawn by their procedures as paths and images of the page:
// they come out as the same drawing made directly on the page does (strokes
// and coloured glyphs pixel for pixel), and are as far from MuPDF as that
// drawing is. Those are thin strokes and small masks, all edges, whose pixels
// are averaged in linear light where MuPDF blends in sRGB, so each edge pixel
// is lighter (measured at scale 1 and 4 samples: strokes 23.6 dB, 13.4 %;
// coloured 26.3 dB, 12.5 %; masks 25.4 dB, 8.6 %; at scale 2 3 to 4 dB
// better). A mask drawn many times from one image comes out softer at scale 2
// than the same mask drawn from an image of its own each time (29.6 dB apart;
// 55 dB at scale 1). Floors about 2 dB under the worst measured figure, shares
// off about 1.3 times over it.
const Type3Case kType3Cases[] = {
    {"filled (d1)", 0, 12, {0, 0, 0.6}, 35.5, 0.025, 35.5, 0.025, 0, 1},
    {"stroked (d1), in the text's colour", 1, 24, {0.7, 0.1, 0.1}, 21.5, 0.175, 18.5, 0.2, 45, 0.001},
    {"filled and stroked in its own colours (d0)", 2, 24, {0, 0.6, 0}, 24.0, 0.165, 20.5, 0.175, 45, 0.001},
    {"image masks (d1), in the text's colour", 3, 24, {0, 0, 0.6}, 23.5, 0.112, 22.5, 0.11, 27.5, 0.02},
    // The clip's slanted edge through glyphs: measured 33.9 dB, 2.5 % at 4 samples, 33.2 dB at 1.
    {"filled (d1), clipped", 0, 24, {0, 0, 0}, 32.0, 0.032, 31.5, 0.033, 0, 1, true},
    {"filled and stroked in its own colours (d0), clipped", 2, 24, {0, 0.6, 0}, 24.0, 0.165, 20.5, 0.175, 45, 0.001,
     true},
    // Clipped by glyph outlines, the fill's edges are a path's: measured 33.4 dB,
    // 3.1 % at 4 samples, 28.9 dB, 3.8 % at 1.
    {"a clip by filled (d1) text", 0, 40, {0.2, 0.4, 0.8}, 31.0, 0.041, 27.0, 0.05, 0, 1, false, true},
};
constexpr const char* kType3Line = "Sphinx of black quartz, judge 0123";

/// Three lines of a case's text: in its Type 3 font, or as the glyphs' own drawing.
std::string type3_lines(const Type3Case& c, bool as_paths) {
  const kd_testing::PdfType3Font font = kd_testing::type3_fonts().at(c.font);
  const auto [r, g, b] = c.color;
  if (c.clip_by_text)
    return "BT /" + font.resource + " " + std::to_string(c.size) + " Tf 7 Tr 8 40 Td (" + kType3Line + ") Tj ET " +
           std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + " rg 0 0 560 110 re f\n";
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const double y = 110 - 8 - (i + 1) * c.size * 1.2;
    out += as_paths ? kd_testing::content::type3_text_as_paths(font, 8, y, c.size, kType3Line, r, g, b)
                    : kd_testing::content::font_text(font.resource, 8, y, c.size, kType3Line, r, g, b);
  }
  // A slanted clip through the middle lines' glyphs.
  return c.clipped ? "q 20 20 m 400 40 l 380 90 l 40 70 l h W n " + out + "Q\n" : out;
}

class Type3TextRasterTest : public kd_test::RasterDocumentSuite<Type3TextRasterTest> {
 protected:
  // Two pages a case: the Type 3 text, then the same drawing as page paths.
  static void SetUpTestSuite() {
    kd_testing::PdfWriter w;
    kd_testing::add_type3_fonts(w);
    for (const Type3Case& c : kType3Cases)
      for (bool as_paths : {false, true}) w.add_page({560, 110, type3_lines(c, as_paths), {}});
    open_document("type3.pdf", w);
  }
};

TEST_F(Type3TextRasterTest, GlyphsAreDrawnFromTheirProcedures) {
  ASSERT_NE(renderer_, nullptr);
  for (size_t i = 0; i < std::size(kType3Cases); ++i) {
    const Type3Case& c = kType3Cases[i];
    const uint64_t page = 2 * i, drawing = 2 * i + 1;
    for (float scale : {1.0f, 2.0f}) {
      const auto ref = kd_testing::mupdf_reference(path_, int(page), scale, 4);
      ASSERT_TRUE(ref.ok()) << ref.error();
      for (uint32_t samples : {4u, 1u}) {
        SCOPED_TRACE(testing::Message() << c.name << ", scale " << scale << ", " << samples << " samples");
        auto ours = renderer_->render(page, scale, samples);
        ASSERT_TRUE(ours.ok()) << ours.error();
        EXPECT_FALSE(ours->has_unsupported);
        const auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
        const std::string tag = std::string(c.name) + " x" + testing::PrintToString(scale) + " " +
                                std::to_string(samples) + "s";
        RecordProperty(tag,
                       testing::PrintToString(d.psnr_db) + " dB, " + testing::PrintToString(d.off_share * 100) + " %");
        dump("type3_" + std::to_string(page) + "_x" + std::to_string(int(scale)) + "_" + std::to_string(samples),
             ours->raster, ref->raster);
        EXPECT_GE(d.psnr_db, samples > 1 ? c.min_psnr_4 : c.min_psnr_1);
        EXPECT_LE(d.off_share, samples > 1 ? c.max_off_4 : c.max_off_1);
        if (c.font == 0) continue;  // drawn as text, not as the page's paths
        auto direct = renderer_->render(drawing, scale, samples);
        ASSERT_TRUE(direct.ok()) << direct.error();
        const auto same = kd_testing::compare_rasters(ours->raster, direct->raster, 16);
        dump("type3_direct_" + std::to_string(page) + "_x" + std::to_string(int(scale)) + "_" + std::to_string(samples),
             ours->raster, direct->raster);
        RecordProperty(tag + " vs page paths", testing::PrintToString(same.psnr_db) + " dB, " +
                                                   testing::PrintToString(same.off_share * 100) + " %");
        EXPECT_GE(same.psnr_db, c.min_psnr_same);
        EXPECT_LE(same.off_share, c.max_off_same);
      }
    }
  }
}

TEST_F(TextRasterTest, AnOrnamentsThinRingsHoldWhenDrawnLarge) {
  ASSERT_NE(renderer_, nullptr);
  const auto ref = kd_testing::mupdf_reference(path_, int(kOrnamentPage), kOrnamentScale, 4);
  ASSERT_TRUE(ref.ok()) << ref.error();
  for (uint32_t samples : {4u, 1u}) {
    SCOPED_TRACE(testing::Message() << samples << " samples");
    auto ours = renderer_->render(kOrnamentPage, kOrnamentScale, samples);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
    RecordProperty("scissors " + std::to_string(samples) + "s",
                   testing::PrintToString(d.psnr_db) + " dB, " + testing::PrintToString(d.off_share * 100) + " %");
    dump("text_ornament_" + std::to_string(samples), ours->raster, ref->raster);
    // Not a blank page on both sides: the glyph's ink is MuPDF's.
    EXPECT_NEAR(ink(ours->raster) / ink(ref->raster), 1.0, 0.02);
    EXPECT_GE(d.psnr_db, kOrnamentMinPsnr);
    EXPECT_LE(d.off_share, kOrnamentMaxOff);
  }
}

// Text writes depth only where a glyph covers a pixel fully: an opaque quad
// drawn after the text but beneath it in paint order (a lower depth code)
// replaces the antialiased fringe and stays hidden only under full coverage.
// Rings 0.3 pt thick on an 88 pt glyph of an embedded font (3.4 units to the
// em): 0.08 texel in the usual field, 0.16 at twice as fine, where no field
// holds them, and over the usual distance range a step of the 8-bit distance
// is a third of a ring: they faded and broke up (35.6 / 34.6 / 31.9 dB, 2.0 /
// 2.3 / 2.5 % of pixels off at 1x / 2x / 4x). Their glyph gets a field as fine
// as they need with a narrower range. Floors as above: about 2 dB under the
// measured figures, the share off about 1.3 times over them (measured 38.5 /
// 41.4 / 41.3 dB, 0.52 / 0.25 / 0.43 %, at 4 samples and at 1). At 1x the
// rings are a third of a pixel and the coverage ramp at least a pixel: MuPDF's
// ink within 8 % there (measured 1.065), within 2 % larger.
struct HairRingCase {
  float scale;
  double min_psnr, max_off, ink_tolerance;
};
const HairRingCase kHairRingCases[] = {{1, 36.5, 0.0067, 0.08}, {2, 39.4, 0.0033, 0.02}, {4, 39.3, 0.0056, 0.02}};

class HairRingRasterTest : public kd_test::RasterDocumentSuite<HairRingRasterTest> {
 protected:
  static void SetUpTestSuite() {
    kd_testing::PdfWriter w;
    w.add_font({"F2", "Rings", kd_testing::ring_ornament_cff(0.3 / 88 * 1000)});
    w.add_page({100, 95, "BT /F2 88 Tf 6 16 Td (!) Tj ET", {}});
    open_document("rings.pdf", w);
  }
};

TEST_F(HairRingRasterTest, AGlyphsHairlineRingsStayWholeAtEveryScale) {
  ASSERT_NE(renderer_, nullptr);
  for (const HairRingCase& c : kHairRingCases) {
    const auto ref = kd_testing::mupdf_reference(path_, 0, c.scale, 4);
    ASSERT_TRUE(ref.ok()) << ref.error();
    for (uint32_t samples : {4u, 1u}) {
      SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << samples << " samples");
      auto ours = renderer_->render(0, c.scale, samples);
      ASSERT_TRUE(ours.ok()) << ours.error();
      const auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
      const std::string tag = "rings " + testing::PrintToString(c.scale) + "x " + std::to_string(samples) + "s";
      RecordProperty(tag, testing::PrintToString(d.psnr_db) + " dB, " + testing::PrintToString(d.off_share * 100) +
                              " %, ink " + testing::PrintToString(ink(ours->raster) / ink(ref->raster)));
      dump("text_rings_" + testing::PrintToString(c.scale) + "_" + std::to_string(samples), ours->raster,
           ref->raster);
      EXPECT_NEAR(ink(ours->raster) / ink(ref->raster), 1.0, c.ink_tolerance);
      EXPECT_GE(d.psnr_db, c.min_psnr);
      EXPECT_LE(d.off_share, c.max_off);
    }
  }
}

TEST(TextDepth, TextWritesDepthOnlyWhereItCoversFully) {
  // A red square painted first (a change of colour) puts the text above the
  // page background in depth.
  kd_testing::PdfPage page = text_page(24, 0);
  page.content = pc::fill_rect(0, 0, 4, 4, 1, 0, 0) + pc::text(10, 12, 24, kLine);
  kd_testing::PdfWriter writer;
  writer.add_page(page);
  kd_test::ScratchFolder folder;
  const std::filesystem::path path = folder / "depth.pdf";
  ASSERT_TRUE(kd_testing::write_file(path, writer.build()));
  auto renderer = kd_testing::OffscreenPageRenderer::open(path);
  ASSERT_TRUE(renderer.ok()) << renderer.error();
  struct Counts {
    int red = 0, black = 0, other = 0, ink = 0, all = 0;
  };
  auto draw = [&]() {
    Counts n;
    auto drawn = (*renderer)->render(0, 1, 4);
    EXPECT_TRUE(drawn.ok()) << drawn.error();
    if (!drawn.ok()) return n;
    const std::vector<uint8_t>& px = drawn->raster.rgb;
    for (size_t i = 0; i < px.size(); i += 3) {
      const int r = px[i], g = px[i + 1], b = px[i + 2];
      ++n.all;
      if (r < 255) ++n.ink;
      if (r == 255 && g == 0 && b == 0)
        ++n.red;
      else if (r == 0 && g == 0 && b == 0)
        ++n.black;
      else
        ++n.other;
    }
    return n;
  };
  const Counts before = draw();
  ASSERT_GT(before.ink, 0) << "no text drawn";
  ASSERT_GT(before.other, 0) << "the text has no antialiased fringe";

  kd::app::World& world = (*renderer)->app().world();
  uint32_t text_depth = 0;
  world.resource<kd::app::Assets<tr::mesh::ImageMesh>>().for_each(
      [&](auto, const tr::mesh::ImageMesh& m) { text_depth = m.vertices->front().depth; });
  ASSERT_GT(text_depth, 1u) << "the text needs a depth code above the page background's";
  // The quad takes the page background's depth code (1) and covers the page.
  const float w = float(page.width), h = float(page.height);
  auto red = [](float x, float y) { return tr::vertex::ColorVertex{x, y, 1, 255, 0, 0, 255}; };
  auto mesh = world.resource_mut<kd::app::Assets<tr::mesh::ColorMesh>>().add(
      tr::mesh::ColorMesh({red(0, 0), red(w, 0), red(w, -h), red(0, -h)}, {0, 1, 2, 0, 2, 3}, true));
  auto material = world.resource_mut<kd::app::Assets<tr::material::TelvoVertexColorMaterial>>().add({});
  auto& rends = world.resource_mut<tr::rend::OpaqueRends<tr::rend::Opaque>>();
  rends.ranges.push_back({0, 6});
  rends.rends.push_back({mesh, material, rends.ranges.size() - 1, rends.ranges.size()});
  const Counts after = draw();
  EXPECT_EQ(after.other, 0) << "fringe pixels kept the text's depth";
  EXPECT_GT(after.black, 0) << "fully covered pixels lost the text's depth";
  EXPECT_EQ(after.red + after.black, after.all);
}

}  // namespace
