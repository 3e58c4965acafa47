/*
 * Moves one page's meshes, textures, masks and materials between its CPU record and the asset
 * stores, and turns what is stored into flat lists of draw records. The per-frame function works
 * as a chain: early steps raise dirty flags on the document and later steps in the same call
 * consume them, so the order of the steps matters. Publishing has to precede the rebuild, because
 * geometry gets a record only when its mesh is stored, and the record carries the handles that
 * publishing made. Each such record refers to its index ranges by position in a list shared by all
 * records of its kind.
 */
#include "plugins/document/assets/art.hpp"

#include "kd/assert.hpp"
#include "plugins/document/document.hpp"

namespace kd_core::plugins::document {
namespace {

namespace rend = telvo_render::rend;
using kd::app::Assets;
using kd::app::Handle;
using material::PrimitiveTopology;

// Clears the slot as well as the store entry, so the record keeps no handle to a removed material
// and a second call on the same slot returns at once.
template <class M>
void remove_material(Handle<M>& slot, Assets<M>& store) {
  if (!slot) return;
  (void)store.remove(slot.id());  // one the store no longer holds is passed over
  slot = {};
}

/// Appends the visible ranges and, when there are any, one rend over them;
/// `push` makes the rend from (start, end).
template <class Resource, class Rend>
void push_rend(Resource& r, rend::MeshHandle mesh, rend::MaterialHandle material, const std::vector<MeshSegment>& segs,
               uint32_t first, uint32_t end, uint32_t index_start, const LayerVisibility& layers) {
  // The start is taken before appending, so the record covers exactly the ranges added here: with
  // 5 ranges already in the list and 2 visible ones appended, it gets 5 and 7. When every segment
  // is hidden there is no record at all.
  const uint64_t start = r.ranges.size();
  if (append_visible_ranges(segs, first, end, index_start, layers, r.ranges) == 0) return;
  r.rends.push_back(Rend{std::move(mesh), std::move(material), start, r.ranges.size()});
}

void push_opaque(rend::OpaqueRends<rend::Opaque>& r, rend::MeshHandle mesh, rend::MaterialHandle material,
                 const std::vector<MeshSegment>& segs, uint32_t first, uint32_t end, uint32_t index_start,
                 const LayerVisibility& layers) {
  push_rend<rend::OpaqueRends<rend::Opaque>, rend::OpaqueRend>(r, std::move(mesh), std::move(material), segs, first,
                                                                end, index_start, layers);
}

// Same scheme as push_rend, but the record also carries bounds and goes into a list that holds
// group begin and end markers too, so its position among them matters.
void push_transparent(rend::TransparentRends& r, rend::MeshHandle mesh, rend::MaterialHandle material,
                      const std::vector<MeshSegment>& segs, uint32_t first, uint32_t end, uint32_t index_start,
                      const LayerVisibility& layers, const rend::Bounds& bounds) {
  const uint64_t start = r.ranges.size();
  if (append_visible_ranges(segs, first, end, index_start, layers, r.ranges) == 0) return;
  r.rends.push_back(rend::GeometryRend{std::move(mesh), std::move(material), start, r.ranges.size(), bounds});
}

uint32_t segment_count(const std::vector<MeshSegment>& segs) { return uint32_t(segs.size()); }

/// Moves a page asset into its store, marked to reach the GPU in the frame it
/// is seen: its page is being shown, and a frame without it would be incomplete.
template <class T>
void add_now(AssetStorage<T>& slot, Assets<T>& store) {
  // The flag has to be set while the value is still in the slot, since the next line moves it into
  // the store. A slot without a value is left unmarked.
  if (T* v = slot.value()) v->build_immediately = true;
  slot.add(store);
}

// An entry has one mesh but possibly several atlas pages, each with its own material. Each page
// therefore becomes its own record over the same mesh, limited to that page's segments and index
// offset.
template <class Atlas>
void push_atlas_entries(rend::OpaqueRends<rend::Opaque>& r, const std::vector<AtlasMeshEntry<Atlas>>& entries,
                        const LayerVisibility& layers) {
  for (const AtlasMeshEntry<Atlas>& e : entries) {
    // Unpublished meshes are passed over before the assertion, because the materials of their
    // pages are made only on publishing.
    if (!e.mesh.is_stored()) continue;
    for (const Atlas& page : e.atlas_pages) {
      KD_ASSERT(bool(page.material), "an atlas page of a stored mesh has no material");
      push_opaque(r, e.mesh.handle(), page.material, e.segments, page.segment_range[0], page.segment_range[1],
                  page.index_start, layers);
    }
  }
}

// Draws one image or glyph command. The command names a mesh and a half-open run of atlas pages,
// so pages 2..4 give at most two records, for pages 2 and 3. All of them share the record's
// segment list and the command's bounds.
template <class Atlas>
void push_transparent_atlas(rend::TransparentRends& r, const PageTransparentAssets& t,
                            const std::vector<AssetStorage<ImageMesh>>& meshes, const std::vector<Atlas>& pages,
                            const TransparentCommand& c, const LayerVisibility& layers) {
  KD_ASSERT(c.mesh < meshes.size(), "transparent mesh {} outside {} meshes", c.mesh, meshes.size());
  const AssetStorage<ImageMesh>& mesh = meshes[c.mesh];
  if (!mesh.is_stored()) return;
  KD_ASSERT(c.first_page <= c.end_page && c.end_page <= pages.size(), "atlas pages {}..{} outside {}", c.first_page,
            c.end_page, pages.size());
  for (uint64_t i = c.first_page; i < c.end_page; ++i) {
    KD_ASSERT(bool(pages[i].material), "a transparent atlas page of a stored mesh has no material");
    push_transparent(r, mesh.handle(), pages[i].material, t.segments, pages[i].segment_range[0],
                     pages[i].segment_range[1], pages[i].index_start, layers, c.bounds);
  }
}

// Adds up to three records in a fixed order: the ordinary matches with material 1, the active
// match with material 2, and the selection with material 0. It follows highlighted_page, the page
// whose highlight meshes were last put in the store, and not shown_page.
void push_highlights(const Document& doc, rend::OpaqueRends<rend::Highlight>& r) {
  if (!doc.highlighted_page) return;
  const auto& all = doc.search.results.highlights;
  const auto it = all.find(*doc.highlighted_page);
  if (it != all.end() && it->second.mesh.is_stored()) {
    const PageHighlights& e = it->second;
    const rend::MeshHandle mesh = e.mesh.handle();
    std::optional<rend::IndexRange> active;
    // The active match is counted across pages, so the page's first match number is subtracted to
    // index its own ranges. With first_match 10 and 4 ranges, match 12 picks ranges[2], while 9
    // and 14 belong to other pages. The lower bound is tested first, which keeps the subtraction
    // from going below zero.
    if (const auto a = doc.search.active_match; a && *a >= e.first_match && *a - e.first_match < e.ranges.size())
      active = e.ranges[*a - e.first_match];
    if (!e.ranges.empty()) {
      // The page's matches are drawn as one run from index 0 to the end of the last range, which
      // relies on the ranges lying in ascending order. With last 30 and an active range of 12..18,
      // the run splits into 0..12 and 18..30. An active match at the very start leaves 0..0, which
      // is dropped.
      const uint32_t last = e.ranges.back().end;
      const uint64_t start = r.ranges.size();
      // The active match is drawn once, in its own colour.
      for (rend::IndexRange c : active ? std::vector<rend::IndexRange>{{0, active->start}, {active->end, last}}
                                       : std::vector<rend::IndexRange>{{0, last}})
        if (c.start < c.end) r.ranges.push_back(c);
      if (r.ranges.size() > start) r.rends.push_back({mesh, doc.highlight_materials[1], start, r.ranges.size()});
    }
    // An active match without indices gets no record.
    if (active && active->start < active->end) {
      r.ranges.push_back(*active);
      r.rends.push_back({mesh, doc.highlight_materials[2], r.ranges.size() - 1, r.ranges.size()});
    }
  }
  const auto& s = doc.selection;
  // The selection has a mesh of its own, drawn whole. It is skipped when it lies on another page,
  // even though the document still holds it.
  if (s && s->page == *doc.highlighted_page && s->highlight.is_stored()) {
    r.ranges.push_back({0, s->index_count});
    r.rends.push_back({s->highlight.handle(), doc.highlight_materials[0], r.ranges.size() - 1, r.ranges.size()});
  }
}

}  // namespace

// The slots get new handles, so draw records made earlier still refer to the old materials. The
// caller has to have the records rebuilt afterwards.
void update_highlight_materials(std::array<Handle<material::TelvoHighlightMaterial>, 3>& slots,
                                const HighlightColors& colors, Assets<material::TelvoHighlightMaterial>& store) {
  for (size_t i = 0; i < 3; ++i) slots[i] = store.add(material::TelvoHighlightMaterial{colors[i]});
}

void ensure_vertex_color_materials(Document& doc, ArtStores& stores) {
  // Slot 0 stands for the pair, since both are filled together: index 0 draws triangles and index
  // 1 draws lines, an order rebuild_rends relies on. The store is fetched inside the branch so
  // that it isn't marked changed when there is nothing to add.
  if (!doc.vertex_color_materials[0]) {
    auto& store = stores.get<Assets<material::TelvoVertexColorMaterial>>();
    doc.vertex_color_materials = {store.add({material::PolygonMode::Fill, PrimitiveTopology::TriangleList}),
                                  store.add({material::PolygonMode::Fill, PrimitiveTopology::LineList})};
  }
  if (!doc.blend_vertex_color_materials[0]) {
    auto& store = stores.get<Assets<material::TelvoBlendVertexColorMaterial>>();
    doc.blend_vertex_color_materials = {store.add({material::PolygonMode::Fill, PrimitiveTopology::TriangleList}),
                                        store.add({material::PolygonMode::Fill, PrimitiveTopology::LineList})};
  }
}

// May run again for a page that is already shown, to take in late results. Each run replaces the
// atlas materials with new ones, so draw records built before it hold outdated handles until
// rebuild_rends runs.
void publish_page_assets(PageAssets& page, ArtStores& stores) {
  auto& colors = stores.get<Assets<ColorMesh>>();
  auto& images = stores.get<Assets<ImageMesh>>();
  auto& textures = stores.get<Assets<TelvoImage>>();
  auto& masks = stores.get<Assets<TelvoStorageBuffer>>();
  for (ColorMeshEntry& e : page.solid_meshes) add_now(e.mesh, colors);
  for (ColorMeshEntry& e : page.line_meshes) add_now(e.mesh, colors);
  for (auto& e : page.image_meshes) {
    add_now(e.mesh, images);
    // Fetched inside the loop, so a page without image meshes leaves this material store
    // untouched.
    auto& store = stores.get<Assets<material::TelvoImageMaterial>>();
    for (PageImageAtlas& a : e.atlas_pages) {
      add_now(a.image, textures);
      add_now(a.mask_buffer, masks);
      // The image and the mask must be in their stores first, because the material is built from
      // their handles.
      a.material = store.add({a.image.handle(), a.mask_buffer.handle()});
    }
  }
  for (auto& e : page.glyph_meshes) {
    add_now(e.mesh, images);
    auto& store = stores.get<Assets<material::TelvoMsdfMaterial>>();
    for (PageGlyphAtlas& a : e.atlas_pages) {
      add_now(a.image, textures);
      a.material = store.add({a.image.handle()});
    }
  }
  // Transparent meshes and atlas pages lie in flat lists instead of pages nested under their mesh,
  // because the draw commands pick both by index.
  PageTransparentAssets& t = page.transparent;
  for (auto& m : t.solid_meshes) add_now(m, colors);
  for (auto& m : t.line_meshes) add_now(m, colors);
  for (auto& m : t.image_meshes) add_now(m, images);
  for (auto& m : t.glyph_meshes) add_now(m, images);
  auto& blend_images = stores.get<Assets<material::TelvoBlendImageMaterial>>();
  for (PageBlendImageAtlas& a : t.image_atlas_pages) {
    add_now(a.image, textures);
    add_now(a.mask_buffer, masks);
    a.material = blend_images.add({a.image.handle(), a.mask_buffer.handle()});
  }
  auto& blend_glyphs = stores.get<Assets<material::TelvoBlendMsdfMaterial>>();
  for (PageBlendGlyphAtlas& a : t.glyph_atlas_pages) {
    add_now(a.image, textures);
    a.material = blend_glyphs.add({a.image.handle()});
  }
}

// The mirror of publish_page_assets: meshes, images and masks return to the record, so the page
// can be published again later. Materials are dropped for good, since publishing makes new ones.
// Draw records of this page are stale from here on until they are rebuilt.
void withdraw_page_assets(PageAssets& page, ArtStores& stores) {
  auto& colors = stores.get<Assets<ColorMesh>>();
  auto& images = stores.get<Assets<ImageMesh>>();
  auto& textures = stores.get<Assets<TelvoImage>>();
  auto& masks = stores.get<Assets<TelvoStorageBuffer>>();
  for (ColorMeshEntry& e : page.solid_meshes) e.mesh.remove(colors);
  for (ColorMeshEntry& e : page.line_meshes) e.mesh.remove(colors);
  for (auto& e : page.image_meshes) {
    e.mesh.remove(images);
    auto& store = stores.get<Assets<material::TelvoImageMaterial>>();
    for (PageImageAtlas& a : e.atlas_pages) {
      a.image.remove(textures);
      a.mask_buffer.remove(masks);
      remove_material(a.material, store);
    }
  }
  for (auto& e : page.glyph_meshes) {
    e.mesh.remove(images);
    auto& store = stores.get<Assets<material::TelvoMsdfMaterial>>();
    for (PageGlyphAtlas& a : e.atlas_pages) {
      a.image.remove(textures);
      remove_material(a.material, store);
    }
  }
  PageTransparentAssets& t = page.transparent;
  for (auto& m : t.solid_meshes) m.remove(colors);
  for (auto& m : t.line_meshes) m.remove(colors);
  for (auto& m : t.image_meshes) m.remove(images);
  for (auto& m : t.glyph_meshes) m.remove(images);
  auto& blend_images = stores.get<Assets<material::TelvoBlendImageMaterial>>();
  for (PageBlendImageAtlas& a : t.image_atlas_pages) {
    a.image.remove(textures);
    a.mask_buffer.remove(masks);
    remove_material(a.material, blend_images);
  }
  auto& blend_glyphs = stores.get<Assets<material::TelvoBlendMsdfMaterial>>();
  for (PageBlendGlyphAtlas& a : t.glyph_atlas_pages) {
    a.image.remove(textures);
    remove_material(a.material, blend_glyphs);
  }
}

void rebuild_rends(const Document& doc, rend::OpaqueRends<rend::Opaque>& opaque, rend::TransparentRends& transparent,
                   rend::OpaqueRends<rend::Highlight>& highlight) {
  // Clearing keeps the lists' storage for the next page.
  opaque.rends.clear();
  // Records address the ranges by position, so both lists have to be emptied together. This
  // happens even when no page is shown, which leaves no record of an earlier page behind.
  opaque.ranges.clear();
  transparent.rends.clear();
  transparent.ranges.clear();
  highlight.rends.clear();
  highlight.ranges.clear();

  // A shown page beyond the end of page_assets gives no page records, but the highlights are still
  // added below.
  if (doc.shown_page && *doc.shown_page < doc.page_assets.size()) {
    const PageAssets& page = doc.page_assets[*doc.shown_page];
    const LayerVisibility layers(doc.layers);
    // Plain coloured meshes have no atlas pages, so one record spans all segments from index 0.
    // Index 0 of the material pair serves the solid meshes and index 1 the lines.
    auto color_entries = [&](const std::vector<ColorMeshEntry>& entries, const rend::MaterialHandle& material) {
      for (const ColorMeshEntry& e : entries)
        if (e.mesh.is_stored())
          push_opaque(opaque, e.mesh.handle(), material, e.segments, 0, segment_count(e.segments), 0, layers);
    };
    color_entries(page.solid_meshes, doc.vertex_color_materials[0]);
    color_entries(page.line_meshes, doc.vertex_color_materials[1]);
    push_atlas_entries(opaque, page.image_meshes, layers);
    push_atlas_entries(opaque, page.glyph_meshes, layers);

    const PageTransparentAssets& t = page.transparent;
    using Kind = TransparentCommand::Kind;
    // Commands are followed strictly in their stored order, because the result of blending depends
    // on what was drawn before. The opaque records above are simply grouped by kind.
    for (const TransparentCommand& c : t.commands) {
      switch (c.kind) {
        case Kind::Solid:
        case Kind::Line: {
          const bool solid = c.kind == Kind::Solid;
          const auto& meshes = solid ? t.solid_meshes : t.line_meshes;
          KD_ASSERT(c.mesh < meshes.size(), "transparent mesh {} outside {} meshes", c.mesh, meshes.size());
          // Leaves only the switch, so the commands after this one are still handled.
          if (!meshes[c.mesh].is_stored()) break;
          push_transparent(transparent, meshes[c.mesh].handle(), doc.blend_vertex_color_materials[solid ? 0 : 1],
                           t.segments, c.first_segment, c.end_segment, c.index_start, layers, c.bounds);
          break;
        }
        case Kind::Image:
          push_transparent_atlas(transparent, t, t.image_meshes, t.image_atlas_pages, c, layers);
          break;
        case Kind::Glyph:
          push_transparent_atlas(transparent, t, t.glyph_meshes, t.glyph_atlas_pages, c, layers);
          break;
        case Kind::BeginGroup:
          // Pushed even when nothing inside draws, so begins and ends stay paired.
          transparent.rends.push_back(rend::BeginGroupRend{c.alpha, c.blend, c.isolated != 0, c.knockout != 0});
          break;
        case Kind::EndGroup:
          transparent.rends.push_back(rend::EndGroupRend{});
          break;
      }
    }
  }
  push_highlights(doc, highlight);
}

// Brings stores and draw records in line with the document. Most steps read and clear their flag
// in one go, so a flag raised by an earlier step is served in this call, while one raised after
// its step has passed waits for the next.
void update_art(Document& doc, const HighlightColors& colors, ArtStores& stores) {
  using telvo_render::mesh::HighlightMesh;
  // 1. Colours, and the materials that carry them.
  if (colors != doc.highlight_colors || !doc.highlight_materials[0]) {
    // Reached on a colour change and also on the first run, when there are no materials yet even
    // if the colours already match.
    doc.highlight_colors = colors;
    update_highlight_materials(doc.highlight_materials, colors, stores.get<Assets<material::TelvoHighlightMaterial>>());
    doc.rends_dirty = true;
  }
  if (!doc.vertex_color_materials[0] || !doc.blend_vertex_color_materials[0]) {
    ensure_vertex_color_materials(doc, stores);
    doc.rends_dirty = true;
  }

  // 2. A request for another page makes it current.
  if (const auto p = std::exchange(doc.requested_page, std::nullopt); p && *p != doc.current_page) {
    // The request was cleared when it was read, so asking for the page already current is dropped
    // without any work.
    doc.current_page = *p;
    // Raised here so that steps 4, 5 and 7 all run in this same call. Without the rebuild, the
    // records would go on naming meshes of the page that is withdrawn.
    doc.page_dirty = doc.highlights_dirty = doc.rends_dirty = true;
    // The switch draws the page in this frame when its unpacking fits in it.
    doc.unpack_now(*p);
  }

  // 3. The selection follows the visible layers.
  if (std::exchange(doc.layers_changed, false) && doc.selection) {
    // The page and the two ends of the selection stay as they were, and only the set of visible
    // layers is new.
    const TextSelection& s = *doc.selection;
    text::select_range(doc.page_text, doc.selection, s.page, s.start, s.end, LayerVisibility(doc.layers));
  }

  // 4. Only the current page's assets are in the stores.
  if (std::exchange(doc.page_dirty, false)) {
    // Also true on the first run, when no page is shown yet and there is nothing to withdraw. The
    // old page leaves the stores before the new one enters.
    if (doc.shown_page != doc.current_page) {
      if (doc.shown_page && *doc.shown_page < doc.page_assets.size())
        withdraw_page_assets(doc.page_assets[*doc.shown_page], stores);
      doc.shown_page = doc.current_page;
    }
    // Also when already shown: results that arrived since move in.
    if (doc.current_page < doc.page_assets.size()) publish_page_assets(doc.page_assets[doc.current_page], stores);
  }

  // 5. The highlight meshes of the current page.
  if (std::exchange(doc.highlights_dirty, false)) {
    auto& store = stores.get<Assets<HighlightMesh>>();
    // The selection outlives a page change. Its mesh is in the store only while its page is
    // current and otherwise goes back into the selection, ready for a return to that page.
    if (doc.selection) {
      if (doc.selection->page == doc.current_page)
        doc.selection->highlight.add(store);
      else
        doc.selection->highlight.remove(store);
    }
    auto& all = doc.search.results.highlights;
    if (doc.highlighted_page != doc.current_page) {
      // The old page is looked up again because the current search results may have no entry for
      // it.
      if (doc.highlighted_page)
        if (auto it = all.find(*doc.highlighted_page); it != all.end()) it->second.mesh.remove(store);
      // Set even when the page has no matches, since push_highlights also compares the selection's
      // page with it.
      doc.highlighted_page = doc.current_page;
    }
    if (auto it = all.find(doc.current_page); it != all.end()) {
      // Hiding the matches takes their mesh out of the store, and push_highlights then skips it
      // because it isn't stored. The results themselves are kept for showing them again.
      if (doc.find_highlights_shown)
        it->second.mesh.add(store);
      else
        it->second.mesh.remove(store);
    }
  }

  // 6. The kinds of records the document makes, for the render side to compile their pipelines early.
  if (std::exchange(doc.draw_kinds_dirty, false)) stores.get<rend::DocumentDrawKinds>() = doc.draw_kinds;

  // 7. Draw records.
  if (std::exchange(doc.rends_dirty, false))
    rebuild_rends(doc, stores.get<rend::OpaqueRends<rend::Opaque>>(), stores.get<rend::TransparentRends>(),
                  stores.get<rend::OpaqueRends<rend::Highlight>>());
}

}  // namespace kd_core::plugins::document
