#pragma once
// Keyboard and mouse-button state as the frame's systems see it.
#include <SDL2/SDL_scancode.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kd::window {

/// A physical key: the SDL scancode (USB HID usage), independent of the layout.
using KeyCode = SDL_Scancode;

/// A key SDL has no scancode for, recorded by the X server's key code (8 to
/// 255), past the end of SDL's own codes so that it is still a key of its own.
constexpr KeyCode unidentified_key(std::uint32_t x_keycode) {
  return static_cast<KeyCode>(SDL_NUM_SCANCODES + (x_keycode & 0xFFu));
}
/// The X key code of a key recorded by `unidentified_key`, none for SDL's keys.
constexpr std::optional<std::uint32_t> unidentified_key_code(KeyCode key) {
  const int n = static_cast<int>(key);
  if (n < SDL_NUM_SCANCODES || n >= SDL_NUM_SCANCODES + 256) return std::nullopt;
  return static_cast<std::uint32_t>(n - SDL_NUM_SCANCODES);
}

/// A mouse button by SDL's button number: 1 left, 2 middle, 3 right, 4 back,
/// 5 forward; any other number is an "other" button.
enum class MouseButton : std::uint8_t {
  Left = 1,
  Middle = 2,
  Right = 3,
  Back = 4,
  Forward = 5,
};

/// True for a button that is none of the five named ones.
constexpr bool is_other(MouseButton button) {
  auto n = static_cast<std::uint8_t>(button);
  return n == 0 || n > 5;
}

/// The modifier keys held at one moment, either key of a pair counting.
struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  bool operator==(const Modifiers&) const = default;
};

/// One press event of a frame, with the modifiers held when it happened: a
/// chord pressed and let go within one frame is still seen whole.
template <class T>
struct ButtonPress {
  T button;
  Modifiers modifiers;
  /// The button was held already (an auto-repeat, or a press whose release was missed).
  bool repeat = false;
};

/// Which buttons are held, and which changed in this frame.
///
/// `just_pressed` holds the buttons that went down in this frame,
/// `just_pressed_or_repeated` those plus the keys whose auto-repeat fired in this
/// frame, `just_released` the buttons that went up; `presses` lists every press
/// and repeat event of the frame in order. The four are emptied at the start of
/// every frame, before the frame's input is applied.
template <class T>
class ButtonInput {
 public:
  using Set = std::unordered_set<T>;
  using Press = ButtonPress<T>;

  /// Records a press made with `held` modifiers. A press of a button already
  /// held counts as a repeat.
  void press(T button, Modifiers held = {}) {
    const bool first = pressed_.insert(button).second;
    if (first) just_pressed_.insert(button);
    just_pressed_or_repeated_.insert(button);
    presses_.push_back({button, held, !first});
  }
  /// Records an auto-repeat of a held key made with `held` modifiers.
  void repeat(T button, Modifiers held = {}) {
    pressed_.insert(button);
    just_pressed_or_repeated_.insert(button);
    presses_.push_back({button, held, true});
  }
  /// Records a release; a button that was not held changes nothing.
  void release(T button) {
    if (pressed_.erase(button) > 0) just_released_.insert(button);
  }
  /// Releases every held button (focus lost: the window misses the key-ups).
  void release_all() {
    for (const T& b : pressed_) just_released_.insert(b);
    pressed_.clear();
  }

  bool pressed(T button) const { return pressed_.contains(button); }
  bool just_pressed(T button) const { return just_pressed_.contains(button); }
  bool just_pressed_or_repeated(T button) const { return just_pressed_or_repeated_.contains(button); }
  bool just_released(T button) const { return just_released_.contains(button); }
  bool any_pressed() const { return !pressed_.empty(); }

  const Set& get_pressed() const { return pressed_; }
  const Set& get_just_pressed() const { return just_pressed_; }
  const Set& get_just_pressed_or_repeated() const { return just_pressed_or_repeated_; }
  const Set& get_just_released() const { return just_released_; }
  const std::vector<Press>& get_presses() const { return presses_; }

  /// Takes this frame's presses of `button` away from later readers (the set
  /// of just pressed, of just pressed or repeated, and the press list); the
  /// button stays held.
  void consume(T button) {
    just_pressed_.erase(button);
    just_pressed_or_repeated_.erase(button);
    std::erase_if(presses_, [&](const Press& p) { return p.button == button; });
  }

  /// Empties the per-frame sets and the press list; held buttons stay held.
  void clear() {
    just_pressed_.clear();
    just_pressed_or_repeated_.clear();
    just_released_.clear();
    presses_.clear();
  }
  /// Forgets everything.
  void reset_all() {
    clear();
    pressed_.clear();
  }

 private:
  Set pressed_;
  Set just_pressed_;
  Set just_pressed_or_repeated_;
  Set just_released_;
  std::vector<Press> presses_;
};

/// The left and right Ctrl, Alt, Shift and GUI keys.
inline constexpr KeyCode kModifierKeys[] = {SDL_SCANCODE_LCTRL,  SDL_SCANCODE_RCTRL,  SDL_SCANCODE_LALT, SDL_SCANCODE_RALT,
                                            SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_LGUI, SDL_SCANCODE_RGUI};

/// A modifier went down or up in this frame.
inline bool modifier_changed(const ButtonInput<KeyCode>& keys) {
  for (const KeyCode m : kModifierKeys)
    if (keys.just_pressed(m) || keys.just_released(m)) return true;
  return false;
}

/// The modifiers the keyboard record holds now.
inline Modifiers held_modifiers(const ButtonInput<KeyCode>& keys) {
  const auto either = [&](KeyCode left, KeyCode right) { return keys.pressed(left) || keys.pressed(right); };
  return {either(SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL), either(SDL_SCANCODE_LALT, SDL_SCANCODE_RALT),
          either(SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT), either(SDL_SCANCODE_LGUI, SDL_SCANCODE_RGUI)};
}

}  // namespace kd::window
