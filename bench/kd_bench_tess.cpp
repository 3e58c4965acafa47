// Tessellation speed: the paths of a heavy generated page (or of every page of
// the document given) are flattened, stroked and swept into colour meshes.
// Prints "name: value" lines.
#include <mupdf/fitz.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "kd/log.hpp"
#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "plugins/document/tessellation/path_sampler.hpp"

using namespace kd_core::plugins::document;

namespace {

constexpr float kTolerance = 0.25f;
constexpr int kBatch = 16;  // paints between mesh builds

// Collects paints and turns them into meshes in batches. fill and stroke sample a path into
// sampler, add its shapes to the tessellators and call paint_done, which flushes after kBatch
// paints. The caller flushes once more at the end of a page, or its last paints stay uncounted.
// main initialises the first six members by position, so their order matters.
struct Work {
  fz_context* ctx;
  PathSampler sampler;
  kd_tess::SolidTessellator tess;
  // Nothing here adds a shape to it, so the solid meshes are built with an empty clip.
  kd_tess::SolidTessellator clip;
  kd_tess::LineTessellator lines;
  kd_tess::LineTessellator line_clip = page_clip();
  bool free_segments = false;
  int pending = 0;
  std::uint64_t triangles = 0;
  std::uint64_t line_segments = 0;

  static kd_tess::LineTessellator page_clip() {
    kd_tess::LineTessellator t;
    // The corners are in device space: 612 by 792 units under the scale of 2 that both kinds of
    // run use.
    std::vector<kd_tess::Point> page{{0, 0}, {1224, 0}, {1224, 1584}, {0, 1584}};
    t.add_polygon(page, t.add_shape(kd_tess::inside_nonzero, true));
    return t;
  }
  std::uint64_t items = 0;

  void flush() {
    // A build may yield no mesh, which adds nothing. Three indices make a triangle here, and two
    // make a segment in the line mesh below.
    if (auto mesh = kd_tess::build_solid_mesh(tess, clip, kd_tess::MeshPaint{})) triangles += mesh->indices.size() / 3;
    if (auto mesh = kd_tess::build_line_mesh(lines, line_clip, free_segments, kd_tess::MeshPaint{}))
      line_segments += mesh->indices.size() / 2;
    pending = 0;
  }
  void paint_done() {
    ++items;
    // With 35 paints this flushes after the 16th and the 32nd; the other three wait for the
    // caller's flush.
    if (++pending == kBatch) flush();
  }
  void fill(const fz_path* path, bool even_odd, fz_matrix ctm) {
    // A path that cannot be sampled is left out of items as well as of the mesh.
    if (!sample_fill_path(ctx, path, ctm, kTolerance, sampler).ok()) return;
    // All subpaths share one shape, so that the fill rule sees them together and an inner contour
    // can cut a hole.
    auto shape = tess.add_shape(even_odd ? kd_tess::inside_even_odd : kd_tess::inside_nonzero, false);
    for (std::size_t i = 0; i < sampler.subpaths.size(); ++i) tess.add_polygon(sampler.subpath_points(i), shape);
    paint_done();
  }
  void stroke(const fz_path* path, const fz_stroke_state* st, fz_matrix ctm) {
    if (!sample_stroke_path(ctx, path, ctm, kTolerance, sampler).ok()) return;
    kd_tess::StrokeParams p;
    // The width stays in path units, a linewidth of 2 giving 1; the matrix goes along separately
    // in p.transform.
    p.half_width = st->linewidth * 0.5f;
    // Any join other than round and bevel is drawn as a miter, and any cap other than round and
    // square as butt.
    p.join = {st->linejoin == FZ_LINEJOIN_ROUND   ? kd_tess::JoinKind::Round
              : st->linejoin == FZ_LINEJOIN_BEVEL ? kd_tess::JoinKind::Bevel
                                                  : kd_tess::JoinKind::Miter,
              st->miterlimit};
    p.cap = st->start_cap == FZ_LINECAP_ROUND    ? kd_tess::CapStyle::Round
            : st->start_cap == FZ_LINECAP_SQUARE ? kd_tess::CapStyle::Square
                                                 : kd_tess::CapStyle::Butt;
    p.tolerance = kTolerance;
    p.transform = {ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f};
    // Empty for a stroke without dashes. It lives outside the loop because each subpath's call
    // uses it.
    std::vector<float> dash(st->dash_list, st->dash_list + st->dash_len);
    // Written as a negation so that NaN is turned away along with zero and negative widths. Such a
    // stroke does not count as a paint.
    if (!(p.half_width > 0)) return;
    for (std::size_t i = 0; i < sampler.subpaths.size(); ++i) {
      // Unlike in fill, each subpath gets a shape of its own. Its outline goes to tess, while
      // lines.edges receives edges for the line mesh.
      auto shape = kd_tess::add_outline_shape(tess, p.transform, false);
      kd_tess::stroke_subpath(tess, shape, &lines.edges,
                              {sampler.subpath_points(i), sampler.subpaths[i].closed != 0,
                               sampler.subpaths[i].has_segment != 0, sampler.subpath_tangents(i)},
                              p, {dash, st->dash_phase});
    }
    free_segments = true;
    paint_done();
  }
};

// A page of overlapping polygons, stars, curves and dashed strokes.
struct GeneratedPage {
  std::vector<fz_path*> fills, strokes;
  std::vector<bool> even_odd;
  fz_stroke_state *plain = nullptr, *dashed = nullptr;

