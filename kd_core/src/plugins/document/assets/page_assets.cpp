/*
 * Turns the results of a page's mesh tasks into the form the page keeps: each mesh, atlas image
 * and mask buffer is moved out of its message into an AssetStorage slot, while segments, ranges
 * and index starts go over unchanged. Opaque results add one entry per message, so a page split
 * into several chunks gathers them in arrival order. The transparent result takes the place of the
 * previous one whole.
 */
#include "plugins/document/assets/page_assets.hpp"

namespace kd_core::plugins::document {
namespace {

// Takes the page by mutable reference because its buffer and image are moved out. The empty braces
// leave the material handle unset.
PageImageAtlas image_atlas(ImageAtlasPage& p) {
  return {AssetStorage<TelvoStorageBuffer>(std::move(p.mask_buffer)), {}, AssetStorage<TelvoImage>(std::move(p.image)),
          p.segment_range, p.index_start};
}
PageGlyphAtlas glyph_atlas(GlyphAtlasPage& p) {
  return {{}, AssetStorage<TelvoImage>(std::move(p.image)), p.segment_range, p.index_start};
}
PageBlendImageAtlas blend_image_atlas(ImageAtlasPage& p) {
  return {AssetStorage<TelvoStorageBuffer>(std::move(p.mask_buffer)), {}, AssetStorage<TelvoImage>(std::move(p.image)),
          p.segment_range, p.index_start};
}
PageBlendGlyphAtlas blend_glyph_atlas(GlyphAtlasPage& p) {
  return {{}, AssetStorage<TelvoImage>(std::move(p.image)), p.segment_range, p.index_start};
}

template <class To, class From, class F>
std::vector<To> wrap_all(std::vector<From>& from, F wrap) {
  // Order is kept, since transparent commands name meshes and atlas pages by their position in
  // these lists.
  std::vector<To> out;
  out.reserve(from.size());
  for (From& f : from) out.push_back(wrap(f));
  return out;
}

template <class M>
std::vector<AssetStorage<M>> slots(std::vector<M>& meshes) {
  return wrap_all<AssetStorage<M>>(meshes, [](M& m) { return AssetStorage<M>(std::move(m)); });
}

}  // namespace

void PageAssets::append(SolidMeshMessage m) {
  solid_meshes.push_back({std::move(m.segments), AssetStorage<ColorMesh>(std::move(m.mesh))});
}

void PageAssets::append(LineMeshMessage m) {
  line_meshes.push_back({std::move(m.segments), AssetStorage<ColorMesh>(std::move(m.mesh))});
}

void PageAssets::append(ImageMeshesMessage m) {
  image_meshes.push_back({wrap_all<PageImageAtlas>(m.images, image_atlas), std::move(m.segments),
                          AssetStorage<ImageMesh>(std::move(m.mesh))});
}

void PageAssets::append(GlyphMeshesMessage m) {
  glyph_meshes.push_back({wrap_all<PageGlyphAtlas>(m.glyph_images, glyph_atlas), std::move(m.segments),
                          AssetStorage<ImageMesh>(std::move(m.mesh))});
}

void PageAssets::replace(TransparentMeshesMessage m) {
  // Commands hold positions in the mesh, atlas and segment lists, so the lists must change
  // together.
  TransparentPageAssets& t = m.assets;
  transparent = PageTransparentAssets{slots(t.solid_meshes),
                                      slots(t.line_meshes),
                                      slots(t.image_meshes),
                                      slots(t.glyph_meshes),
                                      wrap_all<PageBlendImageAtlas>(t.image_atlas_pages, blend_image_atlas),
                                      wrap_all<PageBlendGlyphAtlas>(t.glyph_atlas_pages, blend_glyph_atlas),
                                      std::move(t.segments),
                                      std::move(t.commands)};
}

}  // namespace kd_core::plugins::document
