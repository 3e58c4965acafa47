// Fills, strokes and clips of the batch walk, into the tessellator pair.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "kd/log.hpp"
#include "kd_mupdf/error.hpp"
#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "plugins/document/batch_tessellator.hpp"
#include "plugins/document/mesh_building.hpp"
#include "plugins/document/path_sampler.hpp"

namespace kd_core::plugins::document {
namespace {

// Turns MuPDF paths, strokes, glyph outlines and clip records into polygons and edges for a pair
// of tessellators, one for solid areas and one for centre lines. Paths are first flattened by the
// sampler; fills go in as sampled, while strokes are cut into dashes and widened into polygons by
// `OutlineBuilder`. Clip shapes are added to both halves of the pair, because centre lines are
// clipped as well as areas. Callers start from `root_clip`, add clips and drawing to a pair, then
// build the two meshes from it.
constexpr kd::log::Target log{"kd_core::plugins::document::tessellation"};
using kd_tess::Point;

// The product applies `p` first and `c` second, so `concat(local, ctm)` takes a point through
// `local` and then through `ctm`. Swapping the arguments gives a different matrix.
fz_matrix concat(const fz_matrix& p, const fz_matrix& c) {
  return {p.a * c.a + p.b * c.c, p.a * c.b + p.b * c.d, p.c * c.a + p.d * c.c,
          p.c * c.b + p.d * c.d, p.e * c.a + p.f * c.c + c.e, p.e * c.b + p.f * c.d + c.f};
}

Point apply(const fz_matrix& m, Point p) { return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f}; }

// Adds a centre-line edge that belongs to no shape (`kNone`). A segment for which `make_edge`
// returns false is dropped silently.
void add_free_segment(TessellatorPair& pair, Point a, Point b) {
  kd_tess::Edge e;
  if (kd_tess::make_edge(a, b, kd_tess::kNone, e)) pair.line.edges.push_back(e);
}

/// Stroke parameters read from MuPDF's stroke state.
struct StrokeStyle {
  int join = 0;  // 0 miter, 1 round, 2 bevel
  int cap = 0;   // 0 butt, 1 round, 2 square
  float half_width = 0;
  float miter_limit = 10;
  std::vector<float> dashes;
  float phase = 0;
};

// A null state gives a line of width 1 with butt caps, miter joins and no dashes. Only the start
// cap is read and it serves both ends; cap and join kinds not tested for here fall back to butt
// and miter.
StrokeStyle read_style(const fz_stroke_state* s) {
  StrokeStyle st;
  if (!s) {
    st.half_width = 0.5f;
    return st;
  }
  st.join = s->linejoin == FZ_LINEJOIN_ROUND ? 1 : s->linejoin == FZ_LINEJOIN_BEVEL ? 2 : 0;
  st.cap = s->start_cap == FZ_LINECAP_ROUND ? 1 : s->start_cap == FZ_LINECAP_SQUARE ? 2 : 0;
  st.half_width = s->linewidth * 0.5f;
  st.miter_limit = s->miterlimit;
  // At most 32 dash entries are read, and a negative length counts as none.
  int n = std::clamp(s->dash_len, 0, 32);
  for (int i = 0; i < n; ++i) st.dashes.push_back(s->dash_list[i]);
  st.phase = std::isfinite(s->dash_phase) ? s->dash_phase : 0;
  return st;
}

/// Splits a stroke-space polyline into its dashes.
std::vector<std::vector<Point>> apply_dashes(std::span<const Point> pts, bool closed, const StrokeStyle& st) {
  std::vector<std::vector<Point>> out;
  float total = 0;
  // Entries that are negative or not finite count as zero, here and in `entry`, so both agree on
  // the length of the pattern.
  for (float d : st.dashes) total += (std::isfinite(d) && d > 0) ? d : 0;
  std::vector<Point> poly(pts.begin(), pts.end());
  // The closing segment becomes an ordinary one by repeating the first point at the end. Callers
  // that treat the piece as closed must drop that repeated point again.
  if (closed && !poly.empty()) poly.push_back(poly.front());
  // Without a positive length the pattern could never advance, so the whole polyline is returned
  // as a single piece.
  if (!(total > 0)) {
    out.push_back(std::move(poly));
    return out;
  }
  auto entry = [&](size_t i) {
    float d = st.dashes[i % st.dashes.size()];
    return (std::isfinite(d) && d > 0) ? d : 0.0f;
  };
  size_t idx = 0;
  bool on = true;
  // With an odd number of entries, on and off swap at each repeat, so the true period is twice the
  // total. For dashes {3} and phase 4 the period is 6: the first 3 are used up, the pattern turns
  // off, and 1 more is consumed, so the line starts with a gap of 2.
  float pos = std::fmod(st.phase, total * (st.dashes.size() % 2 ? 2 : 1));
  // A negative phase is moved into the period: {3, 2} with phase -1 starts at 4, which is inside
  // the gap with 1 left.
  if (pos < 0) pos += total * (st.dashes.size() % 2 ? 2 : 1);
  float remaining = entry(0);
  while (pos > 0) {
    if (pos < remaining) {
      remaining -= pos;
      break;
    }
    pos -= remaining;
    idx++;
    on = !on;
    remaining = entry(idx);
  }
  std::vector<Point> cur;
  if (on) cur.push_back(poly.front());
  for (size_t i = 1; i < poly.size(); ++i) {
    Point a = poly[i - 1], b = poly[i];
    float len = std::hypot(b.x - a.x, b.y - a.y), t = 0;
    int guard = 0;
    // Each round ends one dash or gap inside this segment. A segment of length 10 with {3, 2}
    // yields the pieces 0 to 3 and 5 to 8. The guard bounds the work when the pattern is tiny
    // compared with the segment. A zero-length "on" entry yields a piece of two equal points,
    // which `polyline` later treats as a dot.
    while (len - t > remaining && guard++ < 100000) {
      t += remaining;
      Point p{a.x + (b.x - a.x) * t / len, a.y + (b.y - a.y) * t / len};
      if (on) {
        cur.push_back(p);
        out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur = {p};
      }
      idx++;
      on = !on;
      remaining = entry(idx);
    }
    // What is left of the entry carries over to the next segment, so a dash runs on around a
    // corner and keeps the corner point, where it gets a join.
    remaining -= len - t;
    if (on) cur.push_back(b);
  }
  // The last dash may be cut short by the end of the line. On a closed path it is not merged with
  // the first dash, so each has its own caps.
  if (on && cur.size() >= 2) out.push_back(std::move(cur));
  return out;
}

/// Builds stroke outlines as closed polygons: an open polyline gives one loop
/// (left side, end cap, right side back, start cap), a closed one an outer
/// and a reversed inner loop. Inner sides of joins pass through the point
/// itself, so every piece is wound the same way and nonzero covers the pen.
struct OutlineBuilder {
  // The builder works in stroke space, where the pen is round, and `c` maps its points to the
  // output. It holds references, so it must not outlive the style and matrix it was given.
  kd_tess::Tessellator& t;
  uint64_t shape;
  const StrokeStyle& st;
  const fz_matrix& c;
  float tolerance;
  std::vector<Point> loop;

