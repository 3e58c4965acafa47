/*
 * Lists the layers reachable from the root without recursion, and uses that list to switch them
 * all at once, marking the document's dependent state only if one changed.
 */
#include "plugins/document/layers.hpp"

#include <unordered_set>

namespace kd_core::plugins::document::layers {

LayerWalk walk_layers(const Document& doc) {
  LayerWalk walk;
  const auto root = doc.layers.find(kRootLayer);
  if (root == doc.layers.end()) return walk;
  std::vector<LayerWalk::Item> stack;
  for (uint64_t child : root->second.children) stack.push_back({child, 0});
  // The root counts as seen, so a child list naming it cannot restart the walk.
  std::unordered_set<uint64_t> seen{kRootLayer};
  while (!stack.empty()) {
    const LayerWalk::Item item = stack.back();
    stack.pop_back();
    const auto it = doc.layers.find(item.key);
    if (it == doc.layers.end() || !seen.insert(item.key).second) continue;
    walk.order.push_back(item);
    // The stack pops the last child first: children A, B come out as B, B's subtree, then A.
    for (uint64_t child : it->second.children) stack.push_back({child, item.depth + 1});
  }
  return walk;
}

void visibility_changed(Document& doc) {
  doc.layers_changed = true;
  doc.text_changed = true;
  doc.highlights_dirty = true;
  doc.rends_dirty = true;
}

void set_all_visible(Document& doc, bool visible) {
  bool changed = false;
  for (const LayerWalk::Item& item : walk_layers(doc).order) {
    LayerEntry& entry = doc.layers.at(item.key);
    if (entry.visible != visible) {
      entry.visible = visible;
      changed = true;
    }
  }
  if (changed) visibility_changed(doc);
}

}  // namespace kd_core::plugins::document::layers
