#pragma once
// The mesh tasks of one page: opaque solids, lines, images and glyphs in
// chunks that fit a GPU buffer, and the page's transparent content with its
// draw commands. Each sends its results as loader messages and counts itself
// done in the page's progress.
#include <cstdint>
#include <vector>

#include "kd_mupdf/context.hpp"
#include "plugins/document/assets/transparency_merging.hpp"
#include "plugins/document/common/tessellation_shared.hpp"

namespace kd_core::plugins::document {

/// What every mesh task of a page holds.
struct MeshTaskContext {
  LoaderSender sender;
  SharedTessellation shared;  // the caches
  TessellationSettings settings;
  kd_mupdf::SharedCookie cookie;
  SharedProgress progress;
  uint64_t page = 0;

  bool cancelled() const { return cookie && cookie->aborted(); }
  /// True when the results go to the document as they are, not packed.
  bool sends_unpacked() const { return !settings.park_results || settings.shown_page == page; }
  /// Adds one to the page's finished meshes.
  void count_done() const;
};

/// Sends one `SolidMeshMessage` per chunk of the records, in (layer, depth) order.
void solid_mesh_task(MeshTaskContext ctx, std::vector<OpaqueMeshRecord> records);
/// Sends one `LineMeshMessage` per chunk.
void line_mesh_task(MeshTaskContext ctx, std::vector<OpaqueMeshRecord> records);
/// Sends one `ImageMeshesMessage` per chunk, with its image atlases and mask records.
void image_mesh_task(MeshTaskContext ctx, std::vector<ImageGeometry> records);
/// Sends one `GlyphMeshesMessage` per chunk, with its glyph atlases.
void glyph_mesh_task(MeshTaskContext ctx, std::vector<GlyphMesh> records);
/// Sends one `TransparentMeshesMessage` for the merged content.
void transparent_mesh_task(MeshTaskContext ctx, MergedTransparency merged, std::vector<RawTransparentItem> items);

/// The transparent assets of merged content, or none when cancelled (what
/// `transparent_mesh_task` sends).
std::optional<TransparentPageAssets> build_transparent_meshes(const MeshTaskContext& ctx, MergedTransparency& merged,
                                                              std::vector<RawTransparentItem>& items);

}  // namespace kd_core::plugins::document
