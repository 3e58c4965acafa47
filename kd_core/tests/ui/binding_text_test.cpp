// The display text of key chords, as the toolbar's hover texts and the file
// menu show them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "plugins/telvo_app/settings/keybinding.hpp"
#include "plugins/telvo_app/ui/binding_text.hpp"

namespace kd_core::plugins::telvo_app {
namespace {

using settings::ButtonKind;
using settings::Keybinding;
using settings::KeybindingButton;
using settings::NativeKeyKind;

// The flags follow the order in which the text lists the modifiers, with `cmd` last. Rows below
// pass them by position, so changing this order would silently change their meaning.
Keybinding chord(KeybindingButton button, bool ctrl = false, bool alt = false, bool shift = false, bool cmd = false) {
  return Keybinding{ctrl, alt, shift, cmd, button};
}
KeybindingButton key(ButtonKind k) { return KeybindingButton::key(k); }

// Set modifiers come first, joined by "+", in the fixed order Ctrl, Alt, Shift. `cmd` adds
// nothing: A with only `cmd` set reads "A". Digits and punctuation show their character, and a
// native key shows its platform and code, or just "Unidentified" when it has neither.
TEST(BindingText, ModifiersInTheirOrderThenTheKeyName) {
  struct Case {
    Keybinding binding;
    const char* text;
  } cases[] = {
      {chord(key(ButtonKind::KeyO), true, false, true), "Ctrl+Shift+O"},
      {chord(key(ButtonKind::Escape), true, true, true), "Ctrl+Alt+Shift+Esc"},
      {chord(key(ButtonKind::ArrowLeft), false, true), "Alt+ArrowLeft"},
      {chord(key(ButtonKind::F5)), "F5"},
      {chord(key(ButtonKind::MouseMiddle)), "MouseMiddle"},
      {chord(KeybindingButton::mouse_other(7)), "MouseOther(7)"},
      {chord(key(ButtonKind::KeyA), false, false, false, true), "A"},
      {chord(KeybindingButton::unidentified({NativeKeyKind::Windows, 255})), "UnidentifiedWindows(255)"},
      {chord(KeybindingButton::unidentified({NativeKeyKind::Xkb, 65})), "UnidentifiedXkb(65)"},
      {chord(KeybindingButton::unidentified({})), "Unidentified"},
      {chord(key(ButtonKind::Digit1), false, false, true), "Shift+1"},
      {chord(key(ButtonKind::Digit0), true), "Ctrl+0"},
      {chord(key(ButtonKind::Backquote)), "`"},
      {chord(key(ButtonKind::IntlRo)), "\\"},
      {chord(key(ButtonKind::IntlBackslash)), "\\"},
      {chord(key(ButtonKind::IntlYen)), "\u00a5"},
      {chord(key(ButtonKind::Quote)), "'"},
      {chord(key(ButtonKind::Pause)), "PauseBreak"},
      {chord(key(ButtonKind::Comma), true), "Ctrl+,"},
      {chord(key(ButtonKind::NumpadMemorySubtract), true, true, true), "Ctrl+Alt+Shift+NumpadMemorySubtract"},
      {chord(key(ButtonKind::F35)), "F35"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::binding_text(c.binding), c.text);
}

// Every button has a name, and no two keys but the three backslashes share one.
TEST(BindingText, EveryButtonHasItsOwnName) {
  std::map<std::string, int> seen;
  // Walks the enum by number, so its values must run from 0 without gaps. A newly added button is
  // covered as soon as the count includes it.
  for (size_t i = 0; i < settings::kButtonKindCount; ++i) {
    std::string name;
    // Starts from an empty string each time, so nothing from the previous button can end up in
    // this name.
    ui::fmt_key_button(key(ButtonKind(i)), name);
    EXPECT_FALSE(name.empty()) << i;
    ++seen[name];
  }
  // Two keys with the same text could not be told apart in a menu, so a count above 1 fails. Only
  // the backslash is exempt, and it must occur exactly three times.
  for (const auto& [name, count] : seen) EXPECT_EQ(count, name == "\\" ? 3 : 1) << name;
}

}  // namespace
}  // namespace kd_core::plugins::telvo_app
