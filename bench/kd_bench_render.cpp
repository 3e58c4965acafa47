// Whole pages drawn headless through the program's loader, page assets, render
// graph and passes, captured through the screenshot path (tiles of a 512 × 512
// view, read back and assembled, as a saved screenshot is) and compared with
// MuPDF's raster of the same page. Prints "name: value" lines; `render_ms_median`
// is a whole capture, `view_frame_ms_median` one redraw of the page in a view of
// its size, and `tile_ms_median` one tile of a 4096 × 4096 capture of page 1.
// First, each page is switched to as PageDown does, in a view of the window's
// default size with pipelines compiled in the background as in the window:
// `switch_ms_*` from the request to the first frame that draws the page
// complete, `first_switch_ms` for the first page that needs pipelines no page
// before it drew with.
//
//   kd_bench_render FILE [--scale S] [--pages A-B] [--out DIR] [--ref-supersample N]
//   kd_bench_render --write-documents DIR   (writes the generated documents to run it on)
//
// --scale 1 draws at 72 dpi; --pages takes 1-based inclusive numbers; --out
// writes "ours | MuPDF | difference" PNGs of the worst pages; MuPDF's raster is
// drawn at N times the size and box-filtered down (default 4: at small sizes
// MuPDF moves glyph origins to its pixel grid), 1 compares with it at the size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <future>
#include <optional>
#include <mupdf/fitz.h>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"
#include "plugins/document/document.hpp"
#include "plugins/telvo_app/window/window_state.hpp"
#include "plugins/telvo_render/pipeline_warmup.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"

namespace {

using Ms = std::chrono::duration<double, std::milli>;
namespace shot = kd_core::plugins::telvo_render::screenshot;

/// The side of the view the screenshots are drawn from: pages come out in several tiles.
constexpr uint32_t kTileSide = 512;

/// A page as the screenshot path delivers it, and the wall time from the
/// request to the delivered image.
struct Captured {
  kd_testing::PageRaster raster;
  std::chrono::nanoseconds time{};
};

/// Page captures from the renderer's camera, retargeted to a tile-sized view.
class PageCapture {
 public:
  explicit PageCapture(kd::app::App& app) : app_(app) {}

  /// Points the camera at a view of kTileSide² pixels (after each `render`, which makes a new camera).
  kd::Result<kd::Unit, std::string> use_tile_view() {
    const auto& device = app_.world().resource<kd::render::RenderDevice>().device;
    auto t = device.create_texture({"BenchTileView", {kTileSide, kTileSide, 1}, 1, 1, kd::gpu::TextureDimension::d2,
                                    kd::gpu::TextureFormat::rgba8unorm,
                                    kd::gpu::TextureUsage::RENDER_ATTACHMENT | kd::gpu::TextureUsage::COPY_SRC, {}});
    if (!t) return kd::Err("no tile view: " + t.error().message);
    auto view = t->create_view();
    if (!view) return kd::Err("no tile view: " + view.error().message);
    auto cameras = app_.world().query<kd::render::Camera>();
    if (cameras.size() != 1) return kd::Err(std::string("the renderer has no single camera"));
    camera_ = std::get<0>(cameras[0]);
    std::get<1>(cameras[0]).write().target = kd::render::RenderTarget::texture(*view);
    tile_view_ = *t;
    for (int i = 0; i < 2; ++i) app_.update();  // the view's textures and bind groups at the new size
    return kd::Unit{};
  }

  /// The page's pixel box at `scale` (MuPDF's rounded-out bounds), in pixels.
  static fz_irect page_box(const kd_core::plugins::document::Document& d, uint64_t page, float scale) {
    const auto [x0, y0, x1, y1] = *d.page_bounds[page];
    return fz_round_rect(fz_transform_rect(fz_rect{x0, -y1, x1, -y0}, fz_scale(scale, scale)));
  }

