// Whole pages drawn headless through the program's loader, page assets, render
// graph and passes, read back and compared with MuPDF's raster of the same page.
// Prints "name: value" lines.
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

#include "kd/log.hpp"
#include "kd_testing/page_render.hpp"
#include "kd_testing/pdf_writer.hpp"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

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

/// The generated documents the figures are recorded on: mixed content with
/// images, transparency, groups and layers; a dense vector manual with text;
/// the project's sample.
int write_documents(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::pair<const char*, std::string> docs[] = {{"mixed.pdf", kd_testing::mixed_document(30)},
                                                       {"manual.pdf", kd_testing::vector_manual(20, 400)},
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
  auto renderer = kd_testing::OffscreenPageRenderer::open(o.file);
  if (!renderer) {
    std::fprintf(stderr, "kd_bench_render: %s\n", renderer.error().c_str());
    return 1;
  }
  const uint64_t count = (*renderer)->page_count();
  const uint64_t last = o.last == 0 ? count : std::min(o.last, count);
  std::vector<PageFigures> figures;
  for (uint64_t p = o.first; p <= last; ++p) {
    auto ours = (*renderer)->render(p - 1, o.scale, 4);
    if (!ours) {
      std::fprintf(stderr, "kd_bench_render: %s\n", ours.error().c_str());
      return 1;
    }
    std::vector<double> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(Ms((*renderer)->time_frame()).count());
    auto ref = kd_testing::mupdf_reference(o.file, int(p - 1), o.scale, o.supersample);
    auto timed = o.supersample == 1 ? ref : kd_testing::mupdf_reference(o.file, int(p - 1), o.scale, 1);
    if (!ref || !timed) {
      std::fprintf(stderr, "kd_bench_render: %s\n", (!ref ? ref : timed).error().c_str());
      return 1;
    }
    PageFigures f;
    f.page = p;
    f.diff = kd_testing::compare_rasters(ours->raster, ref->raster, 16);
    f.transparency = ours->has_transparency;
    f.unsupported = ours->has_unsupported;
    f.render_ms = median(frames);
    f.mupdf_ms = Ms(timed->draw_time).count();
    f.ours = std::move(ours->raster);
    f.theirs = std::move(ref->raster);
    figures.push_back(std::move(f));
  }

  std::vector<const PageFigures*> all, other, transparent;
  size_t unsupported = 0, transparency = 0;
  std::vector<double> render_ms, mupdf_ms;
  for (const PageFigures& f : figures) {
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
