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
  return std::find(keys.begin(), keys.end(), binding.button) != keys.end();
}

BindingInput to_input(const settings::KeybindingButton& button) {
  BindingInput out;
  if (auto m = settings::sdl_mouse_button(button)) {
    out.kind = BindingInput::Kind::Mouse;
    out.mouse = static_cast<kd::window::MouseButton>(*m);
    return out;
  }
  switch (button.kind) {
    case ButtonKind::MouseMiddle:
    case ButtonKind::MouseBack:
    case ButtonKind::MouseForward:
    case ButtonKind::MouseOther:
    case ButtonKind::Unidentified: return out;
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

bool held(const Keys* keys, SDL_Scancode left, SDL_Scancode right) {
  return keys != nullptr && (keys->pressed(left) || keys->pressed(right));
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

bool modifiers_match(const settings::Keybinding& binding, const Keys* keys) {
  return binding.control == held(keys, SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL) &&
         binding.alt == held(keys, SDL_SCANCODE_LALT, SDL_SCANCODE_RALT) &&
         binding.shift == held(keys, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT) &&
         binding.mac_cmd == held(keys, SDL_SCANCODE_LGUI, SDL_SCANCODE_RGUI);
}

bool fires(const settings::Keybinding& binding, InputTest test, const UiInputMask& mask, const Keys* keys,
           const MouseButtons* mouse) {
  return !mask.is_masked(binding) && modifiers_match(binding, keys) && input_test(binding, test, keys, mouse);
}

}  // namespace kd_core::plugins::telvo_app::keybindings
