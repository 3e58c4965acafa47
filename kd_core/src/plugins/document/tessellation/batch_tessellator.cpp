/*
 * Turns one batch of recorded drawing items into opaque meshes, glyph and image meshes, and an
 * ordered display list. A walk keeps the clip stack, the pending path geometry and the drawing
 * state; each item either changes that state or paints with it. Paths and stroked text gather in
 * the pending geometry until a flush builds meshes from it, while filled glyphs and images are cut
 * against the clip and filed directly. Two counters tie the results together: the change count
 * gives depth, the paint count gives the order key. Flushes must therefore stand in the right
 * place relative to each state change.
 */
#include "plugins/document/tessellation/batch_tessellator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "kd/log.hpp"
#include "kd_tess/tessellator/solid_tessellator.hpp"
#include "plugins/document/common/glyph_cache.hpp"
#include "plugins/document/common/image_cache.hpp"
#include "plugins/document/tessellation/mesh_building.hpp"
#include "plugins/document/tessellation/textured_quad.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::tessellation"};

/// The walk's working set for one batch.
struct Walk {
  const TessellationSettings& settings;
  // Refers to the batch's own starting state, so every change made during the walk is visible to
  // the caller afterwards.
  DrawState& state;
  TessellatorPair root;
  // Each entry is a clone of the one below plus one more clip, so after pushing A and B the
  // entries hold root+A and root+A+B. The last entry alone is the whole clip in force, and popping
  // needs no undo.
  std::vector<TessellatorPair> clips;
  // Starts as a clone of the clip in force and gathers path content on top of those clip shapes
  // until a mesh is built from it.
  TessellatorPair working;
  MeshItemLists meshes;
  BatchOutput out;
  // When null, no filled glyph is drawn, but the characters of the text are still recorded.
  GlyphCache* glyphs = nullptr;
  ImageCache* images = nullptr;

  // The reference points into `clips` or at `root`. Growing `clips` may invalidate it, so a new
  // clip is cloned from it into a local before being pushed.
  const TessellatorPair& top() const { return clips.empty() ? root : clips.back(); }

  // Reads the state as it is at the moment of building, not as it was when the content was added.
  // Colour, layer and change count must not move while content that needs the old values is still
  // pending.
  MeshPaint paint() const {
    MeshPaint p;
    p.r = state.color[0], p.g = state.color[1], p.b = state.color[2], p.alpha = state.color[3];
    p.layer = state.current_layer;
    p.z = state.change_count;
    return p;
  }

  void file(std::optional<kd_tess::ColorMesh> mesh, bool solid, uint32_t k) {
    uint64_t key = order_key(state.paint_count, state.key_base, k);
    if (solid)
      push_solid_item(meshes, std::move(mesh), key, state.groups.size());
    else
      push_line_item(meshes, std::move(mesh), key, state.groups.size());
  }

  /// The filed meshes and the group items, as one batch's output.
  BatchOutput finish() {
    out.opaque_solids = std::move(meshes.opaque_solids);
    out.opaque_lines = std::move(meshes.opaque_lines);
    // Meshes are appended behind the glyph, image and group items already in the list, so the
    // list's positions do not follow paint order. Only the order keys do.
    out.transparent.reserve(out.transparent.size() + meshes.transparent.size());
    for (TransparentMeshItem& m : meshes.transparent) {
      RawTransparentItem item;
      item.tag = m.kind == TransparentMeshItem::Kind::Solid ? RawTransparentItem::Tag::Solid
                                                             : RawTransparentItem::Tag::Line;
      // Must be read before the move below takes `m` as a whole.
      item.order_key = m.order_key;
      item.mesh = std::move(m);
      out.transparent.push_back(std::move(item));
    }
    meshes.transparent.clear();
    // `out` is a member, so without the explicit move it would be copied. The walk is spent after
    // this call.
    return std::move(out);
  }

  void build_solid(uint32_t k) { file(build_solid_mesh(working, top(), paint()), true, k); }
  void build_line(uint32_t k) { file(build_line_mesh(working, top(), paint()), false, k); }

  // Call this before changing colour, layer, groups or the change count, since `paint` and `file`
  // read them now. For a clip change call it afterwards: the pending content already carries its
  // old clip shapes, and the new `top` is what the next content starts from.
  void flush_meshes() {
    auto solid = build_solid_mesh(working, top(), paint());
    auto line = build_line_mesh(working, top(), paint());
    file(std::move(solid), true, 1);
    file(std::move(line), false, 2);
  }

