/*
 * Builds the text for a key chord by appending to one string. `binding_text` writes the held
 * modifiers, then `fmt_key_button` adds the key: digits and letters by arithmetic, punctuation and
 * a few special keys by a switch, and the rest by the name from the settings.
 */
#include "plugins/telvo_app/ui/binding_text.hpp"

#include <string_view>

namespace kd_core::plugins::telvo_app::ui {

using settings::ButtonKind;
using settings::NativeKeyKind;

void fmt_key_button(const settings::KeybindingButton& button, std::string& out) {
  const ButtonKind k = button.kind;
  // Relies on the digit and letter enumerators each being consecutive: `KeyC` is two past `KeyA`,
  // so it gives 'A' + 2 = 'C'.
  const auto in = [k](ButtonKind first, ButtonKind last) { return k >= first && k <= last; };
  if (in(ButtonKind::Digit0, ButtonKind::Digit9)) {
    out += char('0' + (int(k) - int(ButtonKind::Digit0)));
    return;
  }
  if (in(ButtonKind::KeyA, ButtonKind::KeyZ)) {
    out += char('A' + (int(k) - int(ButtonKind::KeyA)));
    return;
  }
  switch (k) {
    case ButtonKind::Backquote: out += '`'; return;
    // Three keys share one sign, so the text can't be turned back into a unique key.
    case ButtonKind::Backslash:
    case ButtonKind::IntlBackslash:
    case ButtonKind::IntlRo: out += '\\'; return;
    case ButtonKind::BracketLeft: out += '['; return;
    case ButtonKind::BracketRight: out += ']'; return;
    case ButtonKind::Comma: out += ','; return;
    case ButtonKind::Equal: out += '='; return;
    case ButtonKind::IntlYen: out += "\u00A5"; return;
    case ButtonKind::Minus: out += '-'; return;
    case ButtonKind::Period: out += '.'; return;
    case ButtonKind::Quote: out += '\''; return;
    case ButtonKind::Semicolon: out += ';'; return;
    case ButtonKind::Slash: out += '/'; return;
    case ButtonKind::Escape: out += "Esc"; return;
    case ButtonKind::Pause: out += "PauseBreak"; return;
    case ButtonKind::MouseOther: out += "MouseOther(" + std::to_string(button.mouse_button) + ")"; return;
    case ButtonKind::Unidentified: {
      if (button.native.kind == NativeKeyKind::Unidentified) {
        out += "Unidentified";
      } else {
        out += "Unidentified";
        out += settings::native_key_kind_name(button.native.kind);
        // The native code tells apart keys that have no name of their own.
        out += "(" + std::to_string(button.native.code) + ")";
      }
      return;
    }
    default: out += settings::button_kind_name(k); return;
  }
}

// Ctrl, Shift and `KeyO` grow as "Ctrl", "Ctrl+Shift", "Ctrl+Shift+", "Ctrl+Shift+O". Testing
// `out.empty()` avoids a leading plus when Ctrl is not held, and a bare key gets none.
std::string binding_text(const settings::Keybinding& binding) {
  std::string out;
  if (binding.control) out += "Ctrl";
  if (binding.alt) out += out.empty() ? "Alt" : "+Alt";
  if (binding.shift) out += out.empty() ? "Shift" : "+Shift";
  if (!out.empty()) out += '+';
  fmt_key_button(binding.button, out);
  return out;
}

}  // namespace kd_core::plugins::telvo_app::ui
