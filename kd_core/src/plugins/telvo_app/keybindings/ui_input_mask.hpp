#pragma once
// What the UI has taken of this frame's input, so that shortcuts stay quiet
// while a text field or a panel owns the keys. The UI rewrites it every run.
#include <vector>

#include "plugins/telvo_app/settings/keybinding.hpp"

namespace kd_core::plugins::telvo_app::keybindings {

/// The input the UI took this frame.
struct UiInputMask {
  enum class State { Nothing, Everything, Partial };
  /// Buttons the UI consumed (Escape that closed something, the Find field's keys).
  std::vector<settings::KeybindingButton> keys;
  State state = State::Nothing;
  /// Partial only: which modifier chords the UI owns.
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool command = false;
  /// The pointer is over the UI or the UI wants it.
  bool pointer = false;

  /// True when `binding` must not fire this frame because the UI has its input.
  bool is_masked(const settings::Keybinding& binding) const;
};

}  // namespace kd_core::plugins::telvo_app::keybindings
