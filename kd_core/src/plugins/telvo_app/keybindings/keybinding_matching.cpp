/*
 * Decides whether a keybinding fires, and how often, from the frame's key and mouse records.
 * `fire_count` first asks the UI mask, then `to_input` turns the binding's button into a key, a
 * mouse button or nothing, and `count_fired` evaluates the matching record. Press tests compare
 * the modifiers stored with each press event, while the held test compares those down now.
 * `input_test` shares the button lookup but skips both the mask and the modifiers.
 */
#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"

#include <algorithm>

namespace kd_core::plugins::telvo_app::keybindings {

using settings::ButtonKind;

bool UiInputMask::is_masked(const settings::Keybinding& binding) const {
  switch (state) {
    case State::Nothing: return false;
    case State::Everything: return true;
    case State::Partial: break;
  }
  // Every modifier the chord uses is owned by the UI (trivially so for a chord
  // without modifiers).
  const bool modifiers_taken = (!binding.control || control) && (!binding.alt || alt) &&
                               (!binding.shift || shift) && (!binding.mac_cmd || command);
  if (modifiers_taken) return true;
  // Reached only when the UI leaves at least one of the chord's modifiers free. With only Ctrl
  // taken, Ctrl+C is masked above, but Ctrl+Shift+C is masked only if C itself is in `keys`.
  return std::find(keys.begin(), keys.end(), binding.button) != keys.end();
}

BindingInput to_input(const settings::KeybindingButton& button) {
  BindingInput out;
  if (auto m = settings::sdl_mouse_button(button)) {
    out.kind = BindingInput::Kind::Mouse;
    out.mouse = static_cast<kd::window::MouseButton>(*m);
    return out;
  }
  // A mouse kind that gets this far had no SDL button in the lookup above, so it stays `None` and
  // never fires.
  switch (button.kind) {
    case ButtonKind::MouseMiddle:
    case ButtonKind::MouseBack:
    case ButtonKind::MouseForward:
    case ButtonKind::MouseOther: return out;
    case ButtonKind::Unidentified:
      // Matched by the X server's key code, the one native code this window layer has.
      if (button.native.kind == settings::NativeKeyKind::Xkb && button.native.code < 256) {
        out.kind = BindingInput::Kind::Key;
        out.key = kd::window::unidentified_key(button.native.code);
      }
      return out;
    default: break;
  }
  if (auto code = settings::sdl_scancode(button.kind)) {
    out.kind = BindingInput::Kind::Key;
    out.key = *code;
  }
  return out;
}

namespace {

template <class T>
bool in_set(const kd::window::ButtonInput<T>& record, T input, InputTest test) {
  switch (test) {
    case InputTest::Pressed: return record.pressed(input);
    case InputTest::JustPressed: return record.just_pressed(input);
    case InputTest::JustPressedOrRepeated: return record.just_pressed_or_repeated(input);
  }
  return false;
}

// The presses of `input` in this frame made with exactly the binding's modifiers.
template <class T>
uint32_t count_presses(const settings::Keybinding& binding, const kd::window::ButtonInput<T>& record, T input,
                       bool with_repeats) {
  uint32_t n = 0;
  for (const auto& p : record.get_presses()) {
    // Each press is judged by its own modifiers. Two fresh presses and one repeat of Ctrl+Z count
    // 2 without repeats and 3 with them; a press of Z alone adds nothing.
    if (p.button == input && (with_repeats || !p.repeat) && modifiers_match(binding, p.modifiers)) ++n;
  }
  return n;
}

template <class T>
uint32_t count_fired(const settings::Keybinding& binding, InputTest test, const kd::window::ButtonInput<T>& record,
                     T input, const Keys* keys) {
  switch (test) {
    // Holding is a state, not an event, so it yields at most 1 however many presses the frame
    // brought.
    case InputTest::Pressed: return modifiers_match(binding, keys) && record.pressed(input) ? 1 : 0;
    case InputTest::JustPressed: return count_presses(binding, record, input, false);
    case InputTest::JustPressedOrRepeated: return count_presses(binding, record, input, true);
  }
  return 0;
}

}  // namespace

bool input_test(const settings::Keybinding& binding, InputTest test, const Keys* keys, const MouseButtons* mouse) {
  const BindingInput input = to_input(binding.button);
  switch (input.kind) {
    case BindingInput::Kind::Key: return keys != nullptr && in_set(*keys, input.key, test);
    case BindingInput::Kind::Mouse: return mouse != nullptr && in_set(*mouse, input.mouse, test);
    case BindingInput::Kind::None: return false;
  }
  return false;
}

bool modifiers_match(const settings::Keybinding& binding, kd::window::Modifiers held) {
  // Equality, not inclusion: a binding for Ctrl+S does not match while Ctrl+Shift is held, which
  // keeps it apart from one for Ctrl+Shift+S.
  return binding.control == held.control && binding.alt == held.alt && binding.shift == held.shift &&
         binding.mac_cmd == held.super;
}

bool modifiers_match(const settings::Keybinding& binding, const Keys* keys) {
  // With no key record, no modifier counts as held, so a mouse binding without modifiers can still
  // match.
  return modifiers_match(binding, keys != nullptr ? kd::window::held_modifiers(*keys) : kd::window::Modifiers{});
}

uint32_t fire_count(const settings::Keybinding& binding, InputTest test, const UiInputMask& mask, const Keys* keys,
                    const MouseButtons* mouse) {
  if (mask.is_masked(binding)) return 0;
  const BindingInput input = to_input(binding.button);
  switch (input.kind) {
    case BindingInput::Kind::Key: return keys != nullptr ? count_fired(binding, test, *keys, input.key, keys) : 0;
    case BindingInput::Kind::Mouse:
      // The key record goes along with the mouse record because the held test reads its modifiers
      // from the keyboard.
      return mouse != nullptr ? count_fired(binding, test, *mouse, input.mouse, keys) : 0;
    case BindingInput::Kind::None: return 0;
  }
  return 0;
}

}  // namespace kd_core::plugins::telvo_app::keybindings
