#pragma once
// The short text by which the UI shows a key chord: the held modifiers in the
// order Ctrl, Alt, Shift, then the key's name ("Ctrl+Shift+O", "Alt+ArrowLeft",
// "F5", "MouseMiddle"). The command flag is never shown.
#include <string>

#include "plugins/telvo_app/settings/keybinding.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// Appends the display name of one key or mouse button to `out`.
void fmt_key_button(const settings::KeybindingButton& button, std::string& out);

/// The display text of a binding.
std::string binding_text(const settings::Keybinding& binding);

}  // namespace kd_core::plugins::telvo_app::ui
