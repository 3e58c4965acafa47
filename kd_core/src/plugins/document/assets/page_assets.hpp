#pragma once
// Everything one page has to draw, kept on the CPU for the life of the
// document: the results of its mesh tasks, each asset in a slot that is in its
// store only while the page is shown. The document update appends the results
// as they arrive (`append_*`); the art update moves the slots in and out.
#include <array>
#include <cstdint>
#include <vector>

#include "kd/app/assets.hpp"
#include "plugins/document/common/asset_storage.hpp"
#include "plugins/document/common/page_meshes.hpp"
#include "plugins/telvo_render/material.hpp"

namespace kd_core::plugins::document {

namespace material = telvo_render::material;

/// One opaque colour mesh and its layer runs.
struct ColorMeshEntry {
  std::vector<MeshSegment> segments;  // cover the whole mesh
  AssetStorage<ColorMesh> mesh;
};

/// An image atlas as the page keeps it; `material` is set only while shown.
struct PageImageAtlas {
  AssetStorage<TelvoStorageBuffer> mask_buffer;
  kd::app::Handle<material::TelvoImageMaterial> material;
  AssetStorage<TelvoImage> image;
  std::array<uint32_t, 2> segment_range{};  // of its mesh's segments (the transparent list for transparent meshes)
  uint32_t index_start = 0;                  // where the range's first segment begins in the index list
};
/// A glyph atlas as the page keeps it.
struct PageGlyphAtlas {
  kd::app::Handle<material::TelvoMsdfMaterial> material;
  AssetStorage<TelvoImage> image;
  std::array<uint32_t, 2> segment_range{};
  uint32_t index_start = 0;
};
/// The same for transparent meshes (blend materials).
struct PageBlendImageAtlas {
  AssetStorage<TelvoStorageBuffer> mask_buffer;
  kd::app::Handle<material::TelvoBlendImageMaterial> material;
  AssetStorage<TelvoImage> image;
  std::array<uint32_t, 2> segment_range{};
  uint32_t index_start = 0;
};
struct PageBlendGlyphAtlas {
  kd::app::Handle<material::TelvoBlendMsdfMaterial> material;
  AssetStorage<TelvoImage> image;
  std::array<uint32_t, 2> segment_range{};
  uint32_t index_start = 0;
};

/// One image-vertex mesh drawn from several atlases, each over a run of its segments.
template <class Atlas>
struct AtlasMeshEntry {
  std::vector<Atlas> atlas_pages;
  std::vector<MeshSegment> segments;
  AssetStorage<ImageMesh> mesh;
};

/// A page's transparent content: meshes, atlases, one shared segment list and
/// the commands that draw them in paint order.
struct PageTransparentAssets {
  std::vector<AssetStorage<ColorMesh>> solid_meshes;
  std::vector<AssetStorage<ColorMesh>> line_meshes;
  std::vector<AssetStorage<ImageMesh>> image_meshes;
  std::vector<AssetStorage<ImageMesh>> glyph_meshes;
  std::vector<PageBlendImageAtlas> image_atlas_pages;
  std::vector<PageBlendGlyphAtlas> glyph_atlas_pages;
  std::vector<MeshSegment> segments;
  std::vector<TransparentCommand> commands;
};

/// Everything one page draws.
struct PageAssets {
  std::vector<ColorMeshEntry> solid_meshes;
  std::vector<ColorMeshEntry> line_meshes;
  std::vector<AtlasMeshEntry<PageImageAtlas>> image_meshes;
  std::vector<AtlasMeshEntry<PageGlyphAtlas>> glyph_meshes;
  PageTransparentAssets transparent;

  void append(SolidMeshMessage m);
  void append(LineMeshMessage m);
  void append(ImageMeshesMessage m);
  void append(GlyphMeshesMessage m);
  /// Replaces the transparent part whole.
  void replace(TransparentMeshesMessage m);
};

}  // namespace kd_core::plugins::document
