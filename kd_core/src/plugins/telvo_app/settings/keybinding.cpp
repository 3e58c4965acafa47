/*
 * Translates bindable inputs between three forms: the enum value, its text name and the SDL code.
 * Names sit in an array indexed by enum value, so one direction is an index and the other a
 * search. Scancodes go through two lookup arrays, filled once from a single list of pairs so that
 * both directions agree. Mouse buttons are not scancodes and are mapped by a pair of switches
 * instead. An input without a counterpart gives an empty optional, which callers have to expect.
 */
#include "plugins/telvo_app/settings/keybinding.hpp"

#include <SDL_mouse.h>

#include <array>

namespace kd_core::plugins::telvo_app::settings {
namespace {

// Expands the same macro list as the enum, so a name's index is its enum value: `MouseMiddle` is 0
// and `KeyA` is 24. The lookups below cast between the two without any table. A list longer than
// `kButtonKindCount` does not compile.
constexpr std::array<std::string_view, kButtonKindCount> kButtonNames = {
#define KD_NAME_ENTRY(name) #name,
    KD_KEYBINDING_BUTTONS(KD_NAME_ENTRY)
#undef KD_NAME_ENTRY
};
// Ties the hand-written count to the list: `F35` has index 189, so the count must be 190. Without
// it, a shortened list would leave empty names at the end of the array.
static_assert(static_cast<size_t>(ButtonKind::F35) + 1 == kButtonKindCount);

// Kept by hand in the order of the `NativeKeyKind` enumerators, because the enum value is used as
// the index. A kind inserted in the enum needs its name at the same place here.
constexpr std::array<std::string_view, 5> kNativeKindNames = {"Unidentified", "Android", "MacOS", "Windows", "Xkb"};

// One key and its scancode. Each pair feeds both lookup directions, so a kind or a scancode should
// occur in one entry only; with a duplicate, the later entry would overwrite the earlier one.
struct ScancodeEntry {
  ButtonKind kind;
  SDL_Scancode scancode;
};

// Physical key names to SDL scancodes. Keys missing here (Fn, FnLock, NumpadStar,
// WakeUp, Meta, Hyper, Turbo, Abort, Resume, Suspend, Open, Props, Hiragana,
// Katakana, F25 to F35) have no SDL scancode of their own.
constexpr ScancodeEntry kScancodes[] = {
    {ButtonKind::Backquote, SDL_SCANCODE_GRAVE},
    {ButtonKind::Backslash, SDL_SCANCODE_BACKSLASH},
    {ButtonKind::BracketLeft, SDL_SCANCODE_LEFTBRACKET},
    {ButtonKind::BracketRight, SDL_SCANCODE_RIGHTBRACKET},
    {ButtonKind::Comma, SDL_SCANCODE_COMMA},
    {ButtonKind::Digit0, SDL_SCANCODE_0},
    {ButtonKind::Digit1, SDL_SCANCODE_1},
    {ButtonKind::Digit2, SDL_SCANCODE_2},
    {ButtonKind::Digit3, SDL_SCANCODE_3},
    {ButtonKind::Digit4, SDL_SCANCODE_4},
    {ButtonKind::Digit5, SDL_SCANCODE_5},
    {ButtonKind::Digit6, SDL_SCANCODE_6},
    {ButtonKind::Digit7, SDL_SCANCODE_7},
    {ButtonKind::Digit8, SDL_SCANCODE_8},
    {ButtonKind::Digit9, SDL_SCANCODE_9},
    {ButtonKind::Equal, SDL_SCANCODE_EQUALS},
    {ButtonKind::IntlBackslash, SDL_SCANCODE_NONUSBACKSLASH},
    {ButtonKind::IntlRo, SDL_SCANCODE_INTERNATIONAL1},
    {ButtonKind::IntlYen, SDL_SCANCODE_INTERNATIONAL3},
    {ButtonKind::KeyA, SDL_SCANCODE_A},
    {ButtonKind::KeyB, SDL_SCANCODE_B},
    {ButtonKind::KeyC, SDL_SCANCODE_C},
    {ButtonKind::KeyD, SDL_SCANCODE_D},
    {ButtonKind::KeyE, SDL_SCANCODE_E},
    {ButtonKind::KeyF, SDL_SCANCODE_F},
    {ButtonKind::KeyG, SDL_SCANCODE_G},
    {ButtonKind::KeyH, SDL_SCANCODE_H},
    {ButtonKind::KeyI, SDL_SCANCODE_I},
    {ButtonKind::KeyJ, SDL_SCANCODE_J},
    {ButtonKind::KeyK, SDL_SCANCODE_K},
    {ButtonKind::KeyL, SDL_SCANCODE_L},
    {ButtonKind::KeyM, SDL_SCANCODE_M},
    {ButtonKind::KeyN, SDL_SCANCODE_N},
    {ButtonKind::KeyO, SDL_SCANCODE_O},
    {ButtonKind::KeyP, SDL_SCANCODE_P},
    {ButtonKind::KeyQ, SDL_SCANCODE_Q},
    {ButtonKind::KeyR, SDL_SCANCODE_R},
    {ButtonKind::KeyS, SDL_SCANCODE_S},
    {ButtonKind::KeyT, SDL_SCANCODE_T},
    {ButtonKind::KeyU, SDL_SCANCODE_U},
    {ButtonKind::KeyV, SDL_SCANCODE_V},
    {ButtonKind::KeyW, SDL_SCANCODE_W},
    {ButtonKind::KeyX, SDL_SCANCODE_X},
    {ButtonKind::KeyY, SDL_SCANCODE_Y},
    {ButtonKind::KeyZ, SDL_SCANCODE_Z},
    {ButtonKind::Minus, SDL_SCANCODE_MINUS},
    {ButtonKind::Period, SDL_SCANCODE_PERIOD},
    {ButtonKind::Quote, SDL_SCANCODE_APOSTROPHE},
    {ButtonKind::Semicolon, SDL_SCANCODE_SEMICOLON},
    {ButtonKind::Slash, SDL_SCANCODE_SLASH},
    {ButtonKind::Backspace, SDL_SCANCODE_BACKSPACE},
    {ButtonKind::CapsLock, SDL_SCANCODE_CAPSLOCK},
    {ButtonKind::ContextMenu, SDL_SCANCODE_APPLICATION},
    {ButtonKind::Enter, SDL_SCANCODE_RETURN},
    {ButtonKind::Space, SDL_SCANCODE_SPACE},
    {ButtonKind::Convert, SDL_SCANCODE_INTERNATIONAL4},
    {ButtonKind::KanaMode, SDL_SCANCODE_INTERNATIONAL2},
    {ButtonKind::Lang1, SDL_SCANCODE_LANG1},
    {ButtonKind::Lang2, SDL_SCANCODE_LANG2},
    {ButtonKind::Lang3, SDL_SCANCODE_LANG3},
    {ButtonKind::Lang4, SDL_SCANCODE_LANG4},
    {ButtonKind::Lang5, SDL_SCANCODE_LANG5},
    {ButtonKind::NonConvert, SDL_SCANCODE_INTERNATIONAL5},
    {ButtonKind::Delete, SDL_SCANCODE_DELETE},
    {ButtonKind::End, SDL_SCANCODE_END},
    {ButtonKind::Help, SDL_SCANCODE_HELP},
    {ButtonKind::Home, SDL_SCANCODE_HOME},
    {ButtonKind::Insert, SDL_SCANCODE_INSERT},
    {ButtonKind::PageDown, SDL_SCANCODE_PAGEDOWN},
    {ButtonKind::PageUp, SDL_SCANCODE_PAGEUP},
    {ButtonKind::ArrowDown, SDL_SCANCODE_DOWN},
    {ButtonKind::ArrowLeft, SDL_SCANCODE_LEFT},
    {ButtonKind::ArrowRight, SDL_SCANCODE_RIGHT},
    {ButtonKind::ArrowUp, SDL_SCANCODE_UP},
    {ButtonKind::NumLock, SDL_SCANCODE_NUMLOCKCLEAR},
    {ButtonKind::Numpad0, SDL_SCANCODE_KP_0},
    {ButtonKind::Numpad1, SDL_SCANCODE_KP_1},
    {ButtonKind::Numpad2, SDL_SCANCODE_KP_2},
    {ButtonKind::Numpad3, SDL_SCANCODE_KP_3},
    {ButtonKind::Numpad4, SDL_SCANCODE_KP_4},
    {ButtonKind::Numpad5, SDL_SCANCODE_KP_5},
    {ButtonKind::Numpad6, SDL_SCANCODE_KP_6},
    {ButtonKind::Numpad7, SDL_SCANCODE_KP_7},
    {ButtonKind::Numpad8, SDL_SCANCODE_KP_8},
    {ButtonKind::Numpad9, SDL_SCANCODE_KP_9},
    {ButtonKind::NumpadAdd, SDL_SCANCODE_KP_PLUS},
    {ButtonKind::NumpadBackspace, SDL_SCANCODE_KP_BACKSPACE},
    {ButtonKind::NumpadClear, SDL_SCANCODE_KP_CLEAR},
    {ButtonKind::NumpadClearEntry, SDL_SCANCODE_KP_CLEARENTRY},
    {ButtonKind::NumpadComma, SDL_SCANCODE_KP_COMMA},
    {ButtonKind::NumpadDecimal, SDL_SCANCODE_KP_PERIOD},
    {ButtonKind::NumpadDivide, SDL_SCANCODE_KP_DIVIDE},
    {ButtonKind::NumpadEnter, SDL_SCANCODE_KP_ENTER},
    {ButtonKind::NumpadEqual, SDL_SCANCODE_KP_EQUALS},
    {ButtonKind::NumpadHash, SDL_SCANCODE_KP_HASH},
    {ButtonKind::NumpadMemoryAdd, SDL_SCANCODE_KP_MEMADD},
    {ButtonKind::NumpadMemoryClear, SDL_SCANCODE_KP_MEMCLEAR},
    {ButtonKind::NumpadMemoryRecall, SDL_SCANCODE_KP_MEMRECALL},
    {ButtonKind::NumpadMemoryStore, SDL_SCANCODE_KP_MEMSTORE},
    {ButtonKind::NumpadMemorySubtract, SDL_SCANCODE_KP_MEMSUBTRACT},
    {ButtonKind::NumpadMultiply, SDL_SCANCODE_KP_MULTIPLY},
    {ButtonKind::NumpadParenLeft, SDL_SCANCODE_KP_LEFTPAREN},
    {ButtonKind::NumpadParenRight, SDL_SCANCODE_KP_RIGHTPAREN},
    {ButtonKind::NumpadSubtract, SDL_SCANCODE_KP_MINUS},
    {ButtonKind::Escape, SDL_SCANCODE_ESCAPE},
    {ButtonKind::PrintScreen, SDL_SCANCODE_PRINTSCREEN},
    {ButtonKind::ScrollLock, SDL_SCANCODE_SCROLLLOCK},
    {ButtonKind::Pause, SDL_SCANCODE_PAUSE},
    {ButtonKind::BrowserBack, SDL_SCANCODE_AC_BACK},
    {ButtonKind::BrowserFavorites, SDL_SCANCODE_AC_BOOKMARKS},
    {ButtonKind::BrowserForward, SDL_SCANCODE_AC_FORWARD},
    {ButtonKind::BrowserHome, SDL_SCANCODE_AC_HOME},
    {ButtonKind::BrowserRefresh, SDL_SCANCODE_AC_REFRESH},
    {ButtonKind::BrowserSearch, SDL_SCANCODE_AC_SEARCH},
    {ButtonKind::BrowserStop, SDL_SCANCODE_AC_STOP},
    {ButtonKind::Eject, SDL_SCANCODE_EJECT},
    {ButtonKind::LaunchApp1, SDL_SCANCODE_COMPUTER},
    {ButtonKind::LaunchApp2, SDL_SCANCODE_CALCULATOR},
    {ButtonKind::LaunchMail, SDL_SCANCODE_MAIL},
    {ButtonKind::MediaPlayPause, SDL_SCANCODE_AUDIOPLAY},
    {ButtonKind::MediaSelect, SDL_SCANCODE_MEDIASELECT},
    {ButtonKind::MediaStop, SDL_SCANCODE_AUDIOSTOP},
    {ButtonKind::MediaTrackNext, SDL_SCANCODE_AUDIONEXT},
    {ButtonKind::MediaTrackPrevious, SDL_SCANCODE_AUDIOPREV},
    {ButtonKind::Power, SDL_SCANCODE_POWER},
    {ButtonKind::Sleep, SDL_SCANCODE_SLEEP},
    {ButtonKind::AudioVolumeDown, SDL_SCANCODE_VOLUMEDOWN},
    {ButtonKind::AudioVolumeMute, SDL_SCANCODE_MUTE},
    {ButtonKind::AudioVolumeUp, SDL_SCANCODE_VOLUMEUP},
    {ButtonKind::Again, SDL_SCANCODE_AGAIN},
    {ButtonKind::Copy, SDL_SCANCODE_COPY},
    {ButtonKind::Cut, SDL_SCANCODE_CUT},
    {ButtonKind::Find, SDL_SCANCODE_FIND},
    {ButtonKind::Paste, SDL_SCANCODE_PASTE},
    {ButtonKind::Select, SDL_SCANCODE_SELECT},
    {ButtonKind::Undo, SDL_SCANCODE_UNDO},
    {ButtonKind::F1, SDL_SCANCODE_F1},
    {ButtonKind::F2, SDL_SCANCODE_F2},
    {ButtonKind::F3, SDL_SCANCODE_F3},
    {ButtonKind::F4, SDL_SCANCODE_F4},
    {ButtonKind::F5, SDL_SCANCODE_F5},
    {ButtonKind::F6, SDL_SCANCODE_F6},
    {ButtonKind::F7, SDL_SCANCODE_F7},
    {ButtonKind::F8, SDL_SCANCODE_F8},
    {ButtonKind::F9, SDL_SCANCODE_F9},
    {ButtonKind::F10, SDL_SCANCODE_F10},
    {ButtonKind::F11, SDL_SCANCODE_F11},
    {ButtonKind::F12, SDL_SCANCODE_F12},
    {ButtonKind::F13, SDL_SCANCODE_F13},
    {ButtonKind::F14, SDL_SCANCODE_F14},
    {ButtonKind::F15, SDL_SCANCODE_F15},
    {ButtonKind::F16, SDL_SCANCODE_F16},
    {ButtonKind::F17, SDL_SCANCODE_F17},
    {ButtonKind::F18, SDL_SCANCODE_F18},
    {ButtonKind::F19, SDL_SCANCODE_F19},
    {ButtonKind::F20, SDL_SCANCODE_F20},
    {ButtonKind::F21, SDL_SCANCODE_F21},
    {ButtonKind::F22, SDL_SCANCODE_F22},
    {ButtonKind::F23, SDL_SCANCODE_F23},
    {ButtonKind::F24, SDL_SCANCODE_F24},
};

// Turns the pair list into two dense arrays, so a lookup costs one index instead of a scan. For
// example, the `KeyA` entry (index 24, SDL scancode 4) sets `by_kind[24]` to 4 and
// `by_scancode[4]` to 24.
struct ScancodeTables {
  std::array<int, kButtonKindCount> by_kind{};        // -1: no scancode
  std::array<int, SDL_NUM_SCANCODES> by_scancode{};  // -1: no binding
  ScancodeTables() {
    // Has to run before the loop. The arrays start as zeros, and zero is a real kind index
    // (`MouseMiddle`), so an unfilled slot would look like a binding.
    by_kind.fill(-1);
    by_scancode.fill(-1);
    for (const auto& e : kScancodes) {
      by_kind[static_cast<size_t>(e.kind)] = e.scancode;
      by_scancode[e.scancode] = static_cast<int>(e.kind);
    }
  }
};

// Builds the tables at the first call and shares them afterwards. Initialisation of a
// function-local static is thread-safe, and nothing changes the tables later, so readers need no
// lock.
const ScancodeTables& tables() {
  static const ScancodeTables t;
  return t;
}

}  // namespace

std::span<const std::string_view> button_kind_names() { return kButtonNames; }
// Indexes without a range check: `kind` must be a real enumerator, not a number cast from
// unchecked input.
std::string_view button_kind_name(ButtonKind kind) { return kButtonNames[static_cast<size_t>(kind)]; }

// Scans the names in order and casts the matching index back to the enum. "KeyA" gives `KeyA`,
// while "keya" or an empty text gives nothing.
std::optional<ButtonKind> button_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kButtonNames.size(); ++i) {
    if (kButtonNames[i] == name) return static_cast<ButtonKind>(i);
  }
  return std::nullopt;
}

