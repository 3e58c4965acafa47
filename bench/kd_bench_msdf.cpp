// Glyph distance fields: every printable ASCII glyph of a font (a base-14 font
// by its name, or the font file given) is walked, prepared and generated at the
// glyph cache's sizes. Prints "name: value" lines.
//   kd_bench_msdf --fields OUT DOC...  writes the cache's field of every glyph
//                                      the documents draw, in the order drawn
//   kd_bench_msdf --compare A B        compares two such files byte by byte
#include <mupdf/fitz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kd/log.hpp"
#include "kd_mupdf/context.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/assets/msdf_shape.hpp"

using namespace kd_core::plugins::document;

namespace {

using Clock = std::chrono::steady_clock;

// Benchmarks distance field generation, and can also dump the cache's fields to a file or diff two
// dumps. In the benchmark, main turns a font's characters into prepared shapes once, then for each
// run has size_glyph work out dimensions and placement before the timed generator call fills a
// shared pixel buffer. The dump instead runs document pages through a MuPDF device whose text
// callbacks gather distinct glyphs, then writes what a GlyphCache builds for them. The comparison
// reads two dumps in lockstep, so both must list the same glyphs in the same order. Figures go to
// standard output and errors to standard error.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// This thread's CPU time: unlike the wall clock it leaves out time spent
// waiting for a core on a busy machine.
double thread_cpu_micros() {
  // The value is meaningful only as a difference between two readings on one thread. 2 s and
  // 500000 ns, for instance, come out as 2000500.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3;
}

// The shape is filled once in main. The other fields belong to the latest size_glyph call and are
// overwritten for each run, so they must not be read before a call has returned true.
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
  // Written as a negated test so that NaN extents are refused along with empty or inverted boxes.
  // On false the earlier width, height and scale stay in place, so the caller has to skip the
  // glyph.
  if (!(w > 0 && h > 0)) return false;
  const GlyphImageSize s = thin ? shape_image_size(g.shape, w, h, size) : glyph_image_size(w, h, size);
  g.width = s.width;
  g.height = s.height;
  g.scale = s.scale;
  // Dividing by scale turns a distance in texels into shape units. An alpha of 255 gives 4 texels
  // on each side, or 0.125 units at a scale of 32; a smaller alpha widens the range, so 127 gives
  // about 8 texels.
  g.half_range = 4.0 * 255.0 / s.alpha / s.scale;
  // Moves the box's left edge to the border, in shape units. With b.l = -0.1 and a border of
  // 0.125, tx is 0.225 and the edge lands at 0.125; ty does the same for the bottom edge.
  g.tx = s.border - b.l;
  g.ty = s.border - b.b;
  return true;
}
// Every (font, glyph) a device is handed text with, in the order first met.
struct GlyphCollector {
  // Must stay the first member: MuPDF hands the callbacks a plain fz_device pointer, and collect
  // casts it back to the whole struct. The two pointers below are borrowed from write_fields,
  // which has to outlive the device.
  fz_device super;
  std::vector<std::pair<fz_font*, int>>* order;
  std::set<std::pair<fz_font*, int>>* seen;
};

void collect(fz_context* ctx, fz_device* dev, const fz_text* text) {
  auto* c = reinterpret_cast<GlyphCollector*>(dev);
  for (const fz_text_span* span = text->head; span; span = span->next)
    for (int i = 0; i < span->len; ++i) {
      // The key holds no size or transform, so a glyph drawn at several sizes counts once, while
      // the same glyph number in another font object counts separately.
      const std::pair<fz_font*, int> key{span->font, span->items[i].gid};
      // MuPDF gives a negative glyph number to text items without a glyph of their own. They are
      // rejected before the insert, and a failed insert means the pair was already recorded.
      if (key.second < 0 || !c->seen->insert(key).second) continue;
      // The set compares fonts by address, so the reference also prevents a font freed with its
      // page from having its address reused by another font, which would then look already seen.
      // One reference is taken per pair, not per font.
      fz_keep_font(ctx, key.first);
      c->order->push_back(key);
    }
}
void collect_fill(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix, fz_colorspace*, const float*,
                  float, fz_color_params) {
  collect(ctx, dev, text);
}
void collect_stroke(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix,
                    fz_colorspace*, const float*, float, fz_color_params) {
  collect(ctx, dev, text);
}
void collect_clip(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix, fz_rect) {
  collect(ctx, dev, text);
}
void collect_clip_stroke(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix,
                         fz_rect) {
  collect(ctx, dev, text);
}
// Invisible text, such as the searchable layer over a scanned page, arrives here, so its glyphs
// are recorded as well.
void collect_ignore(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix) { collect(ctx, dev, text); }