  explicit GeneratedPage(fz_context* ctx) {
    // The fixed seed repeats the same page on every run. The order of the draws is part of that:
    // an extra call to rng changes all later paths. Another standard library may also map the
    // numbers differently.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<float> pos(0, 600), size(3, 60), unit(0, 1);
    for (int i = 0; i < 3000; ++i) {
      fz_path* p = fz_new_path(ctx);
      float cx = pos(rng), cy = pos(rng), r = size(rng);
      switch (i % 3) {
        case 0: {  // random polygon
          // i is a multiple of 3 here, so i % 9 is 0, 3 or 6 and the polygon has 3, 6 or 9
          // corners. They are placed at random in a square around the centre, so edges often
          // cross.
          int n = 3 + i % 9;
          for (int k = 0; k < n; ++k) {
            float x = cx + r * (unit(rng) * 2 - 1), y = cy + r * (unit(rng) * 2 - 1);
            if (k == 0) fz_moveto(ctx, p, x, y); else fz_lineto(ctx, p, x, y);
          }
          break;
        }
        case 1:  // star
          for (int k = 0; k < 5; ++k) {
            // Starts at minus a quarter turn and advances 144 degrees, so five points go round
            // twice and the edges cross, winding the middle twice.
            float a = -1.5707963f + k * 2.5132741f;
            if (k == 0) fz_moveto(ctx, p, cx + r * std::cos(a), cy + r * std::sin(a));
            else fz_lineto(ctx, p, cx + r * std::cos(a), cy + r * std::sin(a));
          }
          break;
        default:  // ring of two circles
          // Both circles run in the same direction. The inner disc thus has winding 2: a hole
          // under even-odd, filled under nonzero.
          for (float rr : {r, r * 0.5f}) {
            fz_moveto(ctx, p, cx + rr, cy);
            fz_curveto(ctx, p, cx + rr, cy + rr * 0.55f, cx + rr * 0.55f, cy + rr, cx, cy + rr);
            fz_curveto(ctx, p, cx - rr * 0.55f, cy + rr, cx - rr, cy + rr * 0.55f, cx - rr, cy);
            fz_curveto(ctx, p, cx - rr, cy - rr * 0.55f, cx - rr * 0.55f, cy - rr, cx, cy - rr);
            fz_curveto(ctx, p, cx + rr * 0.55f, cy - rr, cx + rr, cy - rr * 0.55f, cx + rr, cy);
            fz_closepath(ctx, p);
          }
      }
      fz_closepath(ctx, p);
      fills.push_back(p);
      // Alternates independently of the shape, so each kind meets both rules: ring 2 is even-odd,
      // ring 5 nonzero.
      even_odd.push_back(i % 2 == 0);
    }
    for (int i = 0; i < 1500; ++i) {
      fz_path* p = fz_new_path(ctx);
      float x = pos(rng), y = pos(rng);
      fz_moveto(ctx, p, x, y);
      for (int k = 0; k < 6; ++k) {
        // Each step lies between -27 and 30, so the stroke wanders around its start. Even k adds a
        // curve, odd k a line, three of each.
        x += size(rng) - 30;
        y += size(rng) - 30;
        if (k % 2) fz_lineto(ctx, p, x, y);
        else fz_curveto(ctx, p, x + 10, y - 10, x - 10, y + 10, x + 5, y + 5);
      }
      strokes.push_back(p);
    }
    plain = fz_new_stroke_state(ctx);
    plain->linewidth = 2;
    plain->linejoin = FZ_LINEJOIN_ROUND;
    plain->start_cap = FZ_LINECAP_ROUND;
    // The dash list is allocated with the state, so its length must be given here before the two
    // entries are written.
    dashed = fz_new_stroke_state_with_dash_len(ctx, 2);
    dashed->linewidth = 1.5f;
    dashed->dash_len = 2;
    dashed->dash_list[0] = 6;
    dashed->dash_list[1] = 3;
  }
  void run(Work& w) const {
    fz_matrix ctm = fz_scale(2, 2);  // the page at 144 dpi
    for (std::size_t i = 0; i < fills.size(); ++i) w.fill(fills[i], even_odd[i], ctm);
    // Every third stroke is dashed: 500 of the 1500.
    for (std::size_t i = 0; i < strokes.size(); ++i) w.stroke(strokes[i], i % 3 ? plain : dashed, ctm);
    // If all 4500 paths are painted, 281 full batches leave four for this flush, and the next
    // round starts with pending at 0.
    w.flush();
  }
  // There is no destructor, so this has to be called while ctx is still alive.
  void drop(fz_context* ctx) {
    for (fz_path* p : fills) fz_drop_path(ctx, p);
    for (fz_path* p : strokes) fz_drop_path(ctx, p);
    fz_drop_stroke_state(ctx, plain);
    fz_drop_stroke_state(ctx, dashed);
  }
};

// A device that hands every fill and stroke of a page to the tessellator.
struct TessDevice {
  // Must stay the first member: MuPDF passes back a pointer to it, and the callbacks cast that to
  // TessDevice.
  fz_device super;
  Work* work;
};
void dev_fill(fz_context*, fz_device* d, const fz_path* path, int even_odd, fz_matrix ctm, fz_colorspace*,
              const float*, float, fz_color_params) {
  reinterpret_cast<TessDevice*>(d)->work->fill(path, even_odd != 0, ctm);
}
void dev_stroke(fz_context*, fz_device* d, const fz_path* path, const fz_stroke_state* st, fz_matrix ctm,
                fz_colorspace*, const float*, float, fz_color_params) {
  reinterpret_cast<TessDevice*>(d)->work->stroke(path, st, ctm);
}

}  // namespace