  void flush_after_paint() {
    // A translucent paint has its own change count, so it is built at once and never shares a mesh
    // with the next paint.
    if (state.color[3] < 1.0f) {
      build_solid(1);
      build_line(2);
      return;
    }
    // Opaque paints of one colour share a depth and may pile up until the limit. Inside a group
    // each paint is built at once, under its own paint count. The edge count includes the clip
    // edges that `working` was cloned with.
    if (!state.groups.empty() || working.solid.edges.size() >= settings.max_edges_per_solid_batch) build_solid(1);
    if (!state.groups.empty() || working.line.edges.size() >= settings.max_edges_per_line_batch) build_line(2);
  }

  /// What this batch has learnt of one glyph in one writing mode. A page
  /// repeats few glyphs many times, and asking the shared cache or MuPDF for
  /// each use takes a lock that every tessellating thread shares.
  struct GlyphMemo {
    const fz_font* font = nullptr;
    int gid = -1;
    int wmode = -1;
    bool looked_up = false;  // `box` holds the cache's answer
    bool measured = false;   // the advances hold MuPDF's
    std::optional<std::array<float, 4>> box;
    std::optional<float> advance, horizontal_advance;
  };
  std::array<GlyphMemo, 256> glyph_memo{};  // direct-mapped: a clash only asks again

  GlyphMemo& memo_of(const fz_text_span* span, int gid) {
    // Only the low eight bits pick the slot, so the high bits are folded down first. The mask
    // works only while the array's size is a power of two.
    const uint64_t h = (reinterpret_cast<uint64_t>(span->font) >> 4) * 0x9E3779B97F4A7C15ull ^
                       uint64_t(uint32_t(gid)) * 0xC2B2AE3D27D4EB4Full ^ uint64_t(span->wmode);
    GlyphMemo& e = glyph_memo[(h ^ (h >> 29)) & (glyph_memo.size() - 1)];
    // The full key is compared, so two glyphs that fall on one slot never read each other's data;
    // the later one wipes the slot. A pointer to an entry is thus good only until the next call.
    if (e.font != span->font || e.gid != gid || e.wmode != int(span->wmode)) {
      e = GlyphMemo{};
      e.font = span->font, e.gid = gid, e.wmode = int(span->wmode);
    }
    return e;
  }

  /// `glyph_metrics` with the advances measured once per glyph and mode.
  GlyphMetrics metrics_of(const fz_text_span* span, int i, float ascender, float descender, GlyphMemo* memo) {
    GlyphMetrics m = glyph_use_metrics(span, i, ascender, descender);
    // A negative glyph id has no memo; its character is still recorded, with the metrics of its
    // use alone.
    if (!memo) return m;  // no glyph: no advances
    if (!memo->measured) {
      measure_glyph_advances(span, memo->gid, m, glyphs ? &glyphs->advances : nullptr);
      memo->advance = m.advance, memo->horizontal_advance = m.horizontal_advance;
      memo->measured = true;
    }
    m.advance = memo->advance, m.horizontal_advance = memo->horizontal_advance;
    return m;
  }

  /// Draws every glyph of a filled text as its image's quad, clipped by the
  /// clip in force; a new text object also records its characters.
  void fill_text(const DeviceItem& item) {
    const fz_text* text = item.text.get();
    if (!text) return;
    fz_context* ctx = kd_mupdf::thread_context();
    const fz_matrix& m = item.matrix;
    uint32_t glyph_key = 0;
    for (const fz_text_span* span = text->head; span; span = span->next) {
      const float ascender = fz_font_ascender(ctx, span->font), descender = fz_font_descender(ctx, span->font);
      // The span's matrix shapes the glyph only. Glyph positions go through the item's matrix
      // alone, which is why `origin` is worked out separately and this matrix has no translation.
      const fz_matrix gm = glyph_matrix(span->trm, m);
      for (int i = 0; i < span->len; ++i) {
        const fz_text_item& g = span->items[i];
        GlyphMemo* memo = g.gid >= 0 ? &memo_of(span, g.gid) : nullptr;
        // The text needs every glyph's metrics; drawing only a cache miss's.
        std::optional<GlyphMetrics> metrics;
        if (item.new_text_object) metrics = metrics_of(span, i, ascender, descender, memo);
        const fz_point origin{g.x * m.a + g.y * m.c + m.e, g.x * m.b + g.y * m.d + m.f};
        if (memo && glyphs) {
          if (!memo->looked_up) {
            auto entry = glyphs->get_or_build(span->font, uint32_t(g.gid), [&] {
              return metrics ? *metrics : metrics_of(span, i, ascender, descender, memo);
            });
            if (entry && (*entry)->image) memo->box = (*entry)->image->bounds;
            // Set even when the cache gave no image, so a glyph that cannot be drawn is not asked
            // for again while it keeps its slot.
            memo->looked_up = true;
          }
          if (memo->box)
            draw_glyph(gm, origin, *memo->box, reinterpret_cast<uint64_t>(span->font), uint32_t(g.gid), glyph_key);
        }
        if (metrics) push_char(*metrics, gm, origin);
      }
    }
  }

