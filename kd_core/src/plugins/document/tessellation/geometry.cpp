// Fills, strokes and clips of the batch walk, into the tessellator pair.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "kd/log.hpp"
#include "kd_mupdf/error.hpp"
#include "kd_tess/stroke.hpp"
#include "kd_tess/tessellator/line_tessellator.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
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
  return out;
}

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

std::optional<ClipShapes> fill_path(TessellatorPair& pair, const fz_path* path, bool even_odd, const fz_matrix& m,
                                    bool is_clip, std::optional<ClipShapes> shared) {
  PathSampler& f = thread_sampler();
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

std::optional<ClipShapes> stroke_path(TessellatorPair& pair, const fz_path* path, const fz_stroke_state* stroke,
                                      const fz_matrix& ctm, const fz_matrix& local, bool is_clip,
                                      std::optional<ClipShapes> shared) {
  const fz_matrix m = concat(local, ctm);
  PathSampler& f = thread_sampler();
  if (!report_sample_failure(sample_stroke_path(kd_mupdf::thread_context(), path, m, pair.tolerance, f), "stroke"))
    return std::nullopt;
  StrokeStyle st = read_style(stroke, ctm, pair.tolerance);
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
    stroke_tangents.clear();
    for (const kd_tess::PointTangents& t : f.subpath_tangents(i)) stroke_tangents.push_back({turn(t.in), turn(t.out)});
    kd_tess::StrokeSubpath sp{stroke_space, c.closed != 0, c.has_segment != 0, stroke_tangents};
    if (is_clip) {
      // One clip shape for all subpaths, in the line part too, so stroke clips
      // also clip the centre lines drawn under them. The line part tests the
      // outline with nonzero, which holds whichever way its winding is counted.
      if (!used) {
        used = ClipShapes{kd_tess::add_outline_shape(pair.solid, st.params.transform, true),
                          pair.line.add_shape(kd_tess::inside_nonzero, true)};
      }
      kd_tess::stroke_subpath(pair.solid, used->solid, nullptr, sp, st.params, dash);
      kd_tess::stroke_subpath(pair.line, used->line, nullptr, sp, st.params, dash);
    } else {
      uint64_t shape = kd_tess::add_outline_shape(pair.solid, st.params.transform, false);
      kd_tess::stroke_subpath(pair.solid, shape, &pair.line.edges, sp, st.params, dash);
      pair.line_content = true;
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
  const fz_matrix identity{1, 0, 0, 1, 0, 0};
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