  // Transforms before comparing, so points that coincide in the output are merged. The sides and
  // caps rely on this, since both emit the offset point at which they meet.
  void emit(Point p) {
    Point d = apply(c, p);
    if (loop.empty() || !(loop.back() == d)) loop.push_back(d);
  }
  // Fewer than three points enclose no area and are discarded; the loop is cleared either way,
  // ready for the next one.
  void finish() {
    if (loop.size() >= 3) t.add_polygon(loop, shape);
    loop.clear();
  }
  /// Points of the arc around `p` from offset `a` to offset `b` (both of
  /// length hw), turning the shorter way unless `half_turn` asks for the
  /// clockwise half circle from a to -a (around the end of a line).
  void arc(Point p, Point a, Point b, bool half_turn) {
    float hw = st.half_width;
    float scale = std::sqrt(std::fabs(c.a * c.d - c.b * c.c));
    // The radius is estimated in output units from the matrix's area scale, because the tolerance
    // is measured there.
    float r = std::max(hw * std::max(scale, 1e-6f), 1e-6f);
    // This is the largest angle whose chord strays from the circle by no more than the tolerance.
    // With tolerance 0.25 and radius 5 it is about 0.635 radians, so a half circle takes 5 pieces.
    // The lower bound of 0.02 also catches a result that is not a number.
    float step = 2 * std::acos(std::clamp(1 - tolerance / r, -1.0f, 1.0f));
    if (!(step > 0.02f)) step = 0.02f;
    float a0 = std::atan2(a.y, a.x);
    float sweep;
    if (half_turn) {
      // From a to -a the signed angle is half a turn either way, so its sign would hang on
      // rounding. Fixing it clockwise makes a cap bulge outward from the left offset.
      sweep = -std::numbers::pi_v<float>;
    } else {
      sweep = std::atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y);
    }
    int n = std::clamp(int(std::ceil(std::fabs(sweep) / step)), 1, 256);
    // The two ends are emitted from the given offsets rather than from sine and cosine, so the arc
    // meets its neighbours exactly.
    emit({p.x + a.x, p.y + a.y});
    for (int i = 1; i < n; ++i) {
      float ang = a0 + sweep * float(i) / float(n);
      emit({p.x + hw * std::cos(ang), p.y + hw * std::sin(ang)});
    }
    emit({p.x + b.x, p.y + b.y});
  }
  // The offset is the direction turned by +90 degrees and scaled to `hw`: direction (1, 0) gives
  // (0, hw). A segment without length gets a fixed offset instead of a division by zero.
  static Point normal(Point a, Point b, float hw) {
    float dx = b.x - a.x, dy = b.y - a.y, l = std::hypot(dx, dy);
    return l > 0 ? Point{-dy / l * hw, dx / l * hw} : Point{0, hw};
  }
  /// The join at `p` on the side of offsets n1 (incoming) and n2 (outgoing).
  void join(Point p, Point n1, Point n2, Point d1, Point d2) {
    // The side whose offsets point away from the turn is the outer side.
    float turn = d1.x * d2.y - d1.y * d2.x;
    float side = n1.x * d2.x + n1.y * d2.y;  // > 0: n1 points into the turn, inner side
    // For d1 = (1, 0), n1 is (0, hw): a turn to (0, 1) makes `side` positive and this the inner
    // side, while a turn to (0, -1) makes it the outer one.
    if (turn == 0 || side > 0) {
      emit({p.x + n1.x, p.y + n1.y});
      emit(p);
      emit({p.x + n2.x, p.y + n2.y});
      return;
    }
    if (st.join == 1) {
      arc(p, n1, n2, false);
      return;
    }
    if (st.join == 0) {
      Point bis{n1.x + n2.x, n1.y + n2.y};
      float bl = std::hypot(bis.x, bis.y);
      float hw = st.half_width;
      // Half the length of n1 + n2, over hw, is the cosine of half the turning angle, and its
      // inverse is the miter ratio compared with the limit. With hw 1, n1 (0, 1) and n2 (1, 0),
      // the ratio is about 1.41, k is 1 and the tip lies at p + (1, 1). Beyond the limit the join
      // falls through to the bevel below.
      float cos_half = bl / (2 * hw);
      if (cos_half > 1e-6f && 1 / cos_half <= st.miter_limit) {
        float k = hw / cos_half / bl;
        emit({p.x + n1.x, p.y + n1.y});
        emit({p.x + bis.x * k, p.y + bis.y * k});
        emit({p.x + n2.x, p.y + n2.y});
        return;
      }
    }
    emit({p.x + n1.x, p.y + n1.y});
    emit({p.x + n2.x, p.y + n2.y});
  }
  // `dir` must have unit length, since the square cap reaches exactly half a width beyond the end.
  void cap(Point p, Point n, Point dir) {
    // From the left offset n around the end to -n; dir points out of the line.
    float hw = st.half_width;
    if (st.cap == 1) {
      arc(p, n, {-n.x, -n.y}, true);
    } else if (st.cap == 2) {
      Point e{dir.x * hw, dir.y * hw};
      emit({p.x + n.x + e.x, p.y + n.y + e.y});
      emit({p.x - n.x + e.x, p.y - n.y + e.y});
    } else {
      emit({p.x + n.x, p.y + n.y});
      emit({p.x - n.x, p.y - n.y});
    }
  }
  /// One side of a polyline, forward, with its joins.
  void side(const std::vector<Point>& p, bool closed) {
    float hw = st.half_width;
    size_t n = p.size();
    // A closed line has one segment more than an open one, and the modulo indices wrap it round to
    // the first point, whose join therefore comes last.
    size_t segs = closed ? n : n - 1;
    for (size_t i = 0; i < segs; ++i) {
      Point a = p[i], b = p[(i + 1) % n];
      Point nm = normal(a, b, hw);
      Point d{b.x - a.x, b.y - a.y};
      if (i == 0 && !closed) emit({a.x + nm.x, a.y + nm.y});
      if (i + 1 < segs || closed) {
        Point b2 = p[(i + 2) % n];
        Point n2 = normal(b, b2, hw);
        join(b, nm, n2, d, {b2.x - b.x, b2.y - b.y});
      } else {
        emit({b.x + nm.x, b.y + nm.y});
      }
    }
  }
  // Needs at least one point. Repeated points are removed first, so that each remaining segment
  // has a direction and the lengths divided by below are not zero.
  void polyline(std::span<const Point> pts, bool closed) {
    std::vector<Point> p;
    for (Point q : pts)
      if (p.empty() || !(p.back() == q)) p.push_back(q);
    if (closed && p.size() > 1 && p.back() == p.front()) p.pop_back();
    float hw = st.half_width;
    // A line without length becomes a dot: a circle from two half turns for round caps, a square
    // for square caps, and nothing for butt caps, where the loop stays empty.
    if (p.size() == 1) {
      Point q = p[0];
      if (st.cap == 1) {
        arc(q, {hw, 0}, {-hw, 0}, true);
        arc(q, {-hw, 0}, {hw, 0}, true);
      } else if (st.cap == 2) {
        emit({q.x - hw, q.y - hw});
        emit({q.x + hw, q.y - hw});
        emit({q.x + hw, q.y + hw});
        emit({q.x - hw, q.y + hw});
      }
      finish();
      return;
    }
    // Walking the points in reverse puts the left offset on the other side, which gives the second
    // loop. A closed path with only two distinct points is drawn as an open line with caps.
    if (closed && p.size() >= 3) {
      side(p, true);
      finish();
      std::vector<Point> r(p.rbegin(), p.rend());
      side(r, true);
      finish();
      return;
    }
    side(p, false);
    Point last = p.back(), before = p[p.size() - 2];
    float l = std::hypot(last.x - before.x, last.y - before.y);
    cap(last, normal(before, last, hw), {(last.x - before.x) / l, (last.y - before.y) / l});
    std::vector<Point> r(p.rbegin(), p.rend());
    side(r, false);
    Point first = p.front(), second = p[1];
    float l0 = std::hypot(first.x - second.x, first.y - second.y);
    cap(first, normal(second, first, hw), {(first.x - second.x) / l0, (first.y - second.y) / l0});
    finish();
  }
};

