#pragma once
// Whether one keybinding fires this frame: its button looked up in the
// framework's key or mouse-button record, and exactly its modifiers held.
#include <cstdint>

#include "kd/window/input.hpp"
#include "plugins/telvo_app/keybindings/ui_input_mask.hpp"
#include "plugins/telvo_app/settings/keybinding.hpp"

namespace kd_core::plugins::telvo_app::keybindings {

using Keys = kd::window::ButtonInput<kd::window::KeyCode>;
using MouseButtons = kd::window::ButtonInput<kd::window::MouseButton>;

/// The framework input a binding's button stands for. `None` for inputs this
/// platform never reports (native codes, keys SDL has no scancode for): such a
/// binding is kept but never fires.
struct BindingInput {
  enum class Kind : uint8_t { None, Key, Mouse };
  Kind kind = Kind::None;
  kd::window::KeyCode key = SDL_SCANCODE_UNKNOWN;
  kd::window::MouseButton mouse = kd::window::MouseButton::Left;
  bool operator==(const BindingInput&) const = default;
};

/// Which set of a record a test looks in.
enum class InputTest : uint8_t { Pressed, JustPressed, JustPressedOrRepeated };

/// The framework input of `button`.
BindingInput to_input(const settings::KeybindingButton& button);

/// The binding's input is in the record's set of `test`; modifiers are not looked at.
bool input_test(const settings::Keybinding& binding, InputTest test, const Keys* keys, const MouseButtons* mouse);
inline bool pressed(const settings::Keybinding& b, const Keys* k, const MouseButtons* m) {
  return input_test(b, InputTest::Pressed, k, m);
}
inline bool just_pressed(const settings::Keybinding& b, const Keys* k, const MouseButtons* m) {
  return input_test(b, InputTest::JustPressed, k, m);
}
inline bool just_pressed_or_repeated(const settings::Keybinding& b, const Keys* k, const MouseButtons* m) {
  return input_test(b, InputTest::JustPressedOrRepeated, k, m);
}

/// Each of the four flags equals whether one of its two keys is held in `held`.
bool modifiers_match(const settings::Keybinding& binding, kd::window::Modifiers held);
/// The same against the modifiers held now.
bool modifiers_match(const settings::Keybinding& binding, const Keys* keys);

/// How often the binding fires this frame, unless the UI took its input. A
/// press test counts the press events of its input in this frame (repeats too
/// for `JustPressedOrRepeated`) made with exactly its modifiers held at that
/// moment, so a chord let go within the frame still counts; `Pressed` is 1
/// while the input is held with exactly its modifiers held now.
uint32_t fire_count(const settings::Keybinding& binding, InputTest test, const UiInputMask& mask, const Keys* keys,
                    const MouseButtons* mouse);

/// The binding fires at least once this frame.
inline bool fires(const settings::Keybinding& binding, InputTest test, const UiInputMask& mask, const Keys* keys,
                  const MouseButtons* mouse) {
  return fire_count(binding, test, mask, keys, mouse) > 0;
}

}  // namespace kd_core::plugins::telvo_app::keybindings