  /// A capture of the world rectangle that `box` covers at `scale`, W × H pixels.
  kd::Result<Captured, std::string> capture(fz_irect box, float scale, uint32_t W, uint32_t H) {
    const kd::render::Rect world{{float(box.x0) / scale, -float(box.y1) / scale},
                                 {float(box.x1) / scale, -float(box.y0) / scale}};
    auto view = shot::page_capture_view(world);
    if (!view) return kd::Err(view.error().message);
    auto delivered = std::make_shared<std::promise<shot::ScreenshotImage>>();
    auto image = delivered->get_future();
    const auto start = std::chrono::steady_clock::now();
    auto sent = app_.world().resource_mut<shot::ScreenshotRequests>().insert(
        camera_, {*view, shot::ScreenshotCallback::make([delivered](shot::ScreenshotImage i) { delivered->set_value(std::move(i)); }),
                  {W, H}});
    if (!sent) return kd::Err(sent.error().message);
    app_.update();
    if (image.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return kd::Err(std::string("the screenshot was not delivered (see the log)"));
    const shot::ScreenshotImage got = image.get();
    Captured out;
    out.time = std::chrono::steady_clock::now() - start;
    out.raster = kd_testing::PageRaster{int(got.width), int(got.height), *got.pixels};
    return out;
  }

 private:
  kd::app::App& app_;
  kd::app::Entity camera_;
  kd::gpu::Texture tile_view_;
};

struct Options {
  std::filesystem::path file;
  float scale = 1.0f;
  uint64_t first = 1, last = 0;  // 0: to the end
  std::filesystem::path out;
  int supersample = 4;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--scale") {
      const char* v = value();
      if (!v || (o.scale = std::strtof(v, nullptr)) <= 0) return false;
    } else if (a == "--pages") {
      const char* v = value();
      if (!v) return false;
      const std::string r = v;
      const size_t dash = r.find('-');
      o.first = std::strtoull(r.substr(0, dash).c_str(), nullptr, 10);
      o.last = dash == std::string::npos ? o.first : std::strtoull(r.substr(dash + 1).c_str(), nullptr, 10);
      if (o.first == 0 || (o.last != 0 && o.last < o.first)) return false;
    } else if (a == "--out") {
      const char* v = value();
      if (!v) return false;
      o.out = v;
    } else if (a == "--ref-supersample") {
      const char* v = value();
      if (!v || (o.supersample = std::atoi(v)) < 1) return false;
    } else if (o.file.empty() && !a.starts_with("--")) {
      o.file = a;
    } else {
      return false;
    }
  }
  return !o.file.empty();
}

struct PageFigures {
  uint64_t page = 0;  // 1-based
  kd_testing::RasterComparison diff;
  bool transparency = false, unsupported = false;
  double render_ms = 0, mupdf_ms = 0;
  double view_frame_ms = 0;  // one redraw of the page in the page-sized view, read back
  kd_testing::PageRaster ours, theirs;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
/// The value a tenth of the way up (nearest rank).
double p10(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(double(v.size() - 1) * 0.1 + 0.5)];
}

void print_group(const char* suffix, const std::vector<const PageFigures*>& pages) {
  std::vector<double> psnr, off;
  for (const PageFigures* p : pages) {
    psnr.push_back(p->diff.psnr_db);
    off.push_back(p->diff.off_share * 100.0);
  }
  const double min = psnr.empty() ? 0 : *std::min_element(psnr.begin(), psnr.end());
  std::printf("psnr_median%s_db: %.2f\n", suffix, median(psnr));
  std::printf("psnr_p10%s_db: %.2f\n", suffix, p10(psnr));
  std::printf("psnr_min%s_db: %.2f\n", suffix, min);
  std::printf("pixels_off16_median%s_pct: %.3f\n", suffix, median(off));
}

