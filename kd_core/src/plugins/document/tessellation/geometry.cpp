// Fills, strokes and clips of the batch walk, into the tessellator pair.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "kd/log.hpp"
#include "kd_mupdf/error.hpp"
#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "kd_tess/tessellator/window.hpp"
#include "plugins/document/tessellation/batch_tessellator.hpp"
#include "plugins/document/tessellation/mesh_building.hpp"
#include "plugins/document/tessellation/path_sampler.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::tessellation"};
using kd_tess::Point;

fz_matrix concat(const fz_matrix& p, const fz_matrix& c) {
  return {p.a * c.a + p.b * c.c, p.a * c.b + p.b * c.d, p.c * c.a + p.d * c.c,
          p.c * c.b + p.d * c.d, p.e * c.a + p.f * c.c + c.e, p.e * c.b + p.f * c.d + c.f};
}

Point apply(const fz_matrix& m, Point p) { return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f}; }

/// The stroke parameters MuPDF's stroke state gives, for the stroker.
struct StrokeStyle {
  kd_tess::StrokeParams params;
  std::vector<float> dashes;
  float phase = 0;
};

StrokeStyle read_style(const fz_stroke_state* s, const fz_matrix& ctm, float tolerance) {
  StrokeStyle st;
  st.params.tolerance = tolerance;
  st.params.transform = kd_tess::Transform{ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f};
  if (!s) return st;
  // XPS miters draw as miters, triangle caps as butt; the start cap serves every end.
  st.params.join.kind = s->linejoin == FZ_LINEJOIN_ROUND   ? kd_tess::JoinKind::Round
                        : s->linejoin == FZ_LINEJOIN_BEVEL ? kd_tess::JoinKind::Bevel
                                                           : kd_tess::JoinKind::Miter;
  st.params.join.miter_limit = s->miterlimit;
  st.params.cap = s->start_cap == FZ_LINECAP_ROUND    ? kd_tess::CapStyle::Round
                  : s->start_cap == FZ_LINECAP_SQUARE ? kd_tess::CapStyle::Square
                                                      : kd_tess::CapStyle::Butt;
  st.params.half_width = s->linewidth * 0.5f;
  int n = std::clamp(s->dash_len, 0, 32);
  st.dashes.assign(s->dash_list, s->dash_list + n);
  st.phase = s->dash_phase;
  return st;
}

/// The sampler and point buffer of the calling thread, reused from paint to
/// paint; a huge path does not keep its memory afterwards.
PathSampler& thread_sampler() {
  thread_local PathSampler sampler;
  constexpr std::size_t kKeptPoints = std::size_t{1} << 16;
  if (sampler.points.capacity() > kKeptPoints) sampler = PathSampler{};
  return sampler;
}

template <class T>
std::vector<T>& thread_buffer() {
  thread_local std::vector<T> buffer;
  constexpr std::size_t kKept = std::size_t{1} << 16;
  if (buffer.capacity() > kKept) std::vector<T>().swap(buffer);
  return buffer;
}

}  // namespace

TessellatorPair clone_clip_state(const TessellatorPair& pair) {
  TessellatorPair out;
  out.solid = kd_tess::clone_shapes(pair.solid);
  out.line = kd_tess::clone_shapes(pair.line);
  out.tolerance = pair.tolerance;
  out.line_content = pair.line_content;
  out.window = pair.window;
  return out;
}

TessellatorPair root_clip(std::array<float, 4> b, float tolerance) {
  TessellatorPair pair;
  pair.tolerance = tolerance;
  // The margin only keeps rounding in the visibility tests away from the
  // page's edges.
  const float margin = std::max(1.0f, 0.01f * std::max(std::fabs(b[2] - b[0]), std::fabs(b[3] - b[1])));
  if (std::isfinite(margin)) pair.window = {b[0] - margin, b[1] - margin, b[2] + margin, b[3] + margin};
  const Point quad[4] = {{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[3]}};
  uint64_t s = pair.solid.add_shape(kd_tess::inside_nonzero, true);
  pair.solid.add_polygon(quad, s);
  uint64_t l = pair.line.add_shape(kd_tess::inside_nonzero, true);
  pair.line.add_polygon(quad, l);
  return pair;
}

namespace {

const fz_matrix kIdentity{1, 0, 0, 1, 0, 0};

/// The bounds (x0, y0, x1, y1) of some points.
std::array<float, 4> bounds_of(std::span<const Point> pts) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::array<float, 4> b{kInf, kInf, -kInf, -kInf};
  for (const Point& p : pts) {
    b[0] = std::min(b[0], p.x), b[1] = std::min(b[1], p.y);
    b[2] = std::max(b[2], p.x), b[3] = std::max(b[3], p.y);
  }
  return b;
}

