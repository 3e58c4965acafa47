/*
 * Draws the outline and layer panels, each a fixed top part above a scrolling tree. The trees are
 * flat lists in which a parent comes before its descendants, and a row's level or depth alone says
 * where it belongs. One loop walks each list, using the indent stack in the panel's state, which
 * is unwound to level 0 at the end. Clicks act on the document's own entries while the rows are
 * drawn; outline titles pass their target to follow_link, and layer switches are announced once
 * after the loop.
 */
#include "plugins/telvo_app/ui/tree_panels.hpp"

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/document/layers.hpp"
#include "plugins/telvo_app/load_windows.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "utils/follow_link.hpp"

namespace kd_core::plugins::telvo_app::ui {
namespace {

using document::OutlineEntry;

// The panel's rows before its tree: title, spacing, a separator, the
// panel's own row, another separator.
template <class Row>
void panel_top(const char* title, TreePanelState& state, Row row) {
  panel_header(title, state.show);
  ImGui::Spacing();
  ImGui::Separator();
  row();
  ImGui::Separator();
}

// The tree's scroll area: fills what is left of the panel, at least 64 points each way.
bool begin_tree_area(const char* id) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float least = points(64.0f);
  // The lower bound also keeps the size positive, since BeginChild reads zero or negative sizes as
  // relative to the space left. EndChild is due whatever this returns.
  return ImGui::BeginChild(id, ImVec2(std::max(avail.x, least), std::max(avail.y, least)), false,
                           ImGuiWindowFlags_HorizontalScrollbar);
}

void centred(const char* text) {
  const float w = ImGui::CalcTextSize(text).x;
  // Half of the spare width goes to the left: 300 free and a text of 100 shift it by 100. A text
  // wider than the panel starts at the left edge.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) * 0.5f));
  ImGui::TextDisabled("%s", text);
}

void outline_title(const OutlineEntry& e, std::string_view text, utils::Action<utils::FitLinkTarget>& fit) {
  // Entries of other kinds are drawn as plain titles that do not react to clicks.
  const bool has_target = e.kind == 0 || e.kind == 1;
  if (wrapped_label("##title", text, has_target)) {
    utils::follow_link(utils::PageLink{e.kind, e.target, e.uri, {}}, fit);
  }
}

void outline_tree(TreePanelState& state, std::vector<OutlineEntry>& entries, utils::Action<utils::FitLinkTarget>& fit) {
  const size_t n = entries.size();
  for (size_t i = 0; i < n;) {
    OutlineEntry& e = entries[i];
    // Copied only when reversed: the rows are drawn every frame.
    std::string reversed;
    // The view points into `reversed` or the entry's title, so `reversed` must live until the row
    // is drawn.
    const std::string_view text =
        state.right_to_left ? std::string_view(reversed = reverse_code_points(true, e.title)) : std::string_view(e.title);
    pop_indents(state.levels, e.level);
    const size_t end = outline_subtree_end(entries, i);
    // Every row uses the same widget labels, so the index is what keeps their ids apart, even for
    // equal titles.
    ImGui::PushID(int(i));
    if (end == i + 1) {
      leaf_lead();
      outline_title(e, text, fit);
    } else {
      collapsing_header("##open", e.expanded);
      outline_title(e, text, fit);
      if (e.expanded) push_indent(state.levels);
    }
    ImGui::PopID();
    // An open entry goes on to its first child, a closed one jumps its subtree: with entry 0
    // ending at 3, the next row is 1 or 3. The end is at least i + 1, so the loop always advances.
    i = e.expanded ? i + 1 : end;
  }
  pop_indents(state.levels, 0);
}

void layer_tree(TreePanelState& state, document::Document& doc) {
  const document::layers::LayerWalk walk = document::layers::walk_layers(doc);
  bool propagated = false;
  std::optional<uint32_t> propagation_depth, collapse_depth;
  bool changed = false;
  int row = 0;
  for (const auto& [key, depth] : walk.order) {
    document::LayerEntry& layer = doc.layers.at(key);
    // Everything after a switched layer that lies deeper is inside it.
    if (propagation_depth && depth > *propagation_depth) {
      // With depths 0, 1, 2, 1, 0, switching the first layer gives its value to the next three;
      // the last, no deeper than the first, ends the run.
      layer.visible = propagated;
    } else {
      propagation_depth.reset();
    }
    // Tested after the propagation above, so layers hidden in a closed parent are switched with
    // it.
    if (collapse_depth && depth > *collapse_depth) continue;
    pop_indents(state.levels, depth);
    ImGui::PushID(row++);
    const bool parent = !doc.layers.at(key).children.empty();
    if (parent) {
      collapsing_header("##open", layer.expanded);
    } else {
      leaf_lead();
    }
    // Safe to overwrite during a propagation: this layer has just been given the same value. The
    // checkbox then edits this copy, not the layer.
    propagated = layer.visible;
    bool flip = ImGui::Checkbox("##visible", &propagated);
    ImGui::SameLine();
    std::string reversed;
    const std::string_view name =
        state.right_to_left ? std::string_view(reversed = reverse_code_points(true, layer.name)) : std::string_view(layer.name);
    if (wrapped_label("##name", name, true)) {
      propagated = !propagated;
      flip = true;
    }
    if (flip) {
      layer.visible = propagated;
      propagation_depth = depth;
      changed = true;
    }
    ImGui::PopID();
    if (parent && layer.expanded) push_indent(state.levels);
    // Decided after the row, so a collapse hides the subtree from the next row on.
    collapse_depth = layer.expanded ? std::nullopt : std::optional<uint32_t>(depth);
  }
  pop_indents(state.levels, 0);
  // Called once, after every affected layer has its new value.
  if (changed) document::layers::visibility_changed(doc);
}

}  // namespace

size_t outline_subtree_end(const std::vector<OutlineEntry>& entries, size_t i) {
  const size_t n = entries.size();
  const size_t end = entries[i].subtree_end;
  // With 5 entries and i = 2, a stored end of 1 gives 3 and one of 9 gives 5. The inner max keeps
  // the upper bound from falling below the lower, which std::clamp requires. The index itself must
  // be valid.
  return std::clamp(end, i + 1, std::max(n, i + 1));
}

void outline_panel(TreePanelState& state, document::Document& doc, utils::Action<utils::FitLinkTarget>& fit) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, points(8.0f)));
  panel_top("Outline", state,
            [&] { right_to_left_option(state.right_to_left, "Display titles assuming right-to-left text"); });
  // An absent outline means loading and an empty one means the document has none; the two must
  // stay distinct.
  if (!doc.outline) {
    spinner(points(20.0f));  // the loader is still reading it
  } else if (doc.outline->empty()) {
    centred("No Outline");
  } else {
    if (begin_tree_area("##outline_tree")) outline_tree(state, *doc.outline, fit);
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
}

void layers_panel(TreePanelState& state, document::Document& doc) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, points(8.0f)));
  panel_top("Layers", state, [&] {
    // The buttons run before layer_tree walks the layers, so their effect is in place for this
    // frame's rows.
    if (ImGui::Button("Show All")) document::layers::set_all_visible(doc, true);
    ImGui::SameLine();
    if (ImGui::Button("Hide All")) document::layers::set_all_visible(doc, false);
    ImGui::SameLine();
    right_to_left_option(state.right_to_left, "Display layer names assuming right-to-left text");
  });
  if (begin_tree_area("##layer_tree")) layer_tree(state, doc);
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

}  // namespace kd_core::plugins::telvo_app::ui
