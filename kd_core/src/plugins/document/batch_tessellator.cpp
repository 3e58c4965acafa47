/*
 * Walks a batch's drawing commands in order and turns paths and glyph outlines into meshes.
 * Geometry gathers in one working tessellator pair, is built against the innermost clip and is
 * filed under an order key. Colour, layer, open groups and counters carry over from command to
 * command, so a change of colour, layer or group flushes first, while the old state still
 * describes the gathered geometry. Group markers go straight to the output, and the meshes join
 * them when the walk finishes.
 */
#include "plugins/document/batch_tessellator.hpp"

#include <cmath>

#include "kd/log.hpp"
#include "plugins/document/mesh_building.hpp"

namespace kd_core::plugins::document {
namespace {

constexpr kd::log::Target log{"kd_core::plugins::document::tessellation"};

/// The walk's working set for one batch.
struct Walk {
  const TessellationSettings& settings;
  // Refers to the batch's own initial state, so the walk changes the batch: a second walk over it
  // would start from the final colour and counters.
  DrawState& state;
  TessellatorPair root;
  // Each entry is a clone of the one beneath it plus one more clip, so the last entry alone stands
  // for the whole nesting.
  std::vector<TessellatorPair> clips;
  TessellatorPair working;
  MeshItemLists meshes;
  BatchOutput out;

  const TessellatorPair& top() const { return clips.empty() ? root : clips.back(); }

  MeshPaint paint() const {
    MeshPaint p;
    p.r = state.color[0], p.g = state.color[1], p.b = state.color[2], p.alpha = state.color[3];
    p.layer = state.current_layer;
    p.z = state.change_count;
    return p;
  }

  // A solid and a line from the same paint share a paint count; k, 1 for the solid and 2 for the
  // line, is what tells their keys apart.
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
    out.transparent.reserve(out.transparent.size() + meshes.transparent.size());
    // Group markers are already in the list, so the meshes land behind all of them; paint order
    // comes back only by sorting on the order key.
    for (TransparentMeshItem& m : meshes.transparent) {
      RawTransparentItem item;
      item.tag = m.kind == TransparentMeshItem::Kind::Solid ? RawTransparentItem::Tag::Solid
                                                             : RawTransparentItem::Tag::Line;
      item.order_key = m.order_key;
      item.mesh = std::move(m);
      out.transparent.push_back(std::move(item));
    }
    meshes.transparent.clear();
    return std::move(out);
  }

  void build_solid(uint32_t k) { file(build_solid_mesh(working, top(), paint()), true, k); }
  void build_line(uint32_t k) { file(build_line_mesh(working, top(), paint()), false, k); }

  void flush_meshes() {
    auto solid = build_solid_mesh(working, top(), paint());
    auto line = build_line_mesh(working, top(), paint());
    file(std::move(solid), true, 1);
    file(std::move(line), false, 2);
  }

  // Translucent paint, and paint inside a group, is built at once so that it keeps its own key.
  // Opaque paint outside groups gathers until its edges reach the limit: with a limit of 1000,
  // three paints of 400 edges are built together after the third, under the third's key.
  void flush_after_paint() {
    if (state.color[3] < 1.0f) {
      build_solid(1);
      build_line(2);
      return;
    }
    if (!state.groups.empty() || working.solid.edges.size() >= settings.max_edges_per_solid_batch) build_solid(1);
    if (!state.groups.empty() || working.line.edges.size() >= settings.max_edges_per_line_batch) build_line(2);
  }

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
                             Arena& scratch, GlyphOutlineCache* outlines) {
  Walk w{settings, batch.initial_state, root_clip(page_bounds, settings.max_error), {}, {}, {}, {}};
  w.clips.reserve(batch.initial_state.clips.size());
  for (const ClipRecord& c : batch.initial_state.clips) {
    TessellatorPair next = clone_clip_state(w.top());
    add_clip(next, c, outlines);
    w.clips.push_back(std::move(next));
  }
  w.working = clone_clip_state(w.top());
  DrawState& s = batch.initial_state;
  const fz_matrix identity{1, 0, 0, 1, 0, 0};

  for (const DeviceItem& item : batch.items) {
    // On cancel, geometry still in the working pair is left out; only meshes filed so far are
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
        s.groups.push_back(item.group);
        s.change_count += 1;
        // Counting up between the flush and the marker gives the marker a different paint count
        // from the content before it.
        s.paint_count += 1;
        w.group_item(RawTransparentItem::Tag::BeginGroup, item.group);
        break;
      case ItemKind::EndGroup:
        w.flush_meshes();
        // An end without an open group leaves the stack alone but still emits its marker.
        if (!s.groups.empty()) s.groups.pop_back();
        s.change_count += 1;
        s.paint_count += 1;
        w.group_item(RawTransparentItem::Tag::EndGroup, {});
        break;
      case ItemKind::PushClip: {
        TessellatorPair next = clone_clip_state(w.top());
        add_clip(next, item.clip, outlines);
        w.clips.push_back(std::move(next));
        // Here the flush follows the change, so the builders are handed the new innermost clip.
        w.flush_meshes();
        break;
      }
      case ItemKind::PopClip:
        if (!w.clips.empty()) w.clips.pop_back();
        w.flush_meshes();
        break;
      case ItemKind::FillPath:
      case ItemKind::StrokePath: {
        // The change count becomes the mesh's z. From a count of 4, two opaque paints both keep 4,
        // while two translucent ones get 5 and 6.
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
      case ItemKind::StrokeText: {
        if (s.color[3] < 1.0f) s.change_count += 1;
        s.paint_count += 1;
        // Glyphs are drawn from their outlines, filled or stroked.
        for_each_glyph_outline(outlines, item.text.get(), item.matrix, [&](const fz_path* outline, const fz_matrix& glyph_m,
                                                                 const fz_matrix& text_m) {
          if (item.kind == ItemKind::FillText) {
            fill_path(w.working, outline, false, glyph_m, false, std::nullopt);
          } else {
            stroke_path(w.working, outline, item.stroke.get(), item.matrix, text_m, false, std::nullopt);
          }
        });
        // Runs once after all glyphs, so a text counts as one paint however many outlines it has.
        w.flush_after_paint();
        break;
      }
      case ItemKind::IgnoreText:
        // Draws nothing, yet takes a paint number, so the keys of later paints move on.
        s.paint_count += 1;
        break;
      case ItemKind::Image: {
        w.flush_meshes();
        s.change_count += 2;
        s.paint_count += 1;
        break;
      }
    }
    // Invalidates every block taken from the scratch arena, so none may be held across items or by
    // the caller.
    scratch.reset();
  }
  // Opaque paints that stayed below the edge limits are still waiting in the working pair.
  w.flush_meshes();
  return w.finish();
}

}  // namespace kd_core::plugins::document
