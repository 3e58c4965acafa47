#pragma once
// What the mesh tasks of a page send to the document: meshes in chunks that
// fit a GPU buffer, the atlases they sample, and the layer runs of their
// index lists by which hidden layers are skipped.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/telvo_render/image.hpp"
#include "plugins/telvo_render/mesh.hpp"
#include "plugins/telvo_render/rends.hpp"
#include "plugins/telvo_render/storage_buffer.hpp"

namespace kd_core::plugins::document {

using telvo_render::image::TelvoImage;
using telvo_render::mesh::ColorMesh;
using telvo_render::mesh::ImageMesh;
using telvo_render::storage_buffer::TelvoStorageBuffer;

/// A run of a mesh's indices that belongs to one layer; a mesh's segments
/// cover its index list in order, without gaps.
struct MeshSegment {
  uint64_t layer = 0;
  uint32_t index_count = 0;
  bool operator==(const MeshSegment&) const = default;
};

struct GlyphAtlasRecipe;

/// One glyph atlas and the part of its chunk's mesh drawn with it.
struct GlyphAtlasPage {
  TelvoImage image;
  std::array<uint32_t, 2> segment_range{};  // first, end of the chunk's segments
  uint32_t index_start = 0;                  // first index of those segments
  /// Where its glyphs go: the texels can be made again from the document's
  /// glyph images, which every page shares.
  std::shared_ptr<const GlyphAtlasRecipe> recipe;
};

/// One image atlas with its mask records and the part of its mesh drawn with it.
struct ImageAtlasPage {
  TelvoStorageBuffer mask_buffer;
  TelvoImage image;
  std::array<uint32_t, 2> segment_range{};
  uint32_t index_start = 0;
};

struct SolidMeshMessage {
  std::vector<MeshSegment> segments;
  ColorMesh mesh;
  uint64_t page = 0;
};
struct LineMeshMessage {
  std::vector<MeshSegment> segments;
  ColorMesh mesh;
  uint64_t page = 0;
};
struct ImageMeshesMessage {
  std::vector<ImageAtlasPage> images;
  std::vector<MeshSegment> segments;
  ImageMesh mesh;
  uint64_t page = 0;
};
struct GlyphMeshesMessage {
  std::vector<GlyphAtlasPage> glyph_images;
  std::vector<MeshSegment> segments;
  ImageMesh mesh;
  uint64_t page = 0;
};

/// One step of a page's transparent draw list.
struct TransparentCommand {
  enum class Kind : uint32_t { Solid = 0, Line = 1, Image = 2, Glyph = 3, BeginGroup = 4, EndGroup = 5 };
  Kind kind = Kind::Solid;
  uint32_t first_segment = 0;  // Solid, Line: the bin's runs in `segments`
  uint32_t end_segment = 0;
  uint32_t index_start = 0;    // Solid, Line: the bin's first index in its mesh
  uint64_t mesh = 0;           // Solid, Line, Image, Glyph: position in the kind's mesh list
  uint64_t first_page = 0;     // Image, Glyph: the bin's atlas pages
  uint64_t end_page = 0;
  float alpha = 1;             // BeginGroup
  uint8_t blend = 0;
  uint8_t isolated = 0;
  uint8_t knockout = 0;
  telvo_render::rend::Bounds bounds;  // Solid, Line, Image, Glyph: of its items' vertices
};

/// A page's transparent meshes, atlases and the commands that draw them in paint order.
struct TransparentPageAssets {
  std::vector<ColorMesh> solid_meshes;
  std::vector<ColorMesh> line_meshes;
  std::vector<ImageMesh> image_meshes;
  std::vector<ImageMesh> glyph_meshes;
  std::vector<ImageAtlasPage> image_atlas_pages;
  std::vector<GlyphAtlasPage> glyph_atlas_pages;
  std::vector<MeshSegment> segments;
  std::vector<TransparentCommand> commands;
};

struct TransparentMeshesMessage {
  TransparentPageAssets assets;
  uint64_t page = 0;
};

}  // namespace kd_core::plugins::document
