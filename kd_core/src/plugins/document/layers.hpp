#pragma once
// Switching the document's optional-content layers on and off.
#include <cstdint>
#include <vector>

#include "plugins/document/document.hpp"

namespace kd_core::plugins::document::layers {

/// The layers under the root in the panel's order (a parent's children from
/// the last stored to the first, each followed by its own subtree), with
/// their depths. A key without a record is skipped and a key met again (a
/// cycle, or a child named twice) is visited only the first time, so a
/// hostile layer tree neither hangs nor reads a missing record.
struct LayerWalk {
  struct Item {
    uint64_t key;
    uint32_t depth;
  };
  std::vector<Item> order;
};
LayerWalk walk_layers(const Document& doc);

/// After a visibility change: the selection, the search, the highlights and
/// the draw records follow the visible layers again.
void visibility_changed(Document& doc);

/// Every layer under the root to `visible`; marks the change only when a
/// layer changed.
void set_all_visible(Document& doc, bool visible);

}  // namespace kd_core::plugins::document::layers
