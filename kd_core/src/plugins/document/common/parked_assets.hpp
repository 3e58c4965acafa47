#pragma once
// Page results as the document keeps them while their page is away from the
// view. Every vertex, index, texel and mask word goes into one zstd frame
// with a checksum, each list first transposed byte by byte across its
// elements (index lists as differences), which packs a mesh to a fraction of
// its size; a glyph atlas keeps only where its glyphs go, since the glyph
// images are the document's and shared by every page. Restoring gives the
// same bytes again:
//
//   ParkedResult p = park(PageResult{std::move(glyph_message)});  // a worker, as the mesh task ends
//   auto r = restore(p);  // a worker, when the page comes near the view
//   // r: the message with equal vertices, indices and atlas texels, or why not
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kd/result.hpp"
#include "plugins/document/common/page_meshes.hpp"

namespace kd_core::plugins::document {

/// One result of a page's mesh tasks, as sent to the document.
using PageResult =
    std::variant<SolidMeshMessage, LineMeshMessage, ImageMeshesMessage, GlyphMeshesMessage, TransparentMeshesMessage>;

/// The page a result belongs to.
uint64_t page_of(const PageResult& result);

/// What the GPU would be given of a result, by part, in bytes.
struct ResultBytes {
  uint64_t meshes = 0, glyph_atlases = 0, image_atlases = 0, mask_buffers = 0;
  uint64_t total() const { return meshes + glyph_atlases + image_atlases + mask_buffers; }
};

/// A result with its lists packed away.
struct ParkedResult {
  PageResult shell;              // the result with every large list emptied
  std::vector<uint8_t> packed;   // one zstd frame of the lists, with its checksum
  uint64_t unpacked_bytes = 0;   // the frame's content size
  ResultBytes gpu_bytes;         // the lists' sizes as the GPU takes them
  uint64_t page() const { return page_of(shell); }
};
using SharedParkedResult = std::shared_ptr<const ParkedResult>;

/// Packs a result's lists; its glyph atlases with a recipe keep the recipe only.
ParkedResult park(PageResult result);

/// The result as it was parked, or why it cannot be made again (a damaged
/// frame, lists that do not match the record).
kd::Result<PageResult, std::string> restore(const ParkedResult& parked);

/// The sizes of a result's lists.
ResultBytes result_bytes(const PageResult& result);

}  // namespace kd_core::plugins::document
