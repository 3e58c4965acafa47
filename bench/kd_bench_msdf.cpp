// Glyph distance fields: every printable ASCII glyph of a font (a base-14 font
// by its name, or the font file given) is walked, prepared and generated at the
// glyph cache's sizes. Prints "name: value" lines.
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
#include "plugins/document/assets/glyph_cache.hpp"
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
  double scale = 0, tx = 0, ty = 0, half_range = 0;
};

// Sizes a glyph as the glyph cache does: by the size rule alone, or with the
// finer field a thin part asks for (`thin`).
bool size_glyph(Glyph& g, std::uint32_t size, bool thin) {
  const kd_msdf::Bounds b = g.shape.bounds();
  const double w = b.r - b.l, h = b.t - b.b;
  if (!(w > 0 && h > 0)) return false;
  const GlyphImageSize s = thin ? shape_image_size(g.shape, w, h, size) : glyph_image_size(w, h, size);
  g.width = s.width;
  g.height = s.height;
  g.scale = s.scale;
  g.half_range = 4.0 * 255.0 / s.alpha / s.scale;
  g.tx = s.border - b.l;
  g.ty = s.border - b.b;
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
    if (!font) {
      fz_try(ctx) { font = fz_new_base14_font(ctx, argv[1]); }
      fz_catch(ctx) { font = nullptr; }
    }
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
  // The size rule alone at three sizes, then the cache's sizes at 32 with the
  // finer fields of glyphs with thin parts.
  struct Run {
    std::uint32_t size;
    bool thin;
    const char* name;
  };
  for (const Run run : {Run{32, false, "32"}, Run{48, false, "48"}, Run{64, false, "64"}, Run{32, true, "cache_32"}}) {
    double total_us = 0, worst_us = 0, cpu_us = 0;
    std::size_t texels = 0;
    // FNV-1a over the first round's float fields: a change of the generator
    // that should keep the fields shows here first.
    std::uint64_t field_hash = 1469598103934665603ull;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
      for (Glyph& g : glyphs) {
        if (!size_glyph(g, run.size, run.thin)) continue;
        pixels.assign(3 * static_cast<std::size_t>(g.width) * g.height, 0.f);
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_micros();
        msdf_generate(g.shape, pixels.data(), g.width, g.height, g.scale, g.scale, g.tx, g.ty, -g.half_range,
                      g.half_range);
        cpu_us += thread_cpu_micros() - cpu_start;
        const double us = micros(Clock::now() - start);
        total_us += us;
        worst_us = std::max(worst_us, us);
        texels += static_cast<std::size_t>(g.width) * g.height;
        if (round == 0) {
          const auto* bytes = reinterpret_cast<const unsigned char*>(pixels.data());
          for (std::size_t i = 0; i < pixels.size() * sizeof(float); ++i)
            field_hash = (field_hash ^ bytes[i]) * 1099511628211ull;
        }
      }
    }
    const double count = double(glyphs.size()) * kRounds;
    std::printf("generate_%s_us_per_glyph: %.2f\n", run.name, count ? total_us / count : 0.0);
    std::printf("generate_%s_cpu_us_per_glyph: %.2f\n", run.name, count ? cpu_us / count : 0.0);
    std::printf("generate_%s_us_worst: %.2f\n", run.name, worst_us);
    std::printf("generate_%s_mtexels_per_s: %.2f\n", run.name, total_us ? texels / total_us : 0.0);
    std::printf("generate_%s_texels_per_glyph: %.0f\n", run.name, count ? texels / count : 0.0);
    std::printf("generate_%s_field_hash: %016llx\n", run.name, static_cast<unsigned long long>(field_hash));
  }
  // The search for thin parts alone, and how many glyphs get a finer field.
  std::size_t finer = 0;
  const auto thin_start = Clock::now();
  for (const Glyph& g : glyphs) {
    const kd_msdf::Bounds b = g.shape.bounds();
    finer += shape_image_size(g.shape, b.r - b.l, b.t - b.b, 32).alpha < 255;
  }
  const double thin_us = micros(Clock::now() - thin_start);
  std::printf("thin_part_us_per_glyph: %.2f\n", glyphs.empty() ? 0.0 : thin_us / glyphs.size());
  std::printf("glyphs_with_finer_fields_32: %zu\n", finer);
  fz_drop_font(ctx, font);
  return 0;
}
