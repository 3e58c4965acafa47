// Opaque images drawn by the program next to MuPDF's raster of the same page:
// generated pages with plain, stencil-masked and soft-masked images, scaled,
// turned and flipped, through the real loader, page assets, uploads, image
// material and document render node on the Vulkan device.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>

#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "support/scratch_folder.hpp"

namespace {

using namespace kd_testing;

constexpr double kPageW = 120, kPageH = 90;
constexpr int kTolerance = 16;  // levels in any channel for a pixel to count as off

std::string one_page(const std::string& content) {
  PdfWriter w;
  w.add_page({kPageW, kPageH, content, {}, false});
  return w.build();
}

/// An image `w` x `h` points turned by `degrees` about its lower-left corner at (x, y).
std::string turned_image(const std::string& name, double x, double y, double w, double h, double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  char buf[200];
  std::snprintf(buf, sizeof buf, "q %.6f %.6f %.6f %.6f %.6f %.6f cm /%s Do Q\n", w * c, w * s, -h * s, h * c, x, y,
                name.c_str());
  return buf;
}

struct Case {
  const char* name;
  std::string content;
  double min_psnr_db;
  double max_off_share;  // pixels off by more than kTolerance
  // With 1 sample, where it differs: both sides then pick whole pixels by their centres.
  double min_psnr_db_1x = -1;
  double max_off_share_1x = -1;
  // Masked images are drawn in the opaque pass only where images are not
  // blended; there coverage decides only whether a pixel is drawn.
  bool images_blended = true;
  double floor(uint32_t samples) const { return samples == 1 && min_psnr_db_1x >= 0 ? min_psnr_db_1x : min_psnr_db; }
  double off(uint32_t samples) const { return samples == 1 && max_off_share_1x >= 0 ? max_off_share_1x : max_off_share; }
};

// Floors, at scales 1 and 2 and at 1 and 4 samples alike:
// - Magnified images and masks: one texel or mask pixel covers whole screen
//   pixels, MuPDF and the nearest-texel magnification pick the same one, so
//   the pages agree but for rounding: 45 dB, no pixel off.
// - Minified images: our trilinear atlas against MuPDF's box-filtered
//   downscale differ by a few levels: 38 dB, no pixel off.
// - Turned images: MuPDF does not antialias image edges, we do with 4 samples,
//   so the pixels along the four edges differ: 28 dB, 2.5 % of pixels. With 1
//   sample both choose pixels by their centres: 45 dB, 0.1 %.
// - A minified stencil: the opaque pass draws any pixel whose coverage exceeds
//   0.03 in full colour, so the ring's antialiased fringe in MuPDF is solid
//   here: 22 dB, 1.5 % of pixels.
const Case kCases[] = {
    {"rgb image magnified", content::image(10, 10, 60, 60), 45, 0},
    {"gradient minified 4x", content::named_image("ImBig", 10, 10, 65, 45), 38, 0},
    {"gradient stretched", content::named_image("ImBig", 5, 5, 110, 30), 38, 0},
    {"gray and cmyk images",
     content::named_image("ImGray", 10, 10, 40, 40) + content::named_image("ImCmyk", 60, 20, 40, 40), 45, 0},
    {"flipped both ways", "q -60 0 0 -40 90 70 cm /ImBig Do Q\n", 45, 0},
    {"turned 30 degrees", turned_image("ImBig", 40, 10, 65, 45, 30), 28, 0.025, 45, 0.001},
    {"stencil mask magnified", content::stencil(10, 10, 64, 64, 0.8, 0.1, 0.1), 45, 0, -1, -1, false},
    {"stencil mask turned", "0.2 0.3 0.7 rg\n" + turned_image("ImStencil", 60, 5, 48, 48, -20), 35, 0.005, -1, -1,
     false},
    {"stencil mask minified",
     content::stencil(10, 10, 8, 8, 0.1, 0.1, 0.8) + content::stencil(30, 10, 12, 12, 0, 0.5, 0), 22, 0.015, -1, -1,
     false},
    // Packed beside the large image, the soft-masked one is stored turned in the
    // atlas (its mask record has the transpose flag; ignoring it gives 17 dB).
    {"soft-masked image stored turned",
     content::named_image("ImBig", 5, 5, 100, 70) + content::named_image("ImSmL", 105, 5, 10, 60) +
         content::named_image("ImSmL", 5, 78, 60, 10),
     45, 0, -1, -1, false},
    {"soft-masked images",
     content::named_image("ImSmA", 10, 10, 40, 60) + content::named_image("ImSmB", 60, 10, 50, 60), 45, 0, -1, -1, false},
};

TEST(ImageRasterTest, OpaqueImagesMatchMupdfsRaster) {
  kd_test::ScratchFolder dir;
  for (const Case& c : kCases) {
    const std::filesystem::path pdf = dir / "page.pdf";
    ASSERT_TRUE(write_file(pdf, one_page(c.content)));
    auto renderer = OffscreenPageRenderer::open(pdf, std::chrono::seconds(60), c.images_blended);
    ASSERT_TRUE(renderer.ok()) << renderer.error();
    for (uint32_t samples : {4u, 1u}) {
      for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale) + ", " + std::to_string(samples) +
                     " samples");
        // MuPDF at the size itself: images are not antialiased there, supersampling would blur their edges.
        auto theirs = mupdf_reference(pdf, 0, scale, 1);
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        auto ours = (*renderer)->render(0, scale, samples);
        ASSERT_TRUE(ours.ok()) << ours.error();
        const RasterComparison d = compare_rasters(ours->raster, theirs->raster, kTolerance);
        EXPECT_GE(d.psnr_db, c.floor(samples));
        EXPECT_LE(d.off_share, c.off(samples));
        EXPECT_FALSE(ours->has_transparency) << "the page is meant to be drawn in the opaque pass";
      }
    }
  }
}

}  // namespace