/// How far a stroke's outline reaches from its centre line, in stroke space:
/// the half width, lengthened by the longest mitre and by a square cap's
/// corners.
float stroke_reach(const kd_tess::StrokeParams& p) {
  float k = 1;
  if (p.join.kind == kd_tess::JoinKind::Miter) k = std::max(k, p.join.miter_limit);
  if (p.cap == kd_tess::CapStyle::Square) k = std::max(k, std::numbers::sqrt2_v<float>);
  return p.half_width > 0 ? p.half_width * k : 0;
}

/// The smallest factor by which `m` shortens a vector: a length l in the
/// space `m` maps into is at most l / that in the space it maps from.
double least_stretch(const fz_matrix& m) {
  const double a = m.a, b = m.b, c = m.c, d = m.d;
  const double sum = a * a + b * b + c * c + d * d, det = std::fabs(a * d - b * c);
  const double largest = std::sqrt((sum + std::sqrt(std::max(0.0, sum * sum - 4 * det * det))) / 2);
  return largest > 0 ? det / largest : 0;
}

/// Lays the edges from `first` on that reach beyond the pair's window onto
/// it (see `kd_tess::clamp_edges`).
void clamp_to_window(const TessellatorPair& pair, std::vector<kd_tess::Edge>& edges, size_t first) {
  if (pair.window.bounded()) kd_tess::clamp_edges(edges, first, pair.window);
}

}  // namespace

std::optional<ClipShapes> fill_path(TessellatorPair& pair, const fz_path* path, bool even_odd, const fz_matrix& m,
                                    bool is_clip, std::optional<ClipShapes> shared) {
  PathSampler& f = thread_sampler();
  if (!report_sample_failure(
          sample_fill_path(kd_mupdf::thread_context(), path, m, pair.tolerance, f, SampleWindow{pair.window, 0}),
          "fill"))
    return std::nullopt;
  // A path wholly outside what can be seen paints nothing, and as a clip
  // lets nothing through; one partly outside is laid onto the window there.
  const kd_tess::Seen seen = seen_box(kIdentity, bounds_of(f.points), pair.window);
  auto rule = even_odd ? kd_tess::inside_even_odd : kd_tess::inside_nonzero;
  ClipShapes used;
  if (seen == kd_tess::Seen::none && !is_clip) return used;
  auto add = [&](kd_tess::Tessellator& tess, uint64_t shape) {
    if (seen == kd_tess::Seen::none) return;
    const size_t first = tess.edges.size();
    for (size_t i = 0; i < f.subpaths.size(); ++i) tess.add_polygon(f.subpath_points(i), shape);
    if (seen == kd_tess::Seen::part) clamp_to_window(pair, tess.edges, first);
  };
  used.solid = shared ? shared->solid : pair.solid.add_shape(rule, is_clip);
  add(pair.solid, used.solid);
  if (is_clip) {
    used.line = shared ? shared->line : pair.line.add_shape(rule, true);
    add(pair.line, used.line);
  }
  return used;
}

