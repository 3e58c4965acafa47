/*
 * Pins down how a keybinding chord is written to settings text, read back, compared, hashed and
 * mapped to SDL input codes. The text tests go through the whole settings reader and writer, not a
 * chord parser of their own, so one chord travels as the `kb_pick_document` key of a full settings
 * record. Accepted spellings are compared with a known chord, and rejected ones with an exact
 * message and key path. The SDL tests run each mapping forwards and then backwards, because the
 * two directions must agree. No state is shared between tests.
 */
#include <SDL_mouse.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "plugins/telvo_app/settings/keybinding.hpp"
#include "plugins/telvo_app/settings/settings_file.hpp"

using namespace kd_core::plugins::telvo_app::settings;

namespace {

// Reads one keybinding value through the whole settings reader.
kd::Result<AppSettings, SettingsReadError> read_pick(std::string_view value) {
  // The value is pasted in unquoted, so callers must pass complete TOML, including the quotes of a
  // string: `"KeyO"` with its quotes is a string value.
  return parse_settings_text(fmt::format("kb_pick_document = {}\n", value));
}

// Writes a full settings record holding the chord, parses that text and returns the chord found
// there. A failed read is recorded without ending the test, and a default chord comes back for the
// caller to compare.
Keybinding round_trip(const Keybinding& binding) {
  AppSettings s;
  s.kb_pick_document = binding;
  auto text = settings_to_toml(s);
  EXPECT_TRUE(text.ok());
  auto read = parse_settings_text(*text);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().display);
  return read.ok() ? read->kb_pick_document : Keybinding{};
}

TEST(KeybindingNames, TheFixedOrderOfNames) {
  auto names = button_kind_names();
  // Has to be an ASSERT, since the fixed indices below reach up to 189.
  ASSERT_EQ(names.size(), 190u);
  EXPECT_EQ(names[0], "MouseMiddle");
  EXPECT_EQ(names[3], "MouseOther");
  EXPECT_EQ(names[4], "Unidentified");
  EXPECT_EQ(names[5], "Backquote");
  EXPECT_EQ(names[24], "KeyA");
  EXPECT_EQ(names[110], "Escape");
  // F1 at 155 and F35 at 189 leave exactly 35 places, one for each function key. Inserting a name
  // earlier in the list shifts every index after it and fails here.
  EXPECT_EQ(names[155], "F1");
  EXPECT_EQ(names[189], "F35");
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 190u);
  // Tab and the modifier keys have no name in the list. The last two entries show that lookup is
  // exact: case counts and a trailing space is not trimmed.
  for (const char* excluded : {"Tab", "ShiftLeft", "ControlLeft", "AltRight", "SuperLeft", "keyo", "KeyO "}) {
    EXPECT_FALSE(button_kind_from_name(excluded).has_value()) << excluded;
  }
  EXPECT_EQ(button_kind_from_name("KeyO"), ButtonKind::KeyO);
}

TEST(KeybindingText, EveryButtonReadsBackToTheSameChord) {
  for (size_t i = 0; i < kButtonKindCount; ++i) {
    auto kind = static_cast<ButtonKind>(i);
    // These two kinds carry a payload, so a bare kind is not a complete button. They are covered
    // by the two loops further down.
    if (kind == ButtonKind::MouseOther || kind == ButtonKind::Unidentified) continue;
    // The divisors share no factor, so the four flags vary independently of each other. For
    // example, i = 30 sets the first three and clears the fourth, while i = 1 clears them all. A
    // writer or reader that swapped two flags would fail for some kind.
    Keybinding binding{i % 2 == 0, i % 3 == 0, i % 5 == 0, i % 7 == 0, KeybindingButton::key(kind)};
    EXPECT_EQ(round_trip(binding), binding) << button_kind_name(kind);
  }
  // 0 and 65535 are the two ends of the 16-bit payload; 65536 is rejected in the malformed cases.
  for (uint16_t n : {uint16_t{0}, uint16_t{4}, uint16_t{65535}}) {
    Keybinding binding{true, false, true, false, KeybindingButton::mouse_other(n)};
    EXPECT_EQ(round_trip(binding), binding) << n;
  }
  // Covers every native kind the reader lists, with codes at the edges: 4294967295 is the largest
  // 32-bit value and 65535 the largest 16-bit one. The first entry has code 0 because the reader
  // wants a table, not a number, under the native `Unidentified`.
  const NativeKeyCode natives[] = {{NativeKeyKind::Unidentified, 0},
                                   {NativeKeyKind::Android, 4294967295u},
                                   {NativeKeyKind::MacOS, 65535},
                                   {NativeKeyKind::Windows, 123},
                                   {NativeKeyKind::Xkb, 0}};
  for (const auto& native : natives) {
    Keybinding binding{false, true, false, true, KeybindingButton::unidentified(native)};
    EXPECT_EQ(round_trip(binding), binding) << native_key_kind_name(native.kind);
  }
}

