#pragma once
// Where each built colour mesh goes: opaque meshes outside groups into the
// opaque lists, everything else into the display list with its order key.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kd_tess/tessellator/color_mesh.hpp"

namespace kd_core::plugins::document {

/// An opaque mesh: no colour or box kept, its vertices carry them.
struct OpaqueMeshRecord {
  std::vector<kd_tess::ColorVertex> vertices;
  std::vector<std::uint32_t> indices;
  std::uint64_t layer = 0;
  std::uint32_t z = 0;
};

/// A display-list entry made from a colour mesh (kind 0 solid, 1 line).
struct TransparentMeshItem {
  enum class Kind : std::uint8_t { Solid = 0, Line = 1 };
  Kind kind = Kind::Solid;
  std::uint8_t blend_mode = 0;
  std::uint64_t order_key = 0;
  std::array<float, 4> bbox{};
  std::array<float, 4> color{};  // r, g, b, alpha
  OpaqueMeshRecord mesh;
};

/// The lists one batch fills.
struct MeshItemLists {
  std::vector<OpaqueMeshRecord> opaque_solids;
  std::vector<OpaqueMeshRecord> opaque_lines;
  std::vector<TransparentMeshItem> transparent;
};

/// Files a solid mesh (taken over): opaque when alpha is not below 1 (NaN
/// included) and no group is open, else a display-list entry. None: nothing.
void push_solid_item(MeshItemLists& lists, std::optional<kd_tess::ColorMesh> mesh, std::uint64_t order_key,
                     std::uint64_t group_depth);
/// The same for a line mesh.
void push_line_item(MeshItemLists& lists, std::optional<kd_tess::ColorMesh> mesh, std::uint64_t order_key,
                    std::uint64_t group_depth);

}  // namespace kd_core::plugins::document