  /// Records the characters of a text without drawing it.
  void record_text(const fz_text* text, const fz_matrix& m) {
    if (!text) return;
    fz_context* ctx = kd_mupdf::thread_context();
    for (const fz_text_span* span = text->head; span; span = span->next) {
      const float ascender = fz_font_ascender(ctx, span->font), descender = fz_font_descender(ctx, span->font);
      const fz_matrix gm = glyph_matrix(span->trm, m);
      for (int i = 0; i < span->len; ++i) {
        const fz_text_item& g = span->items[i];
        const fz_point origin{g.x * m.a + g.y * m.c + m.e, g.x * m.b + g.y * m.d + m.f};
        GlyphMemo* memo = g.gid >= 0 ? &memo_of(span, g.gid) : nullptr;
        push_char(metrics_of(span, i, ascender, descender, memo), gm, origin);
      }
    }
  }

  void push_char(const GlyphMetrics& metrics, const fz_matrix& gm, fz_point origin) {
    out.text.push_char(metrics, {gm.a, gm.b, gm.c, gm.d}, {origin.x, origin.y}, state.current_layer);
  }

  /// The span's linear part, then the item's matrix.
  static fz_matrix glyph_matrix(const fz_matrix& t, const fz_matrix& m) {
    return {t.a * m.a + t.b * m.c, t.a * m.b + t.b * m.d, t.c * m.a + t.d * m.c, t.c * m.b + t.d * m.d, 0, 0};
  }

  void draw_glyph(const fz_matrix& gm, fz_point origin, const std::array<float, 4>& box, uint64_t font,
                  uint32_t glyph, uint32_t& glyph_key) {
    const float det = gm.a * gm.d - gm.b * gm.c;
    // Written as a negated comparison so that a NaN determinant is rejected along with a tiny one;
    // the inverse below divides by it.
    if (!(std::fabs(det) > 1.1920928955078125e-7f)) return;  // 2^-23
    auto map = [&](float x, float y) {
      return kd_tess::Point{x * gm.a + y * gm.c + origin.x, x * gm.b + y * gm.d + origin.y};
    };
    const kd_tess::Point quad[4] = {map(box[0], box[1]), map(box[2], box[1]), map(box[2], box[3]),
                                    map(box[0], box[3])};
    // The quad against the clip's solid shapes.
    thread_local kd_tess::SolidTessellator sweep;
    GlyphMesh mesh;
    mesh.layer = state.current_layer;
    mesh.depth = state.change_count;
    mesh.font = font;
    mesh.glyph = glyph;
    kd_tess::BBox bbox;
    // Holds no alpha. For display list items the alpha travels in `item.glyph.color`.
    const QuadPaint paint{kd_tess::depth_word(state.change_count),
                          {kd_tess::color_byte(state.color[0]), kd_tess::color_byte(state.color[1]),
                           kd_tess::color_byte(state.color[2])}};
    // The inverse takes a clipped corner back to its place in the glyph's image. With a scale of
    // 2, origin (10, 20) and box {1, 0, 5, 8}, the point (16, 24) becomes (3, 2) in glyph space
    // and (0.5, 0.25) in the image.
    const float inv_a = gm.d / det, inv_b = -gm.b / det, inv_c = -gm.c / det, inv_d = gm.a / det;
    const float w = box[2] - box[0], h = box[3] - box[1];
    auto clipped = clip_textured_quad(
        top().solid, sweep, quad, paint,
        [&](float x, float y) {
          const float qx = x - origin.x, qy = y - origin.y;
          const float gx = qx * inv_a + qy * inv_c, gy = qx * inv_b + qy * inv_d;
          return std::array<float, 2>{(gx - box[0]) / w, (gy - box[1]) / h};
        },
        mesh.vertices, mesh.indices, bbox);
    if (!clipped) {
      log.warn("Dropped glyph {}: {}", glyph, clipped.error().message);
      return;
    }
    if (mesh.vertices.empty() || mesh.indices.empty()) return;
    mesh.vertices.shrink_to_fit();
    mesh.indices.shrink_to_fit();
    if (settings.transparency_mode == TransparencyMode::Off) {
      out.glyphs.push_back(std::move(mesh));
      return;
    }
    // Built in place: the item is large and most of a page's items are glyphs.
    RawTransparentItem& item = out.transparent.emplace_back();
    item.tag = RawTransparentItem::Tag::Glyph;
    // The counter belongs to the whole text item and moves only when a glyph is filed, so glyphs
    // dropped or clipped away leave no gaps.
    item.order_key = order_key(state.paint_count, state.key_base, ++glyph_key);
    item.glyph.bbox = bbox.to_array();
    item.glyph.color = state.color;
    item.glyph.mesh = std::move(mesh);
  }