/// Page switches in a window-sized view, on a renderer of their own whose
/// pipelines compile in the background, before anything else has compiled them.
int print_switches(const Options& o) {
  auto renderer = kd_testing::OffscreenPageRenderer::open(o.file, std::chrono::seconds(120), true, false);
  if (!renderer) {
    std::fprintf(stderr, "kd_bench_render: %s\n", renderer.error().c_str());
    return 1;
  }
  const uint64_t count = (*renderer)->page_count();
  const uint64_t last = o.last == 0 ? count : std::min(o.last, count);
  constexpr auto window = kd_core::plugins::telvo_app::window::kDefaultWindowState;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "kd_bench_render: %s\n", why.c_str());
    return 1;
  };
  // The first page is shown as the document opens; the switches count from there.
  if (auto shown = (*renderer)->switch_to(o.first - 1, window.width, window.height); !shown) return fail(shown.error());
  // As in the window, where the first PageDown comes after the document's
  // pipelines have had their first draws: frames run until none is left.
  const auto warm_start = std::chrono::steady_clock::now();
  const auto& warmup =
      (*renderer)->app().render_app().world().resource<kd_core::plugins::telvo_render::warmup::PipelineWarmup>();
  while (warmup.pending() > 0 && std::chrono::steady_clock::now() - warm_start < std::chrono::seconds(30))
    (void)(*renderer)->time_frame();
  (void)(*renderer)->time_frame();  // its read-back waits for the warm-up draws
  const double warmup_ms = Ms(std::chrono::steady_clock::now() - warm_start).count();
  std::vector<double> switch_ms;
  double over_frame_max = 0, first_ms = 0;
  uint64_t worst_page = 0, first_page = 0;
  int frames_max = 0;
  for (uint64_t p = o.first + 1; p <= last; ++p) {
    auto s = (*renderer)->switch_to(p - 1, window.width, window.height);
    if (!s) return fail(s.error());
    std::vector<double> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(Ms((*renderer)->time_frame()).count());
    const double ms = Ms(s->until_complete).count(), frame = median(frames);
    if (switch_ms.empty() || ms > *std::max_element(switch_ms.begin(), switch_ms.end())) worst_page = p;
    switch_ms.push_back(ms);
    over_frame_max = std::max(over_frame_max, frame > 0 ? ms / frame : 0.0);
    frames_max = std::max(frames_max, s->frames_until_complete);
    if (std::getenv("KD_BENCH_VERBOSE"))
      std::fprintf(stderr, "switch to page %llu: %.2f ms, %d frames, then %.2f ms a frame%s\n",
                   static_cast<unsigned long long>(p), ms, s->frames_until_complete, frame,
                   s->new_pipelines ? ", new pipelines" : "");
    if (s->new_pipelines && first_page == 0) {
      first_page = p;
      first_ms = ms;
    }
  }
  std::printf("switches: %zu\n", switch_ms.size());
  std::printf("switch_ms_median: %.2f\n", median(switch_ms));
  std::printf("switch_ms_max: %.2f\n", switch_ms.empty() ? 0.0 : *std::max_element(switch_ms.begin(), switch_ms.end()));
  std::printf("switch_max_page: %llu\n", static_cast<unsigned long long>(worst_page));
  std::printf("switch_frames_max: %d\n", frames_max);
  std::printf("switch_over_frame_max: %.2f\n", over_frame_max);
  std::printf("first_switch_ms: %.2f\n", first_ms);
  std::printf("first_switch_page: %llu\n", static_cast<unsigned long long>(first_page));
  std::printf("warmup_ms: %.2f\n", warmup_ms);
  std::printf("warmup_pipelines: %zu\n", warmup.warmed_count());
  std::printf("warmup_left: %zu\n", warmup.pending());
  return 0;
}