TEST(KeybindingText, AcceptedForms) {
  const Keybinding ctrl_o{true, false, false, false, KeybindingButton::key(ButtonKind::KeyO)};
  // All of these must read as the same chord. Key order is free and an unknown sixth key is
  // ignored. A button without payload may be a plain string or a one-key table whose value is an
  // empty table or empty array. The positional form needs its five elements in order, and elements
  // after the fifth are ignored.
  const char* forms[] = {
      "{ control = true, alt = false, shift = false, mac_cmd = false, button = \"KeyO\" }",
      "{ button = \"KeyO\", mac_cmd = false, shift = false, alt = false, control = true }",
      "{ control = true, alt = false, shift = false, mac_cmd = false, button = \"KeyO\", sixth = [1, 2] }",
      "{ control = true, alt = false, shift = false, mac_cmd = false, button = { KeyO = {} } }",
      "{ control = true, alt = false, shift = false, mac_cmd = false, button = { KeyO = [] } }",
      "[true, false, false, false, \"KeyO\"]",
      "[true, false, false, false, \"KeyO\", \"ignored\"]",
  };
  for (const char* form : forms) {
    auto read = read_pick(form);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(read.ok()) << form << "\n" << read.error().display;
    EXPECT_EQ(read->kb_pick_document, ctrl_o) << form;
  }
  // The same chord structure spelled with table headers instead of inline tables. The nested
  // header supplies the button's payload, here the largest code `Xkb` accepts.
  auto section = parse_settings_text(
      "[kb_pick_document]\ncontrol = false\nalt = false\nshift = false\nmac_cmd = false\n"
      "[kb_pick_document.button.Unidentified]\nXkb = 4294967295\n");
  ASSERT_TRUE(section.ok()) << section.error().display;
  EXPECT_EQ(section->kb_pick_document.button, KeybindingButton::unidentified({NativeKeyKind::Xkb, 4294967295u}));
}