std::optional<ClipShapes> stroke_path(TessellatorPair& pair, const fz_path* path, const fz_stroke_state* stroke,
                                      const fz_matrix& ctm, const fz_matrix& local, bool is_clip,
                                      std::optional<ClipShapes> shared) {
  const fz_matrix m = concat(local, ctm);
  StrokeStyle st = read_style(stroke, ctm, pair.tolerance);
  st.params.window = pair.window;
  // The reach in stroke space, and at most that over the least stretch of
  // `local` in path space.
  const float reach = stroke_reach(st.params);
  const double local_stretch = least_stretch(local);
  const float path_reach = local_stretch > 0 ? float(reach / local_stretch) : std::numeric_limits<float>::infinity();
  PathSampler& f = thread_sampler();
  if (!report_sample_failure(sample_stroke_path(kd_mupdf::thread_context(), path, m, pair.tolerance, f,
                                                SampleWindow{pair.window, path_reach}),
                             "stroke"))
    return std::nullopt;
  const bool outline = st.params.half_width > 0 && std::isfinite(st.params.half_width);
  const kd_tess::DashPattern dash{st.dashes, st.phase};
  std::optional<ClipShapes> used = shared;
  std::vector<Point>& stroke_space = thread_buffer<Point>();
  std::vector<kd_tess::PointTangents>& stroke_tangents = thread_buffer<kd_tess::PointTangents>();
  // Directions take the local transform's linear part only.
  auto turn = [&](Point d) { return Point{local.a * d.x + local.c * d.y, local.b * d.x + local.d * d.y}; };
  for (size_t i = 0; i < f.subpaths.size(); ++i) {
    auto pts = f.subpath_points(i);
    const SubpathRecord& c = f.subpaths[i];
    if (pts.size() == 1 && !(c.has_segment && st.params.cap == kd_tess::CapStyle::Round)) continue;
    if (is_clip && !outline) continue;  // a zero-width clip stroke restricts nothing
    stroke_space.clear();
    for (Point p : pts) stroke_space.push_back(apply(local, p));
    if (is_clip && !used) {
      // One clip shape for all subpaths, in the line part too, so stroke
      // clips also clip the centre lines drawn under them. The line part
      // tests the outline with nonzero, which holds whichever way its
      // winding is counted.
      used = ClipShapes{kd_tess::add_outline_shape(pair.solid, st.params.transform, true),
                        pair.line.add_shape(kd_tess::inside_nonzero, true)};
    }
    // A subpath whose outline lies wholly outside what can be seen adds
    // nothing that could show.
    std::array<float, 4> box = bounds_of(stroke_space);
    box = {box[0] - reach, box[1] - reach, box[2] + reach, box[3] + reach};
    const kd_tess::Seen seen = seen_box(ctm, box, pair.window);
    if (seen == kd_tess::Seen::none) continue;
    // One partly outside is laid onto the window there.
    const size_t solid_first = pair.solid.edges.size(), line_first = pair.line.edges.size();
    stroke_tangents.clear();
    for (const kd_tess::PointTangents& t : f.subpath_tangents(i)) stroke_tangents.push_back({turn(t.in), turn(t.out)});
    kd_tess::StrokeSubpath sp{stroke_space, c.closed != 0, c.has_segment != 0, stroke_tangents};
    if (is_clip) {
      kd_tess::stroke_subpath(pair.solid, used->solid, nullptr, sp, st.params, dash);
      kd_tess::stroke_subpath(pair.line, used->line, nullptr, sp, st.params, dash);
    } else {
      uint64_t shape = kd_tess::add_outline_shape(pair.solid, st.params.transform, false);
      kd_tess::stroke_subpath(pair.solid, shape, &pair.line.edges, sp, st.params, dash);
      pair.line_content = true;
    }
    if (seen == kd_tess::Seen::part) {
      clamp_to_window(pair, pair.solid.edges, solid_first);
      clamp_to_window(pair, pair.line.edges, line_first);
    }
  }
  return used;
}

namespace {
/// A clip whose geometry cannot be built hides what is drawn under it, as
/// MuPDF's own raster does: a clip shape without edges contains nothing.
void add_empty_clip(TessellatorPair& pair) {
  pair.solid.add_shape(kd_tess::inside_nonzero, true);
  pair.line.add_shape(kd_tess::inside_nonzero, true);
}
}  // namespace

void add_clip(TessellatorPair& pair, const ClipRecord& clip, GlyphCache* outlines) {
  const fz_matrix& identity = kIdentity;
  switch (clip.kind) {
    case ClipRecord::Kind::Path:
      if (!fill_path(pair, clip.path.get(), clip.even_odd, clip.matrix, true, std::nullopt)) add_empty_clip(pair);
      break;
    case ClipRecord::Kind::StrokePath: {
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
      std::optional<ClipShapes> shared;
      for_each_glyph_outline(outlines, clip.text.get(), clip.matrix,
                             [&](const fz_path* o, const fz_matrix& gm, const fz_matrix&, bool) {
                               if (auto used = fill_path(pair, o, false, gm, true, shared)) shared = used;
                             });
      break;
    }
    case ClipRecord::Kind::StrokeText: {
      std::optional<ClipShapes> shared;
      for_each_glyph_outline(outlines, clip.text.get(), clip.matrix,
                             [&](const fz_path* o, const fz_matrix& gm, const fz_matrix& tm, bool type3) {
                               // A Type 3 glyph clips with what it paints, whatever the text's mode.
                               if (auto used = type3 ? fill_path(pair, o, false, gm, true, shared)
                                                     : stroke_path(pair, o, clip.stroke.get(), clip.matrix, tm,
                                                                   true, shared))
                                 shared = used;
                             });
      break;
    }
    case ClipRecord::Kind::ImageMask: {
      const fz_matrix& m = clip.matrix;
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

std::optional<kd_tess::ColorMesh> build_solid_mesh(TessellatorPair& working, const TessellatorPair& top,
                                                   const MeshPaint& paint) {
  return kd_tess::build_solid_mesh(working.solid, top.solid, paint);
}

std::optional<kd_tess::ColorMesh> build_line_mesh(TessellatorPair& working, const TessellatorPair& top,
                                                  const MeshPaint& paint) {
  // Centre lines keep the pieces inside every clip shape they were drawn
  // under; the line part then starts afresh from `top`.
  return kd_tess::build_line_mesh(working.line, top.line, working.line_content, paint);
}

}  // namespace kd_core::plugins::document