  /// Draws an image's tiles clipped by the clip in force: translucent pieces
  /// (with images blended in this mode) and everything inside a group go to
  /// the display list, the rest to the opaque image list.
  void draw_image(const DeviceItem& item, uint32_t depth) {
    const fz_matrix& m = item.matrix;
    if (!images || !(std::fabs(m.a * m.d - m.b * m.c) > 1.1920928955078125e-7f)) return;  // 2^-23
    const std::array<float, 6> inverse = invert_image_matrix({m.a, m.b, m.c, m.d, m.e, m.f});
    ImagePieces pieces;
    images->tessellate_image(pieces, top().solid, item, depth, state.current_layer, inverse);
    const TransparencyMode mode = settings.transparency_mode;
    const bool blended = mode == TransparencyMode::ImagesOnly || mode == TransparencyMode::ImagesAndGeometry ||
                         mode == TransparencyMode::Full;
    uint32_t image_key = 0;
    for (ImagePiece& piece : pieces) {
      // Has to precede the routing test: with blending off, a piece leaves the opaque list only
      // because a group is open.
      if (!blended) piece.translucent = false;
      if (!piece.translucent && state.groups.empty()) {
        out.images.push_back(std::move(piece.geometry));
        continue;
      }
      RawTransparentItem t;
      t.tag = RawTransparentItem::Tag::Image;
      t.order_key = order_key(state.paint_count, state.key_base, ++image_key);
      t.image = std::move(piece);
      out.transparent.push_back(std::move(t));
    }
  }

  // The caller raises the paint count first, which gives the marker a count of its own: after a
  // paint at 6 the marker gets 7 and the first paint inside the group 8.
  void group_item(RawTransparentItem::Tag tag, GroupWord g) {
    RawTransparentItem item;
    item.tag = tag;
    item.group = g;
    item.order_key = order_key(state.paint_count, state.key_base, 1);
    out.transparent.push_back(std::move(item));
  }
};

}  // namespace

