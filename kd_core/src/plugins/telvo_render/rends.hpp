#pragma once
// The shown page's draw records, three main-world resources the document side
// rebuilds and the render side draws:
//
//   OpaqueRends<Opaque>     fills, lines, images and text of the opaque pass
//   TransparentRends        transparent geometry in paint order, inside its
//                           group begin and end records
//   OpaqueRends<Highlight>  find matches (normal, then active) and the selection
//
// A rend names its mesh and material by strong handle (each alternative of the
// variants carries its asset type) and a slice [start, end) of the resource's
// `ranges`; each range is a half-open run of the mesh's index list, one
// indexed draw each. Hidden layers are already cut out of the ranges:
//
//   segments (A, 6) (B, 3) (A, 9), B hidden  ->  ranges (0, 6) (9, 18)
#include <cstdint>
#include <variant>
#include <vector>

#include "kd/app/assets.hpp"
#include "plugins/telvo_render/material.hpp"
#include "plugins/telvo_render/mesh.hpp"

namespace kd_core::plugins::telvo_render::rend {

/// Marker of the opaque pass's records.
struct Opaque {};
/// Marker of the highlight pass's records.
struct Highlight {};

/// A mesh of any vertex kind.
using MeshHandle =
    std::variant<kd::app::Handle<mesh::ColorMesh>, kd::app::Handle<mesh::ImageMesh>, kd::app::Handle<mesh::HighlightMesh>>;
/// A material of any kind.
using MaterialHandle =
    std::variant<kd::app::Handle<material::TelvoVertexColorMaterial>, kd::app::Handle<material::TelvoImageMaterial>,
                 kd::app::Handle<material::TelvoMsdfMaterial>, kd::app::Handle<material::TelvoHighlightMaterial>,
                 kd::app::Handle<material::TelvoBlendVertexColorMaterial>,
                 kd::app::Handle<material::TelvoBlendImageMaterial>, kd::app::Handle<material::TelvoBlendMsdfMaterial>>;

/// The asset id, with its type, behind a handle of either variant.
template <class... T>
kd::app::UntypedAssetId untyped_id(const std::variant<kd::app::Handle<T>...>& h) {
  return std::visit([](const auto& x) { return kd::app::UntypedAssetId::of(x.id()); }, h);
}

/// A half-open range of positions in a mesh's index list.
struct IndexRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const IndexRange&) const = default;
};

/// One mesh drawn with one material over `ranges[start, end)`.
struct OpaqueRend {
  MeshHandle mesh;
  MaterialHandle material;
  uint64_t start = 0;
  uint64_t end = 0;
};

/// The opaque (`Opaque`) or highlight (`Highlight`) draw records of the shown page.
template <class K>
struct OpaqueRends {
  std::vector<OpaqueRend> rends;
  std::vector<IndexRange> ranges;  // shared by all rends
};

/// Transparent geometry: as an opaque rend.
struct GeometryRend {
  MeshHandle mesh;
  MaterialHandle material;
  uint64_t start = 0;
  uint64_t end = 0;
};
/// Opens a transparency group; everything up to its `EndGroupRend` composites into it.
struct BeginGroupRend {
  float alpha = 1;          // the group's constant opacity
  uint8_t blend_mode = 0;   // PDF blend mode number, 0 normal .. 15 luminosity
  bool isolated = false;
  bool knockout = false;
};
/// Closes the innermost open group.
struct EndGroupRend {};
using TransparentRend = std::variant<GeometryRend, BeginGroupRend, EndGroupRend>;

/// The transparent draw records of the shown page, in paint order.
struct TransparentRends {
  std::vector<TransparentRend> rends;
  std::vector<IndexRange> ranges;  // shared by the geometry rends
};

}  // namespace kd_core::plugins::telvo_render::rend
