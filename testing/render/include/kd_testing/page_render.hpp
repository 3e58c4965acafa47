#pragma once
// Pages drawn by the program offscreen, and MuPDF's raster of the same page on
// the same pixel grid, for raster tests and the render benchmark.
//
//   auto r = kd_testing::OffscreenPageRenderer::open("doc.pdf");    // real loader, whole document
//   auto ours = r->render(0, 2.0f, 4);                                // page 1 at 144 dpi, 4 samples
//   auto ref = kd_testing::mupdf_reference("doc.pdf", 0, 2.0f, 4);    // MuPDF at 4x, box-filtered down
//   auto d = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
//   EXPECT_GE(d.psnr_db, 30.0);
//
// Both sides draw the page box MuPDF would give a pixmap at that scale (its
// rounded-out bounds), so pixel (x, y) of one is pixel (x, y) of the other.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kd/app/app.hpp"
#include "kd/result.hpp"
#include "kd_testing/pdf_writer.hpp"

namespace kd_testing {

/// What `compare_rasters` measures.
struct RasterComparison {
  double psnr_db = 0;       ///< over the three channels; `kPsnrIdentical` when equal
  double off_share = 0;     ///< share of pixels off by more than the threshold in any channel
  int max_difference = 0;   ///< the largest channel difference
};
/// The PSNR given to identical rasters.
inline constexpr double kPsnrIdentical = 99.0;

/// Compares two RGB rasters of the same size (a size mismatch gives PSNR 0 and every pixel off).
RasterComparison compare_rasters(const PageRaster& ours, const PageRaster& theirs, int threshold);

/// The per-channel absolute difference, scaled so small faults show (×4, capped).
PageRaster difference_image(const PageRaster& a, const PageRaster& b);

/// A MuPDF raster and how long drawing it took.
struct TimedRaster {
  PageRaster raster;
  std::chrono::nanoseconds draw_time{};
};

/// MuPDF's raster of page `page` at `scale` (RGB on white, antialiasing on): drawn
/// at `supersample` times the size on the same grid and box-filtered down (1: drawn
/// at the size itself). The time is of the drawing alone, on this thread.
kd::Result<TimedRaster, std::string> mupdf_reference(const std::filesystem::path& pdf, int page, float scale,
                                                     int supersample);

/// Writes RGB rasters side by side into one PNG (a 4-pixel grey gap between them).
bool write_side_by_side_png(const std::filesystem::path& path, const std::vector<const PageRaster*>& rasters);

/// One page as the program drew it.
struct RenderedPage {
  PageRaster raster;
  bool has_transparency = false;  ///< the page has transparent content
  bool has_unsupported = false;   ///< its load logged content the program does not draw
};

/// One page switch as the window makes it (see `OffscreenPageRenderer::switch_to`).
struct PageSwitch {
  /// From the request to the end of the first frame that drew the page as it settled.
  std::chrono::nanoseconds until_complete{};
  int frames_until_complete = 0;  ///< frames run up to and with that one
  /// The page draws with a pipeline (material kind, topology, or the transparency
  /// passes) that no page shown before in this renderer drew with.
  bool new_pipelines = false;
};

/// The program's document side and render graph in one headless app: a document
/// loaded through the real loader, each page shown in turn and drawn through the
/// real passes into an offscreen texture, read back.
class OffscreenPageRenderer {
 public:
  /// Loads the whole document (every page complete), or says why it could not.
  /// Without `blend_images` images are loaded as with the settings' transparency
  /// mode "geometry only": masked and translucent images go to the opaque pass.
  /// With `synchronous_pipelines` every pipeline is compiled when first asked
  /// for, so a frame never lacks one; without, they compile in the background
  /// as in the window.
  static kd::Result<std::unique_ptr<OffscreenPageRenderer>, std::string> open(
      const std::filesystem::path& pdf, std::chrono::seconds timeout = std::chrono::seconds(120),
      bool blend_images = true, bool synchronous_pipelines = true);
  ~OffscreenPageRenderer();
  OffscreenPageRenderer(const OffscreenPageRenderer&) = delete;
  OffscreenPageRenderer& operator=(const OffscreenPageRenderer&) = delete;

  uint64_t page_count() const;
  /// Shows page `page` and draws it at `scale` (1 = 72 dpi) with `samples`
  /// samples until the read-back is steady (every upload done, every pipeline compiled).
  kd::Result<RenderedPage, std::string> render(uint64_t page, float scale, uint32_t samples = 4);
  /// Asks for page `page` as PageDown does, in a view of `width` × `height`
  /// pixels fitted to the page (kept from one switch to the next while its size
  /// holds), and runs frames, each read back, until the picture settles; a
  /// pipeline still compiling in the background is not waited for.
  kd::Result<PageSwitch, std::string> switch_to(uint64_t page, uint32_t width, uint32_t height,
                                                uint32_t samples = 4);
  /// The wall time of one more frame of the page last rendered or switched to, read back.
  std::chrono::nanoseconds time_frame();
  /// The app that draws, for tests that add draw records of their own to the
  /// shown page between two renders of it.
  kd::app::App& app();

  struct State;

 private:
  explicit OffscreenPageRenderer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kd_testing
