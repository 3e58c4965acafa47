// Vector pages drawn by the program (real loader, page assets, render graph and
// passes on the Vulkan device, offscreen) against MuPDF's raster of the same
// page at the same size: fills under both rules, every join, cap and dash,
// clips; at 1 and 4 samples, at 72 and 144 dpi. Pixels are compared with a
// 16-level threshold per channel. KD_RASTER_DUMP=<folder> writes each case as
// "ours | MuPDF | difference" PNGs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "raster_document_suite.hpp"
#include "support/scratch_folder.hpp"

namespace {

constexpr double kSide = 160;  // points

/// A star drawn in one stroke of five points: its middle is wound twice.
const std::string kStar = "80 150 m 121 24 l 14 102 l 146 102 l 39 24 h ";
/// Two rectangles of the same direction, one inside the other.
const std::string kNested = "20 20 120 120 re 50 50 60 60 re ";
/// A zigzag whose corners turn by different angles, for the joins.
const std::string kZigzag = "20 40 m 50 130 l 80 40 l 140 120 l ";

struct Case {
  const char* name;
  std::string content;
  // PSNR floor and share of pixels off by more than 16 levels, per sample count.
  double min_psnr_4, max_off_4;
  double min_psnr_1, max_off_1;
  const char* why;
};

// Why the floors are where they are. MuPDF's edges have 256 coverage levels;
// 4 samples give five, so an edge pixel is off by up to an eighth of the colour
// step; 1 sample gives two, so about every other edge pixel is off by up to half
// the step, and the share off grows with the edge length per area. Each floor
// sits 1.5-2.5 dB under what the program reaches at 72 dpi (its worst scale), the
// share off about 1.5 times over, so a lost piece of a shape, a wrong rule, join
// or cap (tens of pixels at 16+ levels) fails.
std::vector<Case> cases() {
  const std::string red = "0.8 0.1 0.1 rg ", blue = "0.1 0.2 0.8 RG ";
  constexpr const char* edges = "antialiased slanted edges only";
  constexpr const char* thick = "long slanted edges on both sides of a wide stroke, and its corners";
  return {
      {"star, nonzero rule", red + kStar + "f", 33, 0.015, 30.5, 0.018, edges},
      {"star, even-odd rule", red + kStar + "f*", 33, 0.015, 30.5, 0.018, edges},
      {"nested squares, nonzero rule", red + kNested + "f", 45, 0.001, 45, 0.001,
       "edges on the pixel grid: every pixel all in or all out, as in MuPDF"},
      {"nested squares, even-odd rule", red + kNested + "f*", 45, 0.001, 45, 0.001,
       "edges on the pixel grid: every pixel all in or all out, as in MuPDF"},
      {"curved fill", red + "80 80 m 80 135 l 150 135 150 25 80 25 c 10 25 10 80 45 80 c f", 34, 0.012, 31.5, 0.013,
       edges},
      {"miter joins", blue + "14 w 0 j 10 M " + kZigzag + "S", 32, 0.018, 28.5, 0.03, thick},
      {"round joins", blue + "14 w 1 j " + kZigzag + "S", 32, 0.018, 28.5, 0.03, thick},
      {"bevel joins", blue + "14 w 2 j " + kZigzag + "S", 32, 0.018, 28.5, 0.03, thick},
      {"miter limit cuts sharp corners", blue + "10 w 0 j 2 M 20 40 m 80 140 l 140 40 l S", 32, 0.018, 29.5, 0.024,
       thick},
      {"butt, round and square caps",
       blue + "16 w 0 J 30 30 m 130 30 l S 1 J 30 80 m 130 80 l S 2 J 30 130 m 130 130 l S", 46, 0.0025, 35, 0.003,
       "straight strokes on the pixel grid; only the round caps have slanted edges"},
      {"dashes",
       blue + "6 w [12 6] 0 d 20 30 m 140 30 l S [12 6] 9 d 20 60 m 140 60 l S 1 J [0 12] 0 d 20 90 m 140 90 l S "
              "2 J [20 10 4 10] 0 d 20 120 m 140 150 l S",
       29.5, 0.02, 26, 0.024,
       "a zero-length dash that starts exactly at the end of its line is drawn as a dot here and left out by MuPDF"},
      {"dashed curve", blue + "4 w [10 5] 0 d 20 80 m 20 160 140 0 140 80 c S", 34, 0.012, 31.5, 0.015,
       "many short dash ends along a curve"},
      {"thin lines", blue + "0.5 w 20 20 m 140 30 l S 1 w 20 50 m 140 70 l S 0 w 20 90 m 140 120 l S", 30.5, 0.032, 24,
       0.028,
       "strokes thinner than a pixel are drawn as full-strength one-pixel lines, where MuPDF fades them by coverage"},
      {"rectangle clip", "q 30 30 100 60 re W n " + red + "80 80 m 80 140 l 140 140 140 20 80 20 c 20 20 20 80 80 80 c f Q",
       36.5, 0.006, 34.5, 0.007, "the clip's edges lie on the pixel grid; the curve's do not"},
      {"even-odd clip of a stroke", "q " + kNested + "W* n " + blue + "12 w 10 10 m 150 150 l S Q", 32.5, 0.014, 33, 0.014,
       "slanted stroke edges cut by the ring's edges"},
      {"paint order of overlapping fills and strokes",
       red + "20 20 80 80 re f 0.1 0.6 0.2 rg 60 60 m 60 93 87 120 120 120 c 153 120 153 60 120 60 c h f " + blue +
           "10 w 10 130 m 150 30 l S 0.9 0.8 0.1 rg 90 40 40 40 re f",
       33.5, 0.02, 30.5, 0.022, "later shapes cover earlier ones only by depth; a wide stroke's edges cross the fills"},
      {"nested clips",
       "q 20 20 120 120 re W n q 80 80 m 150 80 150 150 80 150 c h W n " + red + "0 0 160 160 re f Q Q", 38.5, 0.005,
       35.5, 0.005, "one curved edge; the rest on the pixel grid"},
  };
}

class VectorRasterTest : public kd_test::RasterDocumentSuite<VectorRasterTest> {
 protected:
  static void SetUpTestSuite() {
    kd_testing::PdfWriter w;
    for (const Case& c : cases()) w.add_page({kSide, kSide, c.content, {}});
    open_document("vector.pdf", w);
  }
};

TEST_F(VectorRasterTest, PagesMatchMupdfsRasterAtOneAndFourSamples) {
  ASSERT_NE(renderer_, nullptr);
  const std::vector<Case> all = cases();
  ASSERT_EQ(renderer_->page_count(), all.size());
  const char* dump = std::getenv("KD_RASTER_DUMP");
  for (size_t page = 0; page < all.size(); ++page) {
    const Case& c = all[page];
    for (float scale : {1.0f, 2.0f}) {
      const auto ref = kd_testing::mupdf_reference(path_, int(page), scale, 1);
      ASSERT_TRUE(ref.ok()) << ref.error();
      for (uint32_t samples : {4u, 1u}) {
        SCOPED_TRACE(testing::Message() << c.name << ", scale " << scale << ", " << samples << " samples (floor: " << c.why
                                          << ")");
        auto ours = renderer_->render(page, scale, samples);
        ASSERT_TRUE(ours.ok()) << ours.error();
        EXPECT_FALSE(ours->has_unsupported);
        const auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
        RecordProperty(std::string(c.name) + " @" + std::to_string(int(scale)) + "x" + std::to_string(samples),
                       testing::PrintToString(d.psnr_db) + " dB, " + testing::PrintToString(d.off_share * 100) + " %");
        if (dump) {
          const auto diff = kd_testing::difference_image(ours->raster, ref->raster);
          kd_testing::write_side_by_side_png(std::filesystem::path(dump) / (std::to_string(page) + "_" +
                                             std::to_string(int(scale)) + "_" + std::to_string(samples) + ".png"),
                                             {&ours->raster, &ref->raster, &diff});
        }
        EXPECT_GE(d.psnr_db, samples > 1 ? c.min_psnr_4 : c.min_psnr_1);
        EXPECT_LE(d.off_share, samples > 1 ? c.max_off_4 : c.max_off_1);
      }
    }
  }
}

}  // namespace