// One record per glyph: its width, height and RGBA bytes.
int write_fields(const char* out_path, int count, char** docs) {
  fz_context* ctx = kd_mupdf::thread_context();
  std::ofstream out(out_path, std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", out_path);
    return 1;
  }
  std::size_t written = 0;
  for (int d = 0; d < count; ++d) {
    // The cache, list and set start afresh for each document, so a glyph that two documents share
    // is written once for each of them.
    GlyphCache cache(32);
    std::vector<std::pair<fz_font*, int>> order;
    std::set<std::pair<fz_font*, int>> seen;
    fz_document* volatile doc = nullptr;  // set inside fz_try, read in fz_catch
    fz_try(ctx) {
      doc = fz_open_document(ctx, docs[d]);
      const int pages = fz_count_pages(ctx, doc);
      for (int i = 0; i < pages; ++i) {
        fz_page* page = fz_load_page(ctx, doc, i);
        // MuPDF zeroes the allocation and skips null callbacks, so paths, images and shadings are
        // passed over without any handler. The size has to be that of the whole struct to leave
        // room for the two pointers.
        auto* dev = reinterpret_cast<GlyphCollector*>(fz_new_device_of_size(ctx, sizeof(GlyphCollector)));
        dev->order = &order;
        dev->seen = &seen;
        dev->super.fill_text = collect_fill;
        dev->super.stroke_text = collect_stroke;
        dev->super.clip_text = collect_clip;
        dev->super.clip_stroke_text = collect_clip_stroke;
        dev->super.ignore_text = collect_ignore;
        fz_run_page(ctx, page, &dev->super, fz_identity, nullptr);
        // MuPDF expects a device to be closed before it is dropped, and the drop warns if it was
        // not.
        fz_close_device(ctx, &dev->super);
        fz_drop_device(ctx, &dev->super);
        fz_drop_page(ctx, page);
      }
    }
    fz_catch(ctx) {
      std::fprintf(stderr, "cannot read %s: %s\n", docs[d], fz_caught_message(ctx));
      // If opening the document was what failed, doc is still null, which MuPDF's drop functions
      // accept.
      fz_drop_document(ctx, doc);
      return 1;
    }
    for (const auto& [font, gid] : order) {
      // The entry is built before get looks it up, on this thread's turn through the list, so the
      // records follow the order of first use rather than the order in which builds finish.
      cache.wait_or_build(font, static_cast<std::uint32_t>(gid));
      auto entry = cache.get(font, static_cast<std::uint32_t>(gid));
      // A glyph without an image still gets a record of two zeros and no pixel bytes. Leaving it
      // out would shift the records after it and pair different glyphs in compare_fields.
      std::uint32_t w = 0, h = 0;
      const std::vector<std::uint8_t>* bytes = nullptr;
      if (entry && (*entry)->image && (*entry)->image->pixels) {
        w = (*entry)->image->width;
        h = (*entry)->image->height;
        bytes = (*entry)->image->pixels.get();
      }
      // The header is two 32-bit integers in the machine's own byte order. No byte count is
      // stored: the reader derives it as 4 * width * height, so any change to the layout has to be
      // made in compare_fields too.
      out.write(reinterpret_cast<const char*>(&w), sizeof w);
      out.write(reinterpret_cast<const char*>(&h), sizeof h);
      if (bytes) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      ++written;
    }
    // Gives back the references taken in collect, one per pair, so a font with 50 recorded glyphs
    // is dropped 50 times. This has to wait until the cache has finished reading the fonts.
    for (const auto& [font, gid] : order) fz_drop_font(ctx, font);
    fz_drop_document(ctx, doc);
  }
  std::printf("fields_written: %zu\n", written);
  return 0;
}

