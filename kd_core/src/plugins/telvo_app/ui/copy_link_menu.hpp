#pragma once
// The menu a right click on a link opens at the pointer: one entry, "Copy
// Link", which puts the link's text on the clipboard.
#include "plugins/telvo_app/ui/ui_state.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// Runs the menu for this frame, where the page is shown; `requested` when a
/// right click on a link asked for it this frame (its text is already in
/// `copy_link_text`).
void copy_link_menu(UiState& state, bool requested);

}  // namespace kd_core::plugins::telvo_app::ui