void add_outline(kd_tess::Tessellator& t, uint64_t shape, std::span<const Point> pts, bool closed,
                 const StrokeStyle& st, const fz_matrix& c, float tolerance) {
  OutlineBuilder b{t, shape, st, c, tolerance, {}};
  b.polyline(pts, closed);
}

}  // namespace

TessellatorPair clone_clip_state(const TessellatorPair& pair) {
  TessellatorPair out;
  out.solid = kd_tess::clone_shapes(pair.solid);
  out.line = kd_tess::clone_shapes(pair.line);
  out.tolerance = pair.tolerance;
  out.line_content = pair.line_content;
  return out;
}

// `b` holds two opposite corners as x, y, x, y: {0, 0, 100, 50} gives the corners (0, 0), (100,
// 0), (100, 50) and (0, 50).
TessellatorPair root_clip(std::array<float, 4> b, float tolerance) {
  TessellatorPair pair;
  pair.tolerance = tolerance;
  const Point quad[4] = {{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[3]}};
  uint64_t s = pair.solid.add_shape(kd_tess::inside_nonzero, true);
  pair.solid.add_polygon(quad, s);
  uint64_t l = pair.line.add_shape(kd_tess::inside_nonzero, true);
  pair.line.add_polygon(quad, l);
  return pair;
}

