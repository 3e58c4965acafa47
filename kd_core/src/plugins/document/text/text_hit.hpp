#pragma once
// Finding text under the pointer: the distance from a point to a glyph box and
// the shown page's visible boxes at or nearest to a point. Only the page's own
// boxes are searched, also in an index that holds the whole document (pages
// share coordinates, so another page's text may lie under the same point).
//
//   box_distance({{0, 0}, {10, 0}, {0, 12}}, {5, 6}) == 0      // inside
//   box_distance({{0, 0}, {10, 0}, {0, 12}}, {13, 16}) == 25   // 3 right, 4 above
#include <cstdint>
#include <optional>

#include "plugins/document/common/segments.hpp"
#include "plugins/document/common/text_index.hpp"

namespace kd_core::plugins::document::text {

/// The squared distance from `p` to the box's parallelogram, 0 inside or on
/// its border; a box without area counts as its edges.
float box_distance(const ClusterBox& box, TextVec p);

/// Whether the layer of the box's cluster is visible.
bool is_cluster_visible(const TextIndex& index, uint32_t box, const LayerVisibility& layers);

/// A visible box of `page` holding `p`, if any.
std::optional<uint32_t> visible_box_at(const TextIndex& index, uint64_t page, TextVec p,
                                       const LayerVisibility& layers);

/// The visible box of `page` nearest to `p`, if the page has one.
std::optional<uint32_t> nearest_visible_box(const TextIndex& index, uint64_t page, TextVec p,
                                            const LayerVisibility& layers);

}  // namespace kd_core::plugins::document::text