int main(int argc, char** argv) {
  kd::log::use_stderr();  // standard output holds the figures only
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  fz_register_document_handlers(ctx);
  using clock = std::chrono::steady_clock;
  Work work{ctx, {}, {}, {}, {}, Work::page_clip()};
  double seconds = 0;
  std::uint64_t pages = 0;
  if (argc > 1) {
    fz_document* doc = nullptr;
    fz_try(ctx) { doc = fz_open_document(ctx, argv[1]); }
    fz_catch(ctx) {
      std::fprintf(stderr, "cannot open %s: %s\n", argv[1], fz_caught_message(ctx));
      return 1;
    }
    int count = fz_count_pages(ctx, doc);
    for (int i = 0; i < count; ++i) {
      fz_page* page = fz_load_page(ctx, doc, i);
      // MuPDF zeroes the new device and skips callbacks left null, so text, images and shadings do
      // not reach the tessellator.
      auto* dev = static_cast<TessDevice*>(fz_new_derived_device(ctx, TessDevice));
      dev->work = &work;
      dev->super.fill_path = dev_fill;
      dev->super.stroke_path = dev_stroke;
      // Loading the page is outside the timer, but interpreting its content is inside, as the
      // callbacks run during fz_run_page. The flush belongs to the page's time too.
      auto t0 = clock::now();
      fz_run_page(ctx, page, &dev->super, fz_scale(2, 2), nullptr);
      work.flush();
      seconds += std::chrono::duration<double>(clock::now() - t0).count();
      fz_close_device(ctx, &dev->super);
      fz_drop_device(ctx, &dev->super);
      fz_drop_page(ctx, page);
      ++pages;
    }
    fz_drop_document(ctx, doc);
  } else {
    GeneratedPage page(ctx);
    // The same paths are run five times and each round counts as a page, so the figures are
    // averages. Building the paths is not timed.
    for (int round = 0; round < 5; ++round) {
      auto t0 = clock::now();
      page.run(work);
      seconds += std::chrono::duration<double>(clock::now() - t0).count();
      ++pages;
    }
    page.drop(ctx);
  }
  std::printf("pages: %llu\n", static_cast<unsigned long long>(pages));
  std::printf("paths_per_page: %.0f\n", pages ? double(work.items) / pages : 0.0);
  std::printf("triangles_per_page: %.0f\n", pages ? double(work.triangles) / pages : 0.0);
  std::printf("line_segments_per_page: %.0f\n", pages ? double(work.line_segments) / pages : 0.0);
  std::printf("time_per_page_ms: %.3f\n", pages ? seconds * 1000 / pages : 0.0);
  std::printf("triangles_per_second: %.0f\n", seconds > 0 ? work.triangles / seconds : 0.0);
  // Dropped last, since dropping the document or the paths needs the context.
  fz_drop_context(ctx);
  return 0;
}