BatchOutput tessellate_batch(DeviceBatch& batch, const kd_mupdf::CookieHolder& cookie,
                             const TessellationSettings& settings, std::array<float, 4> page_bounds, Arena&,
                             Arena& scratch, GlyphCache* outlines, ImageCache* images) {
  // The initialiser is positional, so reordering the members of `Walk` changes what each value
  // sets.
  Walk w{settings, batch.initial_state, root_clip(page_bounds, settings.max_error), {}, {}, {}, {}, outlines};
  w.images = images;
  w.clips.reserve(batch.initial_state.clips.size());
  for (const ClipRecord& c : batch.initial_state.clips) {
    TessellatorPair next = clone_clip_state(w.top());
    add_clip(next, c, outlines);
    w.clips.push_back(std::move(next));
  }
  // Cloned only after the starting clips are rebuilt, so that the first content lies under all of
  // them.
  w.working = clone_clip_state(w.top());
  if (settings.transparency_mode != TransparencyMode::Off) {
    // Room for every glyph the batch fills at once: its items are large, and a
    // page of text would otherwise move them several times over.
    size_t glyph_count = 0;
    // An upper bound: glyphs that turn out to be clipped away or without an image are counted too.
    for (const DeviceItem& item : batch.items)
      if (item.kind == ItemKind::FillText && item.text.get())
        for (const fz_text_span* span = item.text.get()->head; span; span = span->next)
          glyph_count += size_t(std::max(span->len, 0));
    w.out.transparent.reserve(glyph_count);
  }
  // The same object as `w.state`, so the walk's methods see each change made through `s`.
  DrawState& s = batch.initial_state;
  const fz_matrix identity{1, 0, 0, 1, 0, 0};

  for (const DeviceItem& item : batch.items) {
    // Content still pending in `working` is dropped on an abort; only meshes already filed are
    // returned.
    if (cookie.aborted()) return w.finish();
    switch (item.kind) {
      case ItemKind::Color:
        w.flush_meshes();
        s.color = item.color;
        s.change_count += 1;
        break;
      case ItemKind::Layer:
        w.flush_meshes();
        s.current_layer = item.layer;
        break;
      case ItemKind::BeginGroup:
        w.flush_meshes();
        // The flush above filed pending content at the outer depth. At the end of a group the
        // flush likewise comes before the pop, so the content still counts as inside.
        s.groups.push_back(item.group);
        s.change_count += 1;
        s.paint_count += 1;
        w.group_item(RawTransparentItem::Tag::BeginGroup, item.group);
        break;
      case ItemKind::EndGroup:
        w.flush_meshes();
        if (!s.groups.empty()) s.groups.pop_back();
        s.change_count += 1;
        s.paint_count += 1;
        w.group_item(RawTransparentItem::Tag::EndGroup, {});
        break;
      case ItemKind::PushClip: {
        TessellatorPair next = clone_clip_state(w.top());
        add_clip(next, batch.clips[item.clip], outlines);
        // Pushed before the flush, so that `working` goes on from the new clip.
        w.clips.push_back(std::move(next));
        w.flush_meshes();
        break;
      }
      case ItemKind::PopClip:
        if (!w.clips.empty()) w.clips.pop_back();
        w.flush_meshes();
        break;
      case ItemKind::FillPath:
      case ItemKind::StrokePath: {
        // Two translucent paints starting from change count 4 get depths 5 and 6, while opaque
        // ones both stay at 4. Nothing is pending here when the colour is translucent, so no older
        // content takes the new depth.
        if (s.color[3] < 1.0f) s.change_count += 1;
        s.paint_count += 1;
        const fz_path* path = batch.path_at(item.path);
        KD_ASSERT(path != nullptr, "path index {} beyond the batch's path arena of {} words", item.path,
                  batch.paths.size());
        if (item.kind == ItemKind::FillPath) {
          fill_path(w.working, path, item.even_odd, item.matrix, false, std::nullopt);
        } else {
          stroke_path(w.working, path, item.stroke.get(), item.matrix, identity, false, std::nullopt);
        }
        w.flush_after_paint();
        break;
      }
      case ItemKind::FillText:
        if (s.color[3] < 1.0f) s.change_count += 1;
        s.paint_count += 1;
        // Needs no flush: glyphs never enter `working`, and pending opaque paths keep the same
        // change count.
        w.fill_text(item);
        break;
      case ItemKind::StrokeText: {
        if (s.color[3] < 1.0f) s.change_count += 1;
        s.paint_count += 1;
        // Every glyph's outline is stroked and built on its own; all glyphs
        // of the item share one pair of keys. Type 3 glyphs are painted by
        // their procedures, which the device has run.
        for_each_glyph_outline(outlines, item.text.get(), item.matrix,
                               [&](const fz_path* outline, const fz_matrix&, const fz_matrix& text_m, bool type3) {
                                 if (type3) return;
                                 stroke_path(w.working, outline, item.stroke.get(), item.matrix, text_m, false,
                                             std::nullopt);
                                 w.flush_after_paint();
                               });
        if (item.new_text_object) w.record_text(item.text.get(), item.matrix);
        break;
      }
      case ItemKind::IgnoreText:
        s.paint_count += 1;
        w.record_text(item.text.get(), item.matrix);
        break;
      case ItemKind::Image: {
        // Pending content must be built at the old count: if that is 7, the image is drawn at 8
        // and whatever follows at 9.
        w.flush_meshes();
        // Drawn at the old change count + 1; the count moves on by 2 in any case.
        const uint32_t d = s.change_count;
        s.change_count = d + 1;
        s.paint_count += 1;
        w.draw_image(item, d + 1);
        s.change_count = d + 2;
        break;
      }
    }
    scratch.reset();
  }
  // Opaque content below the edge limits is still waiting in `working` at this point and would be
  // lost without this flush.
  w.flush_meshes();
  return w.finish();
}

}  // namespace kd_core::plugins::document