// Returns nothing, and adds no shape, when the path cannot be sampled. With `shared` the polygons
// join that existing shape, whose own rule then applies instead of `even_odd`. The `line` member
// of the result is set only for clips.
std::optional<ClipShapes> fill_path(TessellatorPair& pair, const fz_path* path, bool even_odd, const fz_matrix& m,
                                    bool is_clip, std::optional<ClipShapes> shared) {
  PathSampler f;
  if (!report_sample_failure(sample_fill_path(kd_mupdf::thread_context(), path, m, pair.tolerance, f), "fill"))
    return std::nullopt;
  auto rule = even_odd ? kd_tess::inside_even_odd : kd_tess::inside_nonzero;
  ClipShapes used;
  used.solid = shared ? shared->solid : pair.solid.add_shape(rule, is_clip);
  for (size_t i = 0; i < f.subpaths.size(); ++i) pair.solid.add_polygon(f.subpath_points(i), used.solid);
  if (is_clip) {
    used.line = shared ? shared->line : pair.line.add_shape(rule, true);
    for (size_t i = 0; i < f.subpaths.size(); ++i) pair.line.add_polygon(f.subpath_points(i), used.line);
  }
  return used;
}

// The pen is applied between the two matrices: `local` places the path in stroke space, and `ctm`
// then transforms the widened outline, so the line width is scaled by `ctm` but not by `local`.
// For a clip, an empty result means either a failed path or no outline at all.
std::optional<ClipShapes> stroke_path(TessellatorPair& pair, const fz_path* path, const fz_stroke_state* stroke,
                                      const fz_matrix& ctm, const fz_matrix& local, bool is_clip,
                                      std::optional<ClipShapes> shared) {
  const fz_matrix m = concat(local, ctm);
  PathSampler f;
  if (!report_sample_failure(sample_stroke_path(kd_mupdf::thread_context(), path, m, pair.tolerance, f), "stroke"))
    return std::nullopt;
  StrokeStyle st = read_style(stroke);
  // Written as a negation so that a width that is not a number becomes zero too.
  if (!(st.half_width > 0)) st.half_width = 0;
  std::optional<ClipShapes> used = shared;
  for (size_t i = 0; i < f.subpaths.size(); ++i) {
    auto pts = f.subpath_points(i);
    const SubpathRecord& c = f.subpaths[i];
    // A subpath of a single point is drawn only if it had a segment and the cap is round, as a
    // dot.
    if (pts.size() == 1 && !(c.has_segment && st.cap == 1)) continue;
    std::vector<Point> local_pts;
    for (Point p : pts) local_pts.push_back(apply(local, p));
    // A closed subpath is dashed along its closing segment too.
    auto pieces = apply_dashes(local_pts, c.closed, st);
    // A drawn stroke also leaves its centre line in the line tessellator, even when its width is
    // zero; this must come before the width check below.
    if (!is_clip) {
      for (const auto& piece : pieces) {
        for (size_t k = 1; k < piece.size(); ++k) add_free_segment(pair, apply(ctm, piece[k - 1]), apply(ctm, piece[k]));
        if (c.closed && st.dashes.empty() && piece.size() > 2) add_free_segment(pair, apply(ctm, piece.back()), apply(ctm, piece.front()));
      }
      pair.line_content = true;
    }
    if (!(st.half_width > 0) || !std::isfinite(st.half_width)) continue;
    uint64_t shape;
    if (is_clip) {
      // The clip shape is made only once a subpath has an outline to add, and all later subpaths
      // join it, so the clip is their union. A stroke without width leaves `used` empty and adds
      // no clip.
      if (!used) {
        used = ClipShapes{pair.solid.add_shape(kd_tess::inside_nonzero, true),
                          pair.line.add_shape(kd_tess::inside_nonzero, true)};
      }
      shape = used->solid;
    } else {
      shape = pair.solid.add_shape(kd_tess::inside_nonzero, false);
    }
    // Dashed pieces are open lines with caps. An undashed closed path arrives as A, B, C, A and is
    // handed on as A, B, C.
    bool closed = c.closed && st.dashes.empty();
    for (const auto& piece : pieces) {
      add_outline(pair.solid, shape, piece.size() > 1 && closed ? std::span<const Point>(piece.data(), piece.size() - 1) : std::span<const Point>(piece), closed, st, ctm, pair.tolerance);
      // A stroke clip also clips centre lines drawn under it.
      if (is_clip) add_outline(pair.line, used->line, piece.size() > 1 && closed ? std::span<const Point>(piece.data(), piece.size() - 1) : std::span<const Point>(piece), closed, st, ctm, pair.tolerance);
    }
  }
  return used;
}