// Share of bytes equal and within 1, the largest difference, and the texels
// whose median lies on the other side of the outline (byte 127.5).
int compare_fields(const char* a_path, const char* b_path) {
  std::ifstream a(a_path, std::ios::binary), b(b_path, std::ios::binary);
  if (!a || !b) {
    std::fprintf(stderr, "cannot read %s or %s\n", a_path, b_path);
    return 1;
  }
  std::size_t fields = 0, bytes = 0, equal = 0, within_one = 0, texels = 0, side_changes = 0, fields_changed = 0;
  int largest = 0;
  std::vector<std::uint8_t> pa, pb;
  for (;;) {
    std::uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
    // Once the first read fails the chained second one does nothing, so a header cut short counts
    // as the end of the file. Both headers are read before either result is tested, which keeps
    // the two streams in step.
    const bool more_a = static_cast<bool>(a.read(reinterpret_cast<char*>(&wa), 4).read(reinterpret_cast<char*>(&ha), 4));
    const bool more_b = static_cast<bool>(b.read(reinterpret_cast<char*>(&wb), 4).read(reinterpret_cast<char*>(&hb), 4));
    if (!more_a || !more_b) {
      if (more_a != more_b) {
        std::fprintf(stderr, "the files hold different numbers of fields\n");
        return 1;
      }
      break;
    }
    // Fields of different sizes have no matching texels, and reading on with one size would
    // misalign the other stream, so the comparison ends here without printing figures. The field
    // number in the message counts from 0.
    if (wa != wb || ha != hb) {
      std::fprintf(stderr, "field %zu: %ux%u against %ux%u\n", fields, wa, ha, wb, hb);
      return 1;
    }
    // Widening before the multiplication keeps the product from wrapping at 32 bits. A 0x0 record
    // gives n = 0 and counts as an unchanged field.
    const std::size_t n = 4 * static_cast<std::size_t>(wa) * ha;
    pa.resize(n);
    pb.resize(n);
    a.read(reinterpret_cast<char*>(pa.data()), static_cast<std::streamsize>(n));
    b.read(reinterpret_cast<char*>(pb.data()), static_cast<std::streamsize>(n));
    bool changed = false;
    for (std::size_t i = 0; i < n; i += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        const int diff = std::abs(int(pa[i + k]) - int(pb[i + k]));
        equal += diff == 0;
        within_one += diff <= 1;
        largest = std::max(largest, diff);
        changed |= diff != 0;
      }
      // Clamping the third channel between the smaller and larger of the first two yields the
      // median of three. For 200, 90, 140 the limits are 90 and 200, so the median is 140 and the
      // texel is inside. Alpha takes no part, and 128 is the first whole byte value above 127.5.
      auto inside = [](const std::vector<std::uint8_t>& p, std::size_t i) {
        const int lo = std::min(p[i], p[i + 1]), hi = std::max(p[i], p[i + 1]);
        return std::clamp(int(p[i + 2]), lo, hi) >= 128;
      };
      side_changes += inside(pa, i) != inside(pb, i);
    }
    bytes += n;
    texels += n / 4;
    fields_changed += changed;
    ++fields;
  }
  std::printf("fields: %zu\n", fields);
  std::printf("fields_changed: %zu\n", fields_changed);
  // With no bytes to compare, the shares read 1.0, so two empty dumps count as equal instead of
  // dividing by zero.
  std::printf("bytes_equal_share: %.6f\n", bytes ? double(equal) / bytes : 1.0);
  std::printf("bytes_within_1_share: %.6f\n", bytes ? double(within_one) / bytes : 1.0);
  std::printf("bytes_largest_difference: %d\n", largest);
  std::printf("texels: %zu\n", texels);
  std::printf("texels_median_side_changed: %zu\n", side_changes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kd::log::use_stderr();  // standard output holds the figures only
  // The paths from the fourth argument on are the documents. With none given, the output file is
  // still created, empty, and the count printed is 0.
  if (argc >= 3 && std::string(argv[1]) == "--fields") return write_fields(argv[2], argc - 3, argv + 3);
  if (argc == 4 && std::string(argv[1]) == "--compare") return compare_fields(argv[2], argv[3]);
  fz_context* ctx = kd_mupdf::thread_context();
  fz_font* font = nullptr;
  std::string name = "Helvetica";
  if (argc > 1) {
    name = argv[1];
    // The argument is tried as a file first, so a file called Helvetica in the working directory
    // wins over the built-in font. Each failure just leaves font null, and the error is reported
    // after both attempts.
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
    // MuPDF returns glyph 0 for a character the font lacks, so the font's missing-glyph outline,
    // if it has one, is measured in its place.
    const int gid = fz_encode_character(ctx, font, ch);
    kd_mupdf::ErrorSlot error;
    fz_path* outline = try_outline_glyph(ctx, font, gid, &fz_identity, error.out());
    if (!outline) continue;
    Glyph g;
    // The walker writes into g.shape through this pointer, so g must not be moved until the walk
    // is over.
    MsdfWalkState state{0, 0, &g.shape, nullptr};
    try_walk_path(ctx, outline, &msdf_path_walker(), &state, error.out());
    // Dropped before the error test so that the path is released whether or not the walk
    // succeeded.
    fz_drop_path(ctx, outline);
    if (error.failed()) continue;
    // Contours without edges go first, so that the steps below see only contours with edges and an
    // empty list afterwards means there is nothing to draw.
    std::erase_if(g.shape.contours, [](const kd_msdf::Contour& c) { return c.edges.empty(); });
    g.shape.normalize();
    // The colours decide which channels an edge contributes to, so this follows normalize, which
    // may change the edge list, and precedes all generation.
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
  // finer fields of glyphs with thin parts; last those without error
  // correction, which leaves the distances alone.
  struct Run {
    std::uint32_t size;
    bool thin;
    const char* name;
    // Comes last with a default so that the runs wanting error correction can leave it out. The
    // name above becomes part of the printed keys.
    bool correct = true;
  };
  for (const Run run : {Run{32, false, "32"}, Run{48, false, "48"}, Run{64, false, "64"}, Run{32, true, "cache_32"},
                        Run{32, true, "distances_cache_32", false}}) {
    double total_us = 0, worst_us = 0, cpu_us = 0;
    std::size_t texels = 0;
    // FNV-1a over the first round's float fields: a change of the generator
    // that should keep the fields shows here first.
    std::uint64_t field_hash = 1469598103934665603ull;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
      for (Glyph& g : glyphs) {
        if (!size_glyph(g, run.size, run.thin)) continue;
        // Sized and zeroed before the clocks start, so allocation is not timed. Each texel takes
        // three floats: a 32 x 40 field needs 3840.
        pixels.assign(3 * static_cast<std::size_t>(g.width) * g.height, 0.f);
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_micros();
        if (run.correct) {
          msdf_generate(g.shape, pixels.data(), g.width, g.height, g.scale, g.scale, g.tx, g.ty, -g.half_range,
                        g.half_range);
        } else {
          kd_msdf::MsdfConfig config;
          config.error_correction.mode = kd_msdf::ErrorCorrectionMode::Disabled;
          kd_msdf::generate_msdf(pixels.data(), g.width, g.height, g.shape,
                                 kd_msdf::Projection{{g.scale, g.scale}, {g.tx, g.ty}},
                                 kd_msdf::DistanceRange{-g.half_range, g.half_range}, config);
        }
        // The CPU clock is read inside the wall clock's span, so the wall figure also includes the
        // small cost of both CPU readings.
        cpu_us += thread_cpu_micros() - cpu_start;
        const double us = micros(Clock::now() - start);
        total_us += us;
        worst_us = std::max(worst_us, us);
        texels += static_cast<std::size_t>(g.width) * g.height;
        // Later rounds repeat the same inputs, so one pass is enough, and it runs after both
        // clocks have been read. The hash covers raw float bytes in glyph order, so even a change
        // in the last bit of one value alters it.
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
    // Texels per microsecond equal millions of texels per second: 2000000 texels in 500000 us
    // print as 4.00.
    std::printf("generate_%s_mtexels_per_s: %.2f\n", run.name, total_us ? texels / total_us : 0.0);
    std::printf("generate_%s_texels_per_glyph: %.0f\n", run.name, count ? texels / count : 0.0);
    std::printf("generate_%s_field_hash: %016llx\n", run.name, static_cast<unsigned long long>(field_hash));
  }
  // The search for thin parts alone, and how many glyphs get a finer field.
  std::size_t finer = 0;
  const auto thin_start = Clock::now();
  for (const Glyph& g : glyphs) {
    const kd_msdf::Bounds b = g.shape.bounds();
    // An alpha below 255 marks a glyph that was given a finer field, and the comparison adds 0 or
    // 1. The size of 32 matches the cache runs above.
    finer += shape_image_size(g.shape, b.r - b.l, b.t - b.b, 32).alpha < 255;
  }
  const double thin_us = micros(Clock::now() - thin_start);
  std::printf("thin_part_us_per_glyph: %.2f\n", glyphs.empty() ? 0.0 : thin_us / glyphs.size());
  std::printf("glyphs_with_finer_fields_32: %zu\n", finer);
  fz_drop_font(ctx, font);
  return 0;
}