namespace {

// The benchmark leaves pages out of its main figures by what the renderer reports
// of them: content the program does not draw (logged by the load), and transparency.
TEST(OffscreenPageRendererTest, PagesAreToldApartByUnsupportedAndTransparentContent) {
  namespace pc = kd_testing::content;
  struct PageCase {
    const char* name;
    std::string content;
    bool unsupported, transparency;
  };
  const PageCase pages[] = {
      {"opaque fill", pc::fill_rect(10, 10, 50, 50, 1, 0, 0), false, false},
      {"soft-masked fill", pc::fill_rect(10, 10, 50, 50, 1, 0, 0) + pc::soft_masked_fill(20, 20, 40, 40), true, false},
      {"half-transparent fill", pc::transparent_fill(20, 20, 40, 40), false, true},
  };
  kd_test::ScratchFolder folder;
  kd_testing::PdfWriter w;
  for (const PageCase& p : pages) w.add_page({80, 80, p.content, {}});
  ASSERT_TRUE(kd_testing::write_file(folder / "kinds.pdf", w.build()));
  auto r = kd_testing::OffscreenPageRenderer::open(folder / "kinds.pdf");
  ASSERT_TRUE(r.ok()) << r.error();
  for (size_t i = 0; i < std::size(pages); ++i) {
    SCOPED_TRACE(pages[i].name);
    auto page = (*r)->render(i, 1.0f);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->has_unsupported, pages[i].unsupported);
    EXPECT_EQ(page->has_transparency, pages[i].transparency);
  }
  EXPECT_FALSE((*r)->render(std::size(pages), 1.0f).ok()) << "a page past the end";
}

}  // namespace