// Calls `f` with the outline, the matrix from glyph to output and the matrix from glyph to text
// space. Without a cache the outline is dropped right after the call, so `f` must not keep the
// pointer.
void for_each_glyph_outline(GlyphOutlineCache* cache, const fz_text* text, const fz_matrix& ctm,
                            const std::function<void(const fz_path*, const fz_matrix&, const fz_matrix&)>& f) {
  if (!text) return;
  fz_context* ctx = kd_mupdf::thread_context();
  for (const fz_text_span* span = text->head; span; span = span->next) {
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& g = span->items[i];
      // A negative glyph id marks an item without a glyph of its own.
      if (g.gid < 0) continue;
      fz_matrix tm = span->trm;
      // The span's matrix gives size and slant, and each item supplies its own position.
      tm.e = g.x;
      tm.f = g.y;
      if (cache) {
        if (const fz_path* outline = cache->get(span->font, g.gid)) f(outline, concat(tm, ctm), tm);
        continue;
      }
      const fz_matrix identity{1, 0, 0, 1, 0, 0};
      kd_mupdf::ErrorSlot slot;
      fz_path* outline = try_outline_glyph(ctx, span->font, g.gid, &identity, slot.out());
      // An error or a missing outline skips this one glyph, and the rest of the text goes on.
      if (slot.take() || !outline) continue;
      f(outline, concat(tm, ctm), tm);
      fz_drop_path(ctx, outline);
    }
  }
}