TEST(KeybindingText, MalformedChordsGiveTheirMessages) {
  // Builds the list that an unknown button name must produce, with each name in backquotes, in
  // table order and separated by commas. Taking it from button_kind_names() keeps the expected
  // messages in step when a name is added.
  std::string all_names;
  for (auto name : button_kind_names()) {
    if (!all_names.empty()) all_names += ", ";
    all_names += fmt::format("`{}`", name);
  }
  const std::string unknown_tab = "unknown variant `Tab`, expected one of " + all_names;
  const std::string unknown_keyo = "unknown variant `keyo`, expected one of " + all_names;
  const std::string unknown_native =
      "unknown variant `Linux`, expected one of `Unidentified`, `Android`, `MacOS`, `Windows`, `Xkb`";
  // Four valid flags without braces or button, so a case that appends its own button can fail only
  // because of that button.
  const std::string flags = "control = true, alt = false, shift = false, mac_cmd = false";
  // One rejected value, the bare message expected for it, and the dotted path of the key at which
  // reading stopped.
  struct Case {
    std::string value;
    std::string message;
    std::string key_path;
  };
  // The path shows how deep the reader got: a missing flag is reported at the chord, a bad flag at
  // that flag, and a bad payload at its innermost key. When several fields are missing, the first
  // is named: the second case lacks both `control` and `button` but reports `control`. Too few
  // positional elements give a length error instead. A date-time at the top is reported like a
  // table without the expected keys, hence the missing `control`. Numeric limits are tested one
  // past the end, such as 65536 for u16 and 4294967296 for u32.
  const Case cases[] = {
      {"{ control = true, alt = false, shift = false, button = \"KeyO\" }", "missing field `mac_cmd`",
       "kb_pick_document"},
      {"{ alt = false, shift = false, mac_cmd = false }", "missing field `control`", "kb_pick_document"},
      {"[true]", "invalid length 1, expected struct Keybinding with 5 elements", "kb_pick_document"},
      {"[true, false, false, false]", "invalid length 4, expected struct Keybinding with 5 elements",
       "kb_pick_document"},
      {"\"KeyO\"", "invalid type: string \"KeyO\", expected struct Keybinding", "kb_pick_document"},
      {"12", "invalid type: integer `12`, expected struct Keybinding", "kb_pick_document"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Keybinding", "kb_pick_document"},
      {"true", "invalid type: boolean `true`, expected struct Keybinding", "kb_pick_document"},
      {"1979-05-27T07:32:00", "missing field `control`", "kb_pick_document"},
      {"{ control = 1, alt = false, shift = false, mac_cmd = false, button = \"KeyO\" }",
       "invalid type: integer `1`, expected a boolean", "kb_pick_document.control"},
      {"{ " + flags + ", button = \"Tab\" }", unknown_tab, "kb_pick_document.button"},
      {"{ " + flags + ", button = \"keyo\" }", unknown_keyo, "kb_pick_document.button"},
      {"{ " + flags + ", button = \"MouseOther\" }", "invalid type: unit variant, expected newtype variant",
       "kb_pick_document.button"},
      {"{ " + flags + ", button = \"Unidentified\" }", "invalid type: unit variant, expected newtype variant",
       "kb_pick_document.button"},
      {"{ " + flags + ", button = {} }", "wanted exactly 1 element, found 0 elements", "kb_pick_document.button"},
      {"{ " + flags + ", button = { KeyO = {}, KeyP = {} } }", "wanted exactly 1 element, more than 1 element",
       "kb_pick_document.button"},
      {"{ " + flags + ", button = 7 }", "wanted string or table", "kb_pick_document.button"},
      {"{ " + flags + ", button = [\"KeyO\"] }", "wanted string or table", "kb_pick_document.button"},
      {"{ " + flags + ", button = { KeyO = 1 } }", "expected table, found integer", "kb_pick_document.button.KeyO"},
      {"{ " + flags + ", button = { KeyO = 1979-05-27 } }", "expected table, found datetime",
       "kb_pick_document.button.KeyO"},
      {"{ " + flags + ", button = { KeyO = { a = 1 } } }", "expected empty table", "kb_pick_document.button.KeyO"},
      {"{ " + flags + ", button = { MouseOther = 65536 } }", "invalid value: integer `65536`, expected u16",
       "kb_pick_document.button.MouseOther"},
      {"{ " + flags + ", button = { MouseOther = -1 } }", "invalid value: integer `-1`, expected u16",
       "kb_pick_document.button.MouseOther"},
      {"{ " + flags + ", button = { MouseOther = \"4\" } }", "invalid type: string \"4\", expected u16",
       "kb_pick_document.button.MouseOther"},
      {"{ " + flags + ", button = { Unidentified = \"Windows\" } }",
       "invalid type: unit variant, expected newtype variant", "kb_pick_document.button.Unidentified"},
      {"{ " + flags + ", button = { Unidentified = { Linux = 1 } } }", unknown_native,
       "kb_pick_document.button.Unidentified"},
      {"{ " + flags + ", button = { Unidentified = { Windows = 65536 } } }",
       "invalid value: integer `65536`, expected u16", "kb_pick_document.button.Unidentified.Windows"},
      {"{ " + flags + ", button = { Unidentified = { Xkb = 4294967296 } } }",
       "invalid value: integer `4294967296`, expected u32", "kb_pick_document.button.Unidentified.Xkb"},
      {"{ " + flags + ", button = { Unidentified = { Unidentified = 3 } } }", "expected table, found integer",
       "kb_pick_document.button.Unidentified.Unidentified"},
  };
  for (const auto& c : cases) {
    auto read = read_pick(c.value);
    // Ends the test if a value is unexpectedly accepted, because the next lines need an error to
    // inspect.
    ASSERT_FALSE(read.ok()) << c.value;
    EXPECT_EQ(read.error().message, c.message) << c.value;
    EXPECT_EQ(read.error().key_path, c.key_path) << c.value;
  }
  // An array of tables with entries as a key's value.
  auto aot = parse_settings_text(
      "[kb_pick_document]\ncontrol = false\nalt = false\nshift = false\nmac_cmd = false\n"
      "[[kb_pick_document.button.KeyO]]\nx = 1\n");
  ASSERT_FALSE(aot.ok());
  // An empty array is an accepted payload for `KeyO`, but one with an entry is not, and the
  // wording differs from the "expected empty table" given for a filled table.
  EXPECT_EQ(aot.error().message, "expected empty array");
}

TEST(KeybindingEquality, AllFiveFieldsAndPayloadsCount) {
  // The set uses both the hash and operator== of a chord. Seven inserts contain one exact
  // duplicate, leaving six. A larger size would mean that equal chords hash or compare
  // differently; a smaller one, that a flag, mouse number or native kind is ignored in comparison.
  std::unordered_set<Keybinding> set;
  set.insert(Keybinding{true, false, false, false, KeybindingButton::key(ButtonKind::KeyO)});
  set.insert(Keybinding{true, false, false, false, KeybindingButton::key(ButtonKind::KeyO)});
  set.insert(Keybinding{true, false, false, true, KeybindingButton::key(ButtonKind::KeyO)});
  set.insert(Keybinding{false, false, false, false, KeybindingButton::mouse_other(6)});
  set.insert(Keybinding{false, false, false, false, KeybindingButton::mouse_other(7)});
  set.insert(Keybinding{false, false, false, false, KeybindingButton::unidentified({NativeKeyKind::Xkb, 1})});
  set.insert(Keybinding{false, false, false, false, KeybindingButton::unidentified({NativeKeyKind::Android, 1})});
  EXPECT_EQ(set.size(), 6u);
}

TEST(KeybindingSdl, ScancodesMapBothWaysAndUniquely) {
  std::set<int> scancodes;
  int mapped = 0;
  for (size_t i = 0; i < kButtonKindCount; ++i) {
    auto kind = static_cast<ButtonKind>(i);
    auto code = sdl_scancode(kind);
    // Having no scancode is a valid answer, so such kinds are skipped here rather than failed.
    if (!code) continue;
    ++mapped;
    // insert() reports false for a code already present, which would mean two kinds claim one
    // physical key and the reverse lookup could return only one of them.
    EXPECT_TRUE(scancodes.insert(*code).second) << button_kind_name(kind) << " shares a scancode";
    EXPECT_EQ(button_kind_from_sdl_scancode(*code), kind) << button_kind_name(kind);
  }
  // Without this floor the loop would also pass if every kind had no scancode.
  EXPECT_GT(mapped, 150);
  EXPECT_EQ(sdl_scancode(ButtonKind::KeyO), SDL_SCANCODE_O);
  EXPECT_EQ(sdl_scancode(ButtonKind::Comma), SDL_SCANCODE_COMMA);
  EXPECT_EQ(sdl_scancode(ButtonKind::ArrowLeft), SDL_SCANCODE_LEFT);
  EXPECT_EQ(sdl_scancode(ButtonKind::Digit0), SDL_SCANCODE_0);
  EXPECT_EQ(sdl_scancode(ButtonKind::Quote), SDL_SCANCODE_APOSTROPHE);
  EXPECT_EQ(sdl_scancode(ButtonKind::F24), SDL_SCANCODE_F24);
  // Inputs that can never be a binding's button, and keys SDL cannot report.
  for (SDL_Scancode code : {SDL_SCANCODE_TAB, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_LCTRL,
                            SDL_SCANCODE_RALT, SDL_SCANCODE_LGUI, SDL_SCANCODE_UNKNOWN}) {
    EXPECT_FALSE(button_kind_from_sdl_scancode(code).has_value()) << code;
  }
  // SDL's function keys stop at F24, so F25 and F35 have nothing to map to. The mouse and payload
  // kinds are not keyboard keys either.
  for (ButtonKind kind : {ButtonKind::MouseMiddle, ButtonKind::MouseOther, ButtonKind::Unidentified, ButtonKind::Fn,
                          ButtonKind::F25, ButtonKind::F35, ButtonKind::NumpadStar}) {
    EXPECT_FALSE(sdl_scancode(kind).has_value()) << button_kind_name(kind);
  }
}

TEST(KeybindingSdl, MouseButtons) {
  EXPECT_EQ(sdl_mouse_button(KeybindingButton::key(ButtonKind::MouseMiddle)), SDL_BUTTON_MIDDLE);
  EXPECT_EQ(sdl_mouse_button(KeybindingButton::key(ButtonKind::MouseBack)), SDL_BUTTON_X1);
  EXPECT_EQ(sdl_mouse_button(KeybindingButton::key(ButtonKind::MouseForward)), SDL_BUTTON_X2);
  EXPECT_EQ(sdl_mouse_button(KeybindingButton::mouse_other(8)), 8);
  // SDL stores a mouse button in eight bits, so 1000 is a readable setting that no SDL button can
  // match.
  EXPECT_FALSE(sdl_mouse_button(KeybindingButton::mouse_other(1000)).has_value());
  EXPECT_FALSE(sdl_mouse_button(KeybindingButton::key(ButtonKind::KeyA)).has_value());
  EXPECT_FALSE(button_from_sdl_mouse_button(SDL_BUTTON_LEFT).has_value());
  EXPECT_FALSE(button_from_sdl_mouse_button(SDL_BUTTON_RIGHT).has_value());
  EXPECT_EQ(button_from_sdl_mouse_button(SDL_BUTTON_X1), KeybindingButton::key(ButtonKind::MouseBack));
  EXPECT_EQ(button_from_sdl_mouse_button(SDL_BUTTON_X2), KeybindingButton::key(ButtonKind::MouseForward));
  // SDL numbers left as 1 and right as 3, and both are refused as bindings, so the loop starts at
  // 2 and skips 3. Each remaining number must return to itself, whether it becomes a named kind,
  // as 2, 4 and 5 do, or not.
  for (uint8_t b = 2; b < 20; ++b) {
    if (b == SDL_BUTTON_RIGHT) continue;
    auto button = button_from_sdl_mouse_button(b);
    ASSERT_TRUE(button.has_value());
    EXPECT_EQ(sdl_mouse_button(*button), b);
  }
}

}  // namespace
