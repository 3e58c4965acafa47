#pragma once
// The cell of a keybinding row: it shows the binding and, once clicked,
// captures the next key or mouse-button chord in its place. A cell captures
// while it holds the toolkit's focus (its active id); a captured press is taken
// out of the frame's input, so the action it was bound to stays quiet.
#include <imgui.h>

#include <unordered_map>

#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// For each binding, whether two or more keybinding fields hold it.
using KeybindingDuplicates = std::unordered_map<settings::Keybinding, bool>;

/// The colour of a binding that more than one action holds.
inline constexpr unsigned kDuplicateColor = 0xFF0A28E6;  // (230, 40, 10), as ImGui packs it

/// The fill of a duplicated chord's cell in the state `state` (ImGuiCol_Button,
/// ImGuiCol_ButtonHovered or ImGuiCol_ButtonActive): the duplicate red, dark
/// enough that the light text on it stays readable.
ImVec4 duplicate_cell_fill(ImGuiCol state);

/// Rebuilds `map` from the 46 keybinding fields of `settings`, its storage kept.
void mark_duplicate_keybindings(KeybindingDuplicates& map, const settings::AppSettings& settings);

/// The binding that a capturing cell takes from this frame's presses: the
/// first key with a button, else the first mouse button other than left and
/// right, with the held Ctrl, Alt and Shift; none when no press has a button.
/// Escape is returned like any key (the caller leaves the binding then).
std::optional<settings::Keybinding> captured_binding(const keybindings::Keys* keys,
                                                     const keybindings::MouseButtons* mouse);

/// One editor cell in the current window, for this frame. True while it
/// captures (it holds the focus now or held it in the previous frame).
bool keybinding_editor(keybindings::Keys* keys, keybindings::MouseButtons* mouse,
                       const KeybindingDuplicates& duplicates, settings::Keybinding& binding);

}  // namespace kd_core::plugins::telvo_app::ui