std::span<const std::string_view> native_key_kind_names() { return kNativeKindNames; }
// Has the same precondition as `button_kind_name`: the value must be one of the five enumerators.
std::string_view native_key_kind_name(NativeKeyKind kind) { return kNativeKindNames[static_cast<size_t>(kind)]; }

// Kinds without an entry in `kScancodes` still hold the fill value -1, which becomes an empty
// result here. That covers the mouse kinds and `Unidentified` as well as the keys SDL lacks.
std::optional<SDL_Scancode> sdl_scancode(ButtonKind kind) {
  int code = tables().by_kind[static_cast<size_t>(kind)];
  if (code < 0) return std::nullopt;
  return static_cast<SDL_Scancode>(code);
}

std::optional<ButtonKind> button_kind_from_sdl_scancode(SDL_Scancode scancode) {
  // An `SDL_Scancode` can carry a number outside the named constants, so the range is checked
  // before it is used as an index.
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return std::nullopt;
  int kind = tables().by_scancode[scancode];
  if (kind < 0) return std::nullopt;
  return static_cast<ButtonKind>(kind);
}

// Maps a binding to the number SDL reports in its mouse events. `button_from_sdl_mouse_button` is
// the inverse, and the two must change together or a captured button would no longer match its
// binding.
std::optional<uint8_t> sdl_mouse_button(const KeybindingButton& button) {
  switch (button.kind) {
    case ButtonKind::MouseMiddle: return uint8_t{SDL_BUTTON_MIDDLE};
    case ButtonKind::MouseBack: return uint8_t{SDL_BUTTON_X1};
    case ButtonKind::MouseForward: return uint8_t{SDL_BUTTON_X2};
    // Only 6 to 255 pass. Number 5 is refused because `MouseForward` already stands for it, which
    // leaves one form per button. Number 300 is refused before the cast, which would otherwise
    // turn it into 44.
    case ButtonKind::MouseOther:
      // SDL numbers buttons in a byte; the first five have kinds of their own.
      if (button.mouse_button > SDL_BUTTON_X2 && button.mouse_button <= 255) {
        return static_cast<uint8_t>(button.mouse_button);
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Gives the input in the one form that `sdl_mouse_button` maps back: 2 becomes `MouseMiddle`, 4
// `MouseBack`, 5 `MouseForward`, and 8 becomes `MouseOther` with number 8.
std::optional<KeybindingButton> button_from_sdl_mouse_button(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT:
    case SDL_BUTTON_RIGHT:
    // Zero is no SDL button. Without this case it would fall to the default and become a
    // `MouseOther` 0, which `sdl_mouse_button` does not map back.
    case 0: return std::nullopt;
    case SDL_BUTTON_MIDDLE: return KeybindingButton::key(ButtonKind::MouseMiddle);
    case SDL_BUTTON_X1: return KeybindingButton::key(ButtonKind::MouseBack);
    case SDL_BUTTON_X2: return KeybindingButton::key(ButtonKind::MouseForward);
    // Only 6 and above get here, since 0 to 5 are all handled by the cases before.
    default: return KeybindingButton::mouse_other(sdl_button);
  }
}

}  // namespace kd_core::plugins::telvo_app::settings
