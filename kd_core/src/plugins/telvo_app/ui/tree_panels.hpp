#pragma once
// The Outline and Layers panels: the document's outline as a tree of titles
// that lead where their entries point, and its optional-content layers as a
// tree of switches. Both draw their trees in one flat loop with an indent
// stack; a row's open state lives in the document's own entries.
#include <cstddef>
#include <vector>

#include "plugins/document/document.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// The index after entry `i`'s subtree, within i + 1 .. the list's length
/// whatever the entry says: an entry whose subtree never closed, or whose end
/// points back, covers no more than the rest of the list.
size_t outline_subtree_end(const std::vector<document::OutlineEntry>& entries, size_t i);

/// The Outline panel's contents; a click on a title with a target follows it.
void outline_panel(TreePanelState& state, document::Document& doc, utils::Action<utils::FitLinkTarget>& fit);

/// The Layers panel's contents; switching a layer switches every layer
/// inside it in the same frame.
void layers_panel(TreePanelState& state, document::Document& doc);

}  // namespace kd_core::plugins::telvo_app::ui
