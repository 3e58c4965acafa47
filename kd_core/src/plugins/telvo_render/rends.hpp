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
#include <algorithm>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "kd/app/assets.hpp"
#include "kd/app/type_key.hpp"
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

/// A rectangle of page space that holds everything a record draws. The
/// default holds the whole plane (nothing known); `nothing()` holds no point.
struct Bounds {
  float x0 = -std::numeric_limits<float>::infinity(), y0 = -std::numeric_limits<float>::infinity();
  float x1 = std::numeric_limits<float>::infinity(), y1 = std::numeric_limits<float>::infinity();

  static constexpr Bounds nothing() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    return {inf, inf, -inf, -inf};
  }
  bool empty() const { return !(x0 <= x1 && y0 <= y1); }
  void extend(float x, float y) {
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
  void extend(const Bounds& b) {
    if (b.empty()) return;
    x0 = std::min(x0, b.x0), y0 = std::min(y0, b.y0), x1 = std::max(x1, b.x1), y1 = std::max(y1, b.y1);
  }
  bool operator==(const Bounds&) const = default;
};

/// Transparent geometry: as an opaque rend, with the bounds of what it draws
/// (the transparency passes touch no sample outside the bounds of their draws).
struct GeometryRend {
  MeshHandle mesh;
  MaterialHandle material;
  uint64_t start = 0;
  uint64_t end = 0;
  Bounds bounds{};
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

/// What decides a draw record's pipeline, apart from the view: its mesh and
/// material types and how its primitives are assembled.
struct DrawKind {
  kd::app::TypeKey mesh = nullptr;
  kd::app::TypeKey material = nullptr;
  material::PrimitiveTopology topology = material::PrimitiveTopology::TriangleList;
  material::PolygonMode polygon_mode = material::PolygonMode::Fill;
  auto operator<=>(const DrawKind&) const = default;
};

/// The kinds of draw records the open document's pages make, as far as their
/// assets are built (main world, kept by the document side). The render side
/// compiles their pipelines for every view as they become known, so that no
/// page waits for a compilation when it is shown. Each list is sorted and
/// holds a kind once; transparent kinds also need the transparency passes.
struct DocumentDrawKinds {
  std::vector<DrawKind> opaque;
  std::vector<DrawKind> transparent;
  /// Adds `k` to `list` unless it is there; true when added.
  static bool add(std::vector<DrawKind>& list, const DrawKind& k) {
    const auto at = std::lower_bound(list.begin(), list.end(), k);
    if (at != list.end() && *at == k) return false;
    list.insert(at, k);
    return true;
  }
  bool operator==(const DocumentDrawKinds&) const = default;
};

}  // namespace kd_core::plugins::telvo_render::rend
