#include "plugins/document/common/segments.hpp"

#include "kd/assert.hpp"

namespace kd_core::plugins::document {

LayerVisibility::LayerVisibility(const LayerMap& layers) {
  // Down from every layer no other layer names as its child, so a hidden
  // layer hides all of its descendants; a key met twice keeps its first answer.
  std::unordered_map<uint64_t, bool> is_child;
  for (const auto& [key, entry] : layers)
    for (uint64_t c : entry.children) is_child[c] = true;
  // Keys only reachable through a cycle of children start on their own,
  // after everything reachable from the top.
  std::vector<std::pair<uint64_t, bool>> stack;
  for (const auto& [key, entry] : layers) stack.push_back({key, true});
  for (const auto& [key, entry] : layers)
    if (!is_child.count(key)) stack.push_back({key, true});
  while (!stack.empty()) {
    auto [key, above] = stack.back();
    stack.pop_back();
    if (shown_.count(key)) continue;
    const auto it = layers.find(key);
    if (it == layers.end()) continue;  // a child announced without an entry of its own
    const bool shown = above && it->second.visible;
    shown_[key] = shown;
    for (uint64_t c : it->second.children) stack.push_back({c, shown});
  }
}

bool LayerVisibility::visible(uint64_t layer) const {
  const auto it = shown_.find(layer);
  KD_ASSERT(it != shown_.end(), "layer {} is not in the layer map", layer);
  return it->second;
}

std::unordered_set<uint64_t> LayerVisibility::hidden() const {
  std::unordered_set<uint64_t> out;
  for (const auto& [key, shown] : shown_)
    if (!shown) out.insert(key);
  return out;
}

size_t append_visible_ranges(const std::vector<MeshSegment>& segments, uint32_t first, uint32_t end,
                             uint32_t index_start, const LayerVisibility& layers,
                             std::vector<telvo_render::rend::IndexRange>& out) {
  KD_ASSERT(first <= end && end <= segments.size(), "segment range {}..{} outside {} segments", first, end,
            segments.size());
  const size_t before = out.size();
  uint32_t start = index_start, stop = index_start;
  bool open = false;
  for (uint32_t s = first; s < end; ++s) {
    const uint32_t n = segments[s].index_count;
    const bool visible = layers.visible(segments[s].layer);
    if (!open) {
      if (visible) {
        stop = start + n;
        open = true;
      } else {
        start += n;
      }
    } else if (visible) {
      stop += n;
    } else {
      out.push_back({start, stop});
      start = stop + n;
      open = false;
    }
  }
  if (open) out.push_back({start, stop});
  return out.size() - before;
}

}  // namespace kd_core::plugins::document
