#pragma once
// Keyboard and mouse-button state as the frame's systems see it.
#include <SDL2/SDL_scancode.h>

#include <cstdint>
#include <functional>
#include <unordered_set>

namespace kd::window {

/// A physical key: the SDL scancode (USB HID usage), independent of the layout.
using KeyCode = SDL_Scancode;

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

/// Which buttons are held, and which changed in this frame.
///
/// `just_pressed` holds the buttons that went down in this frame,
/// `just_pressed_or_repeated` those plus the keys whose auto-repeat fired in this
/// frame, `just_released` the buttons that went up. The three are emptied at the
/// start of every frame, before the frame's input is applied.
template <class T>
class ButtonInput {
 public:
  using Set = std::unordered_set<T>;

  /// Records a press. A press of a button already held counts as a repeat.
  void press(T button) {
    if (pressed_.insert(button).second) just_pressed_.insert(button);
    just_pressed_or_repeated_.insert(button);
  }
  /// Records an auto-repeat of a held key.
  void repeat(T button) {
    pressed_.insert(button);
    just_pressed_or_repeated_.insert(button);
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

  /// Empties the three per-frame sets; held buttons stay held.
  void clear() {
    just_pressed_.clear();
    just_pressed_or_repeated_.clear();
    just_released_.clear();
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
};

}  // namespace kd::window
