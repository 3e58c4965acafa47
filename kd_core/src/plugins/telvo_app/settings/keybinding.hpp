#pragma once
// One key chord of a configurable shortcut: modifier flags and the key or mouse
// button that triggers it, with the 190 bindable inputs and their names.
#include <SDL_scancode.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace kd_core::plugins::telvo_app::settings {

// Every bindable input in its fixed order; the names are the text form.
#define KD_KEYBINDING_BUTTONS(X)                                                                              \
  X(MouseMiddle) X(MouseBack) X(MouseForward) X(MouseOther) X(Unidentified)                                   \
  X(Backquote) X(Backslash) X(BracketLeft) X(BracketRight) X(Comma)                                           \
  X(Digit0) X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8) X(Digit9)         \
  X(Equal) X(IntlBackslash) X(IntlRo) X(IntlYen)                                                              \
  X(KeyA) X(KeyB) X(KeyC) X(KeyD) X(KeyE) X(KeyF) X(KeyG) X(KeyH) X(KeyI) X(KeyJ) X(KeyK) X(KeyL) X(KeyM)     \
  X(KeyN) X(KeyO) X(KeyP) X(KeyQ) X(KeyR) X(KeyS) X(KeyT) X(KeyU) X(KeyV) X(KeyW) X(KeyX) X(KeyY) X(KeyZ)     \
  X(Minus) X(Period) X(Quote) X(Semicolon) X(Slash)                                                           \
  X(Backspace) X(CapsLock) X(ContextMenu) X(Enter) X(Space)                                                   \
  X(Convert) X(KanaMode) X(Lang1) X(Lang2) X(Lang3) X(Lang4) X(Lang5) X(NonConvert)                           \
  X(Delete) X(End) X(Help) X(Home) X(Insert) X(PageDown) X(PageUp)                                            \
  X(ArrowDown) X(ArrowLeft) X(ArrowRight) X(ArrowUp) X(NumLock)                                               \
  X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) X(Numpad8)         \
  X(Numpad9)                                                                                                  \
  X(NumpadAdd) X(NumpadBackspace) X(NumpadClear) X(NumpadClearEntry) X(NumpadComma) X(NumpadDecimal)          \
  X(NumpadDivide) X(NumpadEnter) X(NumpadEqual) X(NumpadHash) X(NumpadMemoryAdd) X(NumpadMemoryClear)         \
  X(NumpadMemoryRecall) X(NumpadMemoryStore) X(NumpadMemorySubtract) X(NumpadMultiply) X(NumpadParenLeft)     \
  X(NumpadParenRight) X(NumpadStar) X(NumpadSubtract)                                                         \
  X(Escape) X(Fn) X(FnLock) X(PrintScreen) X(ScrollLock) X(Pause)                                             \
  X(BrowserBack) X(BrowserFavorites) X(BrowserForward) X(BrowserHome) X(BrowserRefresh) X(BrowserSearch)      \
  X(BrowserStop)                                                                                              \
  X(Eject) X(LaunchApp1) X(LaunchApp2) X(LaunchMail) X(MediaPlayPause) X(MediaSelect) X(MediaStop)            \
  X(MediaTrackNext) X(MediaTrackPrevious)                                                                     \
  X(Power) X(Sleep) X(AudioVolumeDown) X(AudioVolumeMute) X(AudioVolumeUp) X(WakeUp)                          \
  X(Meta) X(Hyper) X(Turbo) X(Abort) X(Resume) X(Suspend) X(Again) X(Copy) X(Cut) X(Find) X(Open) X(Paste)    \
  X(Props) X(Select) X(Undo) X(Hiragana) X(Katakana)                                                          \
  X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) X(F16)      \
  X(F17) X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(F25) X(F26) X(F27) X(F28) X(F29) X(F30) X(F31)    \
  X(F32) X(F33) X(F34) X(F35)

/// Which input a keybinding names; `MouseOther` and `Unidentified` carry a value
/// in `KeybindingButton`.
enum class ButtonKind : uint8_t {
#define KD_ENUM_ENTRY(name) name,
  KD_KEYBINDING_BUTTONS(KD_ENUM_ENTRY)
#undef KD_ENUM_ENTRY
};

inline constexpr size_t kButtonKindCount = 190;

/// The kind of a native key code the windowing layer could not identify.
enum class NativeKeyKind : uint8_t { Unidentified, Android, MacOS, Windows, Xkb };

/// A native key code: the kind and, except for `Unidentified`, its number.
struct NativeKeyCode {
  NativeKeyKind kind = NativeKeyKind::Unidentified;
  uint32_t code = 0;
  bool operator==(const NativeKeyCode&) const = default;
};

/// The key or mouse button of a keybinding. Payloads of the other kinds are
/// always zero, so plain field equality is the binding's equality.
struct KeybindingButton {
  ButtonKind kind = ButtonKind::KeyA;
  uint16_t mouse_button = 0;  ///< `MouseOther` only
  NativeKeyCode native{};     ///< `Unidentified` only

  static constexpr KeybindingButton key(ButtonKind kind) { return KeybindingButton{kind, 0, {}}; }
  static constexpr KeybindingButton mouse_other(uint16_t number) {
    return KeybindingButton{ButtonKind::MouseOther, number, {}};
  }
  static constexpr KeybindingButton unidentified(NativeKeyCode code) {
    return KeybindingButton{ButtonKind::Unidentified, 0, code};
  }
  bool operator==(const KeybindingButton&) const = default;
};

/// One key chord.
struct Keybinding {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool mac_cmd = false;
  KeybindingButton button{};
  bool operator==(const Keybinding&) const = default;
};

/// The 190 names in index order.
std::span<const std::string_view> button_kind_names();
std::string_view button_kind_name(ButtonKind kind);
/// Exact, case-sensitive lookup.
std::optional<ButtonKind> button_kind_from_name(std::string_view name);

/// The five native kinds' names in order.
std::span<const std::string_view> native_key_kind_names();
std::string_view native_key_kind_name(NativeKeyKind kind);

/// The SDL scancode of a key; none for the mouse buttons, `Unidentified` and the
/// keys SDL cannot report (such bindings stay valid and never match).
std::optional<SDL_Scancode> sdl_scancode(ButtonKind kind);
/// The key of an SDL scancode; none for scancodes no binding can name
/// (modifiers, Tab, unknown).
std::optional<ButtonKind> button_kind_from_sdl_scancode(SDL_Scancode scancode);

/// The SDL mouse button of a binding: middle, X1 for back, X2 for forward, and
/// `MouseOther` n for SDL button n (above X2). None for keys.
std::optional<uint8_t> sdl_mouse_button(const KeybindingButton& button);
/// The binding input of an SDL mouse button; none for left and right.
std::optional<KeybindingButton> button_from_sdl_mouse_button(uint8_t sdl_button);

}  // namespace kd_core::plugins::telvo_app::settings

template <>
struct std::hash<kd_core::plugins::telvo_app::settings::Keybinding> {
  size_t operator()(const kd_core::plugins::telvo_app::settings::Keybinding& k) const noexcept {
    uint64_t bits = (uint64_t{k.control} << 0) | (uint64_t{k.alt} << 1) | (uint64_t{k.shift} << 2) |
                    (uint64_t{k.mac_cmd} << 3) | (uint64_t(k.button.kind) << 8) |
                    (uint64_t{k.button.mouse_button} << 16) | (uint64_t(k.button.native.kind) << 32);
    return std::hash<uint64_t>{}(bits) ^ (std::hash<uint32_t>{}(k.button.native.code) * 0x9E3779B97F4A7C15ull);
  }
};
