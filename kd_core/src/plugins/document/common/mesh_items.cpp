/*
 * Both entry points only add the mesh's kind; one shared routine moves the buffers into a record
 * and files it in exactly one list, or in none when there is no mesh.
 */
#include "plugins/document/common/mesh_items.hpp"

#include <utility>

namespace kd_core::plugins::document {

namespace {

void push(MeshItemLists& lists, std::optional<kd_tess::ColorMesh> mesh, std::uint64_t order_key,
          std::uint64_t group_depth, TransparentMeshItem::Kind kind) {
  if (!mesh) return;
  // Only the two vectors are moved out, so the alpha, colour and box read below are still intact
  // in the mesh.
  OpaqueMeshRecord record{std::move(mesh->vertices), std::move(mesh->indices), mesh->layer, mesh->z};
  // A NaN alpha is not below 1: it counts as opaque.
  if (!(mesh->alpha < 1) && group_depth == 0) {
    (kind == TransparentMeshItem::Kind::Solid ? lists.opaque_solids : lists.opaque_lines).push_back(std::move(record));
    return;
  }
  // Alpha 0.5 at depth 0 and alpha 1 at depth 2 both end up here, keeping the order key that the
  // opaque lists drop. The blend mode stays 0.
  TransparentMeshItem item;
  item.kind = kind;
  item.order_key = order_key;
  item.bbox = mesh->bbox;
  item.color = {mesh->color[0], mesh->color[1], mesh->color[2], mesh->alpha};
  item.mesh = std::move(record);
  lists.transparent.push_back(std::move(item));
}

}  // namespace

void push_solid_item(MeshItemLists& lists, std::optional<kd_tess::ColorMesh> mesh, std::uint64_t order_key,
                     std::uint64_t group_depth) {
  push(lists, std::move(mesh), order_key, group_depth, TransparentMeshItem::Kind::Solid);
}

void push_line_item(MeshItemLists& lists, std::optional<kd_tess::ColorMesh> mesh, std::uint64_t order_key,
                    std::uint64_t group_depth) {
  push(lists, std::move(mesh), order_key, group_depth, TransparentMeshItem::Kind::Line);
}

}  // namespace kd_core::plugins::document
