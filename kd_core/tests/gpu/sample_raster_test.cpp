// Every page of the sample document drawn by the program (real loader, page
// assets, render graph and passes on the Vulkan device, offscreen) against
// MuPDF's raster of the same page, at 72 and 144 dpi with 4 samples. MuPDF's
// side is drawn at 4 times the size and box-filtered down, as the render
// benchmark does. KD_RASTER_DUMP=<folder> writes each page as
// "ours | MuPDF | difference" PNGs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "raster_document_suite.hpp"

namespace {

struct PageFloor {
  const char* what;
  double min_psnr;
  bool transparent;
  const char* why;
};

// Each floor sits about 2 dB under what the program reaches at 72 dpi (its
// worst scale), so a lost shape, glyph run or image tile fails. What keeps a
// page from matching more closely is named with it.
const PageFloor kPages[] = {
    {"typeset text", 35.5, false, "glyph edges from distance fields against MuPDF's coverage"},
    {"vector art", 30.5, false,
     "a long polyline of thin strokes and round dots, drawn as full-strength pixel-wide lines"},
    {"generated photograph", 39, false, "image sampling between texels, and the captions' glyph edges"},
    {"translucent and blended content", 38.5, true, "edges of translucent discs and the labels' glyphs"},
    {"links", 33.5, false, "the cards' curved outlines and their text"},
    {"outline", 39, false, "text and hairline tree lines"},
    {"layer", 34, false, "dashed grid lines of less than a pixel, and the labels"},
};

class SampleRasterTest : public kd_test::RasterDocumentSuite<SampleRasterTest> {
 protected:
  static void SetUpTestSuite() { open_document("sample.pdf", kd_testing::sample_document()); }
};

TEST_F(SampleRasterTest, EveryPageMatchesMupdfsRaster) {
  ASSERT_NE(renderer_, nullptr);
  ASSERT_EQ(renderer_->page_count(), std::size(kPages));
  const char* dump = std::getenv("KD_RASTER_DUMP");
  for (size_t page = 0; page < std::size(kPages); ++page) {
    const PageFloor& f = kPages[page];
    for (float scale : {1.0f, 2.0f}) {
      SCOPED_TRACE(testing::Message() << "page " << page + 1 << " (" << f.what << "), scale " << scale
                                      << " (floor: " << f.why << ")");
      const auto ref = kd_testing::mupdf_reference(path_, int(page), scale, 4);
      ASSERT_TRUE(ref.ok()) << ref.error();
      auto ours = renderer_->render(page, scale, 4);
      ASSERT_TRUE(ours.ok()) << ours.error();
      // Nothing on the sample is of a kind the program leaves out.
      EXPECT_FALSE(ours->has_unsupported);
      EXPECT_EQ(ours->has_transparency, f.transparent);
      const auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
      RecordProperty(std::string("page ") + std::to_string(page + 1) + " @" + std::to_string(int(scale)) + "x",
                     testing::PrintToString(d.psnr_db) + " dB, " + testing::PrintToString(d.off_share * 100) + " %");
      if (dump) {
        const auto diff = kd_testing::difference_image(ours->raster, ref->raster);
        kd_testing::write_side_by_side_png(
            std::filesystem::path(dump) / ("sample_" + std::to_string(page + 1) + "_" + std::to_string(int(scale)) + ".png"),
            {&ours->raster, &ref->raster, &diff});
      }
      EXPECT_GE(d.psnr_db, f.min_psnr);
    }
  }
}

}  // namespace
