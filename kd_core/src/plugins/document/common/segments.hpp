#pragma once
// Hidden layers are cut out of draws by index ranges, not by new meshes: a
// mesh's segments give the index count of each run of one layer, and the runs
// of consecutive visible segments become the ranges that are drawn.
//
//   segments (A, 6) (B, 3) (A, 9)   all visible: (0, 18)
//                                   B hidden:    (0, 6) (9, 18)
//                                   A hidden:    (6, 9)
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugins/document/common/page_meshes.hpp"
#include "plugins/telvo_render/rends.hpp"

namespace kd_core::plugins::document {

/// One optional-content layer of the document.
struct LayerEntry {
  std::string name;
  std::vector<uint64_t> children;
  bool visible = true;
  bool expanded = false;
};
/// The document's layers by key.
using LayerMap = std::unordered_map<uint64_t, LayerEntry>;

/// Whether content on a layer shows: the layer and every layer above it are
/// visible. Every key a segment or cluster names must be in the map.
class LayerVisibility {
 public:
  explicit LayerVisibility(const LayerMap& layers);
  bool visible(uint64_t layer) const;
  /// Every layer whose content does not show.
  std::unordered_set<uint64_t> hidden() const;

 private:
  std::unordered_map<uint64_t, bool> shown_;
};

/// Appends the ranges of consecutive visible segments among segments
/// [first, end), the first beginning at index position `index_start`, to `out`.
/// Positions count hidden indices too; a visible run without indices still
/// gives its (empty) range. Returns how many ranges it appended.
size_t append_visible_ranges(const std::vector<MeshSegment>& segments, uint32_t first, uint32_t end,
                             uint32_t index_start, const LayerVisibility& layers,
                             std::vector<telvo_render::rend::IndexRange>& out);

}  // namespace kd_core::plugins::document