/// The generated documents the figures are recorded on: mixed content with
/// images, transparency, groups and layers; a dense vector manual with text;
/// a typeset manual in embedded fonts; a plot with its text in Type 3 fonts;
/// the project's sample.
int write_documents(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::pair<const char*, std::string> docs[] = {{"mixed.pdf", kd_testing::mixed_document(30)},
                                                       {"manual.pdf", kd_testing::vector_manual(20, 400)},
                                                       {"typeset.pdf", kd_testing::typeset_manual(20)},
                                                       {"type3.pdf", kd_testing::type3_document()},
                                                       {"sample.pdf", kd_testing::sample_document()}};
  for (const auto& [name, bytes] : docs) {
    if (!kd_testing::write_file(dir / name, bytes)) {
      std::fprintf(stderr, "kd_bench_render: could not write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-documents") return write_documents(argv[2]);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: kd_bench_render FILE [--scale S] [--pages A-B] [--out DIR] [--ref-supersample N]\n");
    return 2;
  }
  kd::log::use_stderr();  // standard output holds the figures only
  if (!std::getenv("KD_BENCH_NO_SWITCHES"))
    if (int failed = print_switches(o)) return failed;
  auto renderer = kd_testing::OffscreenPageRenderer::open(o.file);
  if (!renderer) {
    std::fprintf(stderr, "kd_bench_render: %s\n", renderer.error().c_str());
    return 1;
  }
  const uint64_t count = (*renderer)->page_count();
  const uint64_t last = o.last == 0 ? count : std::min(o.last, count);
  kd::app::App& app = (*renderer)->app();
  PageCapture capture(app);
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "kd_bench_render: %s\n", why.c_str());
    return 1;
  };
  // More redraws per page give a profiler a frame to look at.
  const int redraws = std::getenv("KD_BENCH_REDRAWS") ? std::max(1, std::atoi(std::getenv("KD_BENCH_REDRAWS"))) : 3;
  std::vector<PageFigures> figures;
  // How far a capture is from the view's own frame of the page: the largest
  // channel difference and the largest share of pixels off by more than 16.
  int tiled_vs_view = 0;
  double tiled_vs_view_off = 0;
  for (uint64_t p = o.first; p <= last; ++p) {
    auto direct = (*renderer)->render(p - 1, o.scale, 4);  // shows the page and waits for its uploads
    if (!direct) return fail(direct.error());
    // What a redraw costs on screen, apart from the capture's tiles and read-backs.
    std::vector<double> view_frames;
    for (int i = 0; i < redraws; ++i) view_frames.push_back(Ms((*renderer)->time_frame()).count());
    if (auto ok = capture.use_tile_view(); !ok) return fail(ok.error());
    const fz_irect box = PageCapture::page_box(app.world().resource<kd_core::plugins::document::Document>(), p - 1, o.scale);
    const uint32_t w = uint32_t(box.x1 - box.x0), h = uint32_t(box.y1 - box.y0);
    std::vector<double> frames;
    std::optional<Captured> ours;
    for (int i = 0; i < 3; ++i) {
      auto c = capture.capture(box, o.scale, w, h);
      if (!c) return fail(c.error());
      frames.push_back(Ms(c->time).count());
      ours = std::move(*c);
    }
    const auto vs_view = kd_testing::compare_rasters(ours->raster, direct->raster, 16);
    tiled_vs_view = std::max(tiled_vs_view, vs_view.max_difference);
    tiled_vs_view_off = std::max(tiled_vs_view_off, vs_view.off_share);
    auto ref = kd_testing::mupdf_reference(o.file, int(p - 1), o.scale, o.supersample);
    auto timed = o.supersample == 1 ? ref : kd_testing::mupdf_reference(o.file, int(p - 1), o.scale, 1);
    if (!ref || !timed) {
      std::fprintf(stderr, "kd_bench_render: %s\n", (!ref ? ref : timed).error().c_str());
      return 1;
    }
    PageFigures f;
    f.page = p;
    f.diff = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
    f.transparency = direct->has_transparency;
    f.unsupported = direct->has_unsupported;
    f.render_ms = median(frames);  // from the request to the assembled image
    f.view_frame_ms = median(view_frames);
    f.mupdf_ms = Ms(timed->draw_time).count();
    if (std::getenv("KD_BENCH_VERBOSE"))
      std::fprintf(stderr, "page %llu%s: %.2f ms a redraw, MuPDF %.2f ms, %.2f dB\n", static_cast<unsigned long long>(p),
                   f.transparency ? " (transparent)" : "", f.view_frame_ms, f.mupdf_ms, f.diff.psnr_db);
    f.ours = std::move(ours->raster);
    f.theirs = std::move(ref->raster);
    figures.push_back(std::move(f));
  }

  std::vector<const PageFigures*> all, other, transparent;
  size_t unsupported = 0, transparency = 0;
  std::vector<double> render_ms, mupdf_ms, view_ms, transparent_view_ms, transparent_mupdf_ms;
  for (const PageFigures& f : figures) {
    view_ms.push_back(f.view_frame_ms);
    if (f.transparency) {
      transparent_view_ms.push_back(f.view_frame_ms);
      transparent_mupdf_ms.push_back(f.mupdf_ms);
    }
    all.push_back(&f);
    unsupported += f.unsupported;
    transparency += f.transparency;
    if (!f.unsupported) other.push_back(&f);
    if (!f.unsupported && f.transparency) transparent.push_back(&f);
    render_ms.push_back(f.render_ms);
    mupdf_ms.push_back(f.mupdf_ms);
  }
  std::printf("pages: %zu\n", figures.size());
  std::printf("pages_with_unsupported: %zu\n", unsupported);
  std::printf("pages_with_transparency: %zu\n", transparency);
  print_group("", other);
  print_group("_all", all);
  print_group("_transparency", transparent);
  const double ours_ms = median(render_ms), theirs_ms = median(mupdf_ms);
  std::printf("render_ms_median: %.2f\n", ours_ms);
  std::printf("mupdf_raster_ms_median: %.2f\n", theirs_ms);
  std::printf("redraw_ratio: %.3f\n", theirs_ms > 0 ? ours_ms / theirs_ms : 0.0);
  const double view_frame_ms = median(view_ms);
  std::printf("view_frame_ms_median: %.2f\n", view_frame_ms);
  std::printf("view_redraw_ratio: %.3f\n", theirs_ms > 0 ? view_frame_ms / theirs_ms : 0.0);
  // The pages with transparent content alone, against MuPDF on the same pages.
  const double transparent_theirs = median(transparent_mupdf_ms);
  std::printf("view_frame_ms_median_transparency: %.2f\n", median(transparent_view_ms));
  std::printf("view_redraw_ratio_transparency: %.3f\n",
              transparent_theirs > 0 ? median(transparent_view_ms) / transparent_theirs : 0.0);
  std::printf("tiled_vs_view_max_difference: %d\n", tiled_vs_view);
  std::printf("tiled_vs_view_pixels_off16_max_pct: %.4f\n", tiled_vs_view_off * 100.0);

  // One page saved large: 4096 × 4096 pixels from the 512 × 512 view, 64 tiles.
  if (!figures.empty()) {
    auto direct = (*renderer)->render(o.first - 1, o.scale, 4);
    if (!direct) return fail(direct.error());
    if (auto ok = capture.use_tile_view(); !ok) return fail(ok.error());
    app.render_app().world().insert_resource(shot::ScreenshotTileTimes{});
    const fz_irect box = PageCapture::page_box(app.world().resource<kd_core::plugins::document::Document>(), o.first - 1, o.scale);
    auto big = capture.capture(box, o.scale, 4096, 4096);
    if (!big) return fail(big.error());
    std::vector<double> tile_ms;
    for (auto t : app.render_app().world().resource<shot::ScreenshotTileTimes>().tiles) tile_ms.push_back(Ms(t).count());
    std::printf("tile_ms_median: %.2f\n", median(tile_ms));
    std::printf("tiles_4096: %zu\n", tile_ms.size());
    std::printf("capture_4096_ms: %.2f\n", Ms(big->time).count());
  }

  std::vector<const PageFigures*> worst = all;
  std::sort(worst.begin(), worst.end(),
            [](const PageFigures* a, const PageFigures* b) { return a->diff.psnr_db < b->diff.psnr_db; });
  worst.resize(std::min<size_t>(worst.size(), 5));
  for (size_t i = 0; i < worst.size(); ++i) {
    const PageFigures& f = *worst[i];
    std::printf("worst_%zu_page: %llu\n", i + 1, static_cast<unsigned long long>(f.page));
    std::printf("worst_%zu_psnr_db: %.2f\n", i + 1, f.diff.psnr_db);
    std::printf("worst_%zu_pixels_off16_pct: %.3f\n", i + 1, f.diff.off_share * 100.0);
  }
  if (!o.out.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    if (ec) {
      std::fprintf(stderr, "kd_bench_render: cannot make %s: %s\n", o.out.c_str(), ec.message().c_str());
      return 1;
    }
    for (const PageFigures* f : worst) {
      const kd_testing::PageRaster diff = kd_testing::difference_image(f->ours, f->theirs);
      const auto path = o.out / ("page_" + std::to_string(f->page) + ".png");
      if (!kd_testing::write_side_by_side_png(path, {&f->ours, &f->theirs, &diff}))
        std::fprintf(stderr, "kd_bench_render: could not write %s\n", path.c_str());
    }
  }
  return 0;
}
