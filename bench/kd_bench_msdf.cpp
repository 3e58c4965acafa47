// Glyph distance fields: every printable ASCII glyph of a font (a base-14 font,
// or the font file given) is walked, prepared and generated at the glyph
// cache's sizes. Prints "name: value" lines.
#include <mupdf/fitz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/msdf_shape.hpp"

using namespace kd_core::plugins::document;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// This thread's CPU time: unlike the wall clock it leaves out time spent
// waiting for a core on a busy machine.
double thread_cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3;
}

struct Glyph {
  kd_msdf::Shape shape;
  std::uint32_t width = 0, height = 0;
  double scale = 0, tx = 0, ty = 0;
};

// The glyph cache's size rule for a desired long side of `size` texels.
bool size_glyph(Glyph& g, std::uint32_t size) {
  const kd_msdf::Bounds b = g.shape.bounds();
  const double w = b.r - b.l, h = b.t - b.b;
  if (!(w > 0 && h > 0)) return false;
  const double dmax = 4.0 * size;
  if (w > h) {
    g.width = static_cast<std::uint32_t>(std::clamp(std::floor(12 * w / h), double(size), dmax));
    g.scale = ((g.width - 8) - std::ldexp(1.0, -22)) / w;
    g.height = std::min(g.width, static_cast<std::uint32_t>(std::ceil(h * g.scale)) + 8);
  } else {
    g.height = static_cast<std::uint32_t>(std::clamp(std::floor(12 * h / w), double(size), dmax));
    g.scale = ((g.height - 8) - std::ldexp(1.0, -22)) / h;
    g.width = std::min(g.height, static_cast<std::uint32_t>(std::ceil(w * g.scale)) + 8);
  }
  const double border = (4 + std::ldexp(1.0, -23)) / g.scale;
  g.tx = border - b.l;
  g.ty = border - b.b;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kd::log::use_stderr();  // standard output holds the figures only
  fz_context* ctx = kd_mupdf::thread_context();
  fz_font* font = nullptr;
  std::string name = "Helvetica";
  if (argc > 1) {
    name = argv[1];
    fz_try(ctx) { font = fz_new_font_from_file(ctx, nullptr, argv[1], 0, 0); }
    fz_catch(ctx) { font = nullptr; }
  } else {
    font = fz_new_base14_font(ctx, "Helvetica");
  }
  if (!font) {
    std::fprintf(stderr, "cannot load font %s\n", name.c_str());
    return 1;
  }

  // Walk and prepare once; generation is what is timed per size.
  std::vector<Glyph> glyphs;
  const auto prepare_start = Clock::now();
  for (int ch = 33; ch < 127; ++ch) {
    const int gid = fz_encode_character(ctx, font, ch);
    kd_mupdf::ErrorSlot error;
    fz_path* outline = try_outline_glyph(ctx, font, gid, &fz_identity, error.out());
    if (!outline) continue;
    Glyph g;
    MsdfWalkState state{0, 0, &g.shape, nullptr};
    try_walk_path(ctx, outline, &msdf_path_walker(), &state, error.out());
    fz_drop_path(ctx, outline);
    if (error.failed()) continue;
    std::erase_if(g.shape.contours, [](const kd_msdf::Contour& c) { return c.edges.empty(); });
    g.shape.normalize();
    kd_msdf::edge_coloring_simple(g.shape, 3.0, 0);
    if (!g.shape.contours.empty()) glyphs.push_back(std::move(g));
  }
  const double prepare_us = micros(Clock::now() - prepare_start);
  std::size_t edges = 0;
  for (const Glyph& g : glyphs) edges += g.shape.edge_count();

  std::printf("font: %s\n", name.c_str());
  std::printf("glyphs: %zu\n", glyphs.size());
  std::printf("edges_per_glyph: %.1f\n", glyphs.empty() ? 0.0 : double(edges) / glyphs.size());
  std::printf("walk_and_prepare_us_per_glyph: %.2f\n", glyphs.empty() ? 0.0 : prepare_us / glyphs.size());
  std::vector<float> pixels;
  for (std::uint32_t size : {32u, 48u, 64u}) {
    double total_us = 0, worst_us = 0, cpu_us = 0;
    std::size_t texels = 0;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
      for (Glyph& g : glyphs) {
        if (!size_glyph(g, size)) continue;
        pixels.assign(3 * static_cast<std::size_t>(g.width) * g.height, 0.f);
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_micros();
        msdf_generate(g.shape, pixels.data(), g.width, g.height, g.scale, g.scale, g.tx, g.ty,
                      -1 / g.scale, 0.2 / g.scale);
        cpu_us += thread_cpu_micros() - cpu_start;
        const double us = micros(Clock::now() - start);
        total_us += us;
        worst_us = std::max(worst_us, us);
        texels += static_cast<std::size_t>(g.width) * g.height;
      }
    }
    const double count = double(glyphs.size()) * kRounds;
    std::printf("generate_%u_us_per_glyph: %.2f\n", size, count ? total_us / count : 0.0);
    std::printf("generate_%u_cpu_us_per_glyph: %.2f\n", size, count ? cpu_us / count : 0.0);
    std::printf("generate_%u_us_worst: %.2f\n", size, worst_us);
    std::printf("generate_%u_mtexels_per_s: %.2f\n", size, total_us ? texels / total_us : 0.0);
  }
  fz_drop_font(ctx, font);
  return 0;
}