namespace {
/// A clip whose geometry cannot be built hides what is drawn under it, as
/// MuPDF's own raster does: a clip shape without edges contains nothing.
void add_empty_clip(TessellatorPair& pair) {
  pair.solid.add_shape(kd_tess::inside_nonzero, true);
  pair.line.add_shape(kd_tess::inside_nonzero, true);
}
}  // namespace

void add_clip(TessellatorPair& pair, const ClipRecord& clip, GlyphOutlineCache* outlines) {
  const fz_matrix identity{1, 0, 0, 1, 0, 0};
  switch (clip.kind) {
    case ClipRecord::Kind::Path:
      if (!fill_path(pair, clip.path.get(), clip.even_odd, clip.matrix, true, std::nullopt)) add_empty_clip(pair);
      break;
    case ClipRecord::Kind::StrokePath: {
      // `stroke_path` returns nothing both for a failed path and for a stroke without outline, so
      // this extra sampling tells the two apart before it is called.
      PathSampler probe;
      // A stroke clip that adds no outline (zero width) restricts nothing; one
      // whose path cannot be walked hides everything.
      if (!sample_stroke_path(kd_mupdf::thread_context(), clip.path.get(), clip.matrix, pair.tolerance, probe).ok()) {
        add_empty_clip(pair);
        break;
      }
      stroke_path(pair, clip.path.get(), clip.stroke.get(), clip.matrix, identity, true, std::nullopt);
      break;
    }
    case ClipRecord::Kind::Text: {
      // The first glyph that succeeds creates the shape and the others join it. Separate clip
      // shapes would intersect, and text with two glyphs apart from each other would then show
      // nothing.
      std::optional<ClipShapes> shared;
      for_each_glyph_outline(outlines, clip.text.get(), clip.matrix, [&](const fz_path* o, const fz_matrix& gm, const fz_matrix&) {
        if (auto used = fill_path(pair, o, false, gm, true, shared)) shared = used;
      });
      break;
    }
    case ClipRecord::Kind::StrokeText: {
      std::optional<ClipShapes> shared;
      for_each_glyph_outline(outlines, clip.text.get(), clip.matrix, [&](const fz_path* o, const fz_matrix&, const fz_matrix& tm) {
        // Passing `tm` as the local matrix keeps the pen in text space: with glyphs scaled by 12,
        // a line width of 1 stays 1 and does not become 12.
        if (auto used = stroke_path(pair, o, clip.stroke.get(), clip.matrix, tm, true, shared)) shared = used;
      });
      break;
    }
    case ClipRecord::Kind::ImageMask: {
      const fz_matrix& m = clip.matrix;
      // The clip is the image's unit square carried through its matrix, so it follows rotation and
      // skew.
      const Point quad[4] = {apply(m, {0, 0}), apply(m, {1, 0}), apply(m, {1, 1}), apply(m, {0, 1})};
      for (const Point& p : quad) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
          log.warn("Skipped an image mask clip with a coordinate that is not finite");
          add_empty_clip(pair);
          return;
        }
      }
      uint64_t s = pair.solid.add_shape(kd_tess::inside_nonzero, true);
      pair.solid.add_polygon(quad, s);
      uint64_t l = pair.line.add_shape(kd_tess::inside_nonzero, true);
      pair.line.add_polygon(quad, l);
      break;
    }
  }
}

// Uses only the solid halves of the two pairs; centre lines are left to `build_line_mesh`.
std::optional<kd_tess::ColorMesh> build_solid_mesh(TessellatorPair& working, const TessellatorPair& top,
                                                   const MeshPaint& paint) {
  return kd_tess::build_solid_mesh(working.solid, top.solid, paint);
}

// `line_content` is set when `stroke_path` draws a stroke that is not a clip. The line tessellator
// holds clip shapes as well, so having shapes in it does not mean that lines were drawn.
std::optional<kd_tess::ColorMesh> build_line_mesh(TessellatorPair& working, const TessellatorPair& top,
                                                  const MeshPaint& paint) {
  // Centre lines keep the pieces inside every clip shape they were drawn
  // under; the line part then starts afresh from `top`.
  return kd_tess::build_line_mesh(working.line, top.line, working.line_content, paint);
}

}  // namespace kd_core::plugins::document
