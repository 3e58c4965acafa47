/*
 * Checks the settings record's TOML form in both directions: settings_to_toml against a text
 * assembled by hand, and parse_settings_text against documents in many shapes. Two helpers supply
 * the full-size inputs, the complete default file and a record with no field at its default, and
 * the round trip tests send them through the reader. Absent and unknown keys are accepted and
 * leave defaults, while one bad value fails the whole document with a message, a key path and a
 * position. parse_ok unwraps the result where success is expected.
 */
#include "plugins/telvo_app/settings/settings_file.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

using namespace kd_core::plugins::telvo_app::settings;

namespace {

// The expected file for the default record, assembled line by line from the
// layout rules and the tables of defaults, independently of the writer.
std::string golden_default_file() {
  // Values are the literal file text, quotes included. These keys must come before the first
  // section, because in TOML a key after a header belongs to that section. The order counts too,
  // since the writer's output is compared as one string.
  const std::vector<std::pair<const char*, const char*>> plain = {
      {"ui_scaling", "\"X100\""},
      {"screen_dpi", "96.0"},
      {"default_mouse_mode", "\"Select\""},
      {"enable_dark_mode_by_default", "false"},
      {"max_recent_files", "40"},
      {"fit_maintain_rotation", "true"},
      {"fit_margin", "0.0"},
      {"fill_maintain_rotation", "true"},
      {"fill_margin", "0.0"},
      {"keybindings_pan_step", "300"},
      {"keybindings_zoom_step", "1.5"},
      {"keybindings_rotation_step", "30.0"},
      {"mouse_pan_factor", "1.0"},
      {"mouse_pan_factor_alternate", "3.0"},
      {"mouse_zoom_factor", "1.0"},
      {"mouse_zoom_factor_alternate", "7.27000093460083"},
      {"mouse_scroll_factor", "1.0"},
      {"find_context_length", "12"},
      {"find_match_horizontal_centering", "\"WhenHidden\""},
      {"find_match_vertical_centering", "\"WhenHidden\""},
      {"find_match_maintain_rotation", "true"},
      {"find_match_maintain_zoom", "true"},
      {"find_match_margin", "0.05000000074505806"},
      {"transparency_mode", "\"Full\""},
      {"max_transparent_items", "4096"},
      {"desired_glyph_size", "32"},
      {"max_error", "0.05000000074505806"},
      {"max_edges_per_solid_batch", "0"},
      {"max_edges_per_line_batch", "0"},
  };
  // Has no columns for shift and mac_cmd: both are false in all the default bindings, and the
  // format string below writes them as constants.
  struct Kb {
    const char* key;
    bool control;
    bool alt;
    const char* button;
  };
  const Kb keybindings[] = {
      {"kb_pick_document", true, false, "KeyO"},
      {"kb_reload_document", false, false, "F5"},
      {"kb_toggle_toolbar", false, false, "KeyH"},
      {"kb_toggle_settings", true, false, "Comma"},
      {"kb_toggle_outline", true, false, "KeyT"},
      {"kb_toggle_layers", true, false, "KeyL"},
      {"kb_show_find", true, false, "KeyF"},
      {"kb_show_screenshot", true, false, "KeyP"},
      {"kb_toggle_dark_mode", false, false, "KeyI"},
      {"kb_cycle_mouse_mode", false, false, "MouseMiddle"},
      {"kb_prev_page", false, false, "PageUp"},
      {"kb_next_page", false, false, "PageDown"},
      {"kb_jump_to_page", true, false, "KeyG"},
      {"kb_jump_backward", false, true, "ArrowLeft"},
      {"kb_jump_backward_secondary", false, false, "MouseBack"},
      {"kb_jump_forward", false, true, "ArrowRight"},
      {"kb_jump_forward_secondary", false, false, "MouseForward"},
      {"kb_fit_page", true, false, "Digit1"},
      {"kb_fill_page", true, false, "Digit2"},
      {"kb_center_horizontally", true, false, "Digit3"},
      {"kb_center_vertically", true, false, "Digit4"},
      {"kb_pan_up_step", true, false, "ArrowUp"},
      {"kb_pan_down_step", true, false, "ArrowDown"},
      {"kb_pan_left_step", true, false, "ArrowLeft"},
      {"kb_pan_right_step", true, false, "ArrowRight"},
      {"kb_pan_up_smooth", false, false, "ArrowUp"},
      {"kb_pan_down_smooth", false, false, "ArrowDown"},
      {"kb_pan_left_smooth", false, false, "ArrowLeft"},
      {"kb_pan_right_smooth", false, false, "ArrowRight"},
      {"kb_zoom_out_step", true, false, "Minus"},
      {"kb_zoom_in_step", true, false, "Equal"},
      {"kb_zoom_out_smooth", false, false, "Minus"},
      {"kb_zoom_in_smooth", false, false, "Equal"},
      {"kb_set_zoom_100", true, false, "Digit0"},
      {"kb_rotate_left_step", true, false, "BracketLeft"},
      {"kb_rotate_right_step", true, false, "BracketRight"},
      {"kb_rotate_left_smooth", false, false, "BracketLeft"},
      {"kb_rotate_right_smooth", false, false, "BracketRight"},
      {"kb_set_rotation_0", false, false, "F1"},
      {"kb_set_rotation_90", false, false, "F2"},
      {"kb_set_rotation_180", false, false, "F3"},
      {"kb_set_rotation_270", false, false, "F4"},
      {"kb_select_all_text", true, false, "KeyA"},
      {"kb_copy_selected_text", true, false, "KeyC"},
      {"kb_toggle_fullscreen", false, false, "F11"},
      {"kb_toggle_render_stats", false, false, "F8"},
  };
  auto tf = [](bool b) { return b ? "true" : "false"; };
  // The text starts with a line feed, which gives the blank line between sections. The first pair
  // of braces in the format takes the key.
  auto rgba = [](const char* key, int r, int g, int b, int a) {
    return fmt::format("\n[{}]\nred = {}\ngreen = {}\nblue = {}\nalpha = {}\n", key, r, g, b, a);
  };
  std::string text;
  for (const auto& [key, value] : plain) text += fmt::format("{} = {}\n", key, value);
  text += rgba("text_selection_color", 40, 160, 240, 128);
  // Written out by hand because this color has no alpha line, unlike the three that go through
  // rgba.
  text += "\n[background_color]\nred = 25\ngreen = 25\nblue = 25\n";
  for (const auto& kb : keybindings) {
    text += fmt::format("\n[{}]\ncontrol = {}\nalt = {}\nshift = false\nmac_cmd = false\nbutton = \"{}\"\n", kb.key,
                        tf(kb.control), tf(kb.alt), kb.button);
  }
  // The two highlight colors follow the key bindings, apart from the other colors, because
  // sections keep the order of the record's fields.
  text += rgba("find_highlight_normal_color", 230, 0, 255, 128);
  text += rgba("find_highlight_active_color", 40, 255, 0, 128);
  return text;
}

// Compares floats by their bits, which == cannot do: it takes 0.0 and -0.0 as equal and a NaN as
// different from itself.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// A record in which every field differs from its default.
AppSettings every_field_changed() {
  // A field left at its default would hide a reader that drops it, since the default would come
  // back anyway. EveryFieldComesBack checks this, so a new settings field needs a line here.
  AppSettings s;
  s.ui_scaling = UiScaling::X375;
  s.screen_dpi = 143.7f;
  s.default_mouse_mode = MouseMode::Pan;
  s.enable_dark_mode_by_default = true;
  s.text_selection_color = {1, 2, 3, 4};
  s.background_color = {255, 0, 7};
  s.max_recent_files = 7;
  s.fit_maintain_rotation = false;
  s.fit_margin = 0.1f;
  s.fill_maintain_rotation = false;
  s.fill_margin = 0.3f;
  int i = 0;
  visit_fields(s, [&](std::string_view, auto& field) {
    // The visitor is compiled for each field type in the record, so the binding code has to be
    // discarded at compile time for the others.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Keybinding>) {
      // The flags repeat with periods 2, 3, 5 and 7, so exchanged flags show up. Binding 0 has all
      // but shift, binding 1 has shift alone.
      field.control = i % 2 == 0;
      field.alt = i % 3 == 0;
      field.shift = i % 5 != 0;
      field.mac_cmd = i % 7 == 0;
      // A different button for each binding, so two exchanged sections would be noticed.
      // ButtonKind must have variants from 100 on for as many bindings as there are.
      field.button = KeybindingButton::key(static_cast<ButtonKind>(100 + i));
      ++i;
    }
  });
  // These three come after the visit, which would overwrite them. They cover the buttons that
  // carry a value or a native key code and are not written as a plain name.
  s.kb_cycle_mouse_mode.button = KeybindingButton::mouse_other(9);
  s.kb_prev_page.button = KeybindingButton::unidentified({NativeKeyKind::Xkb, 4000000000u});
  s.kb_next_page.button = KeybindingButton::unidentified({});
  s.keybindings_pan_step = 17;
  s.keybindings_zoom_step = 1.25f;
  s.keybindings_rotation_step = 12.5f;
  s.mouse_pan_factor = 0.33f;
  s.mouse_pan_factor_alternate = 99.0f;
  s.mouse_zoom_factor = 2.0f;
  // Only two float steps away from the default, written as 7.27000093460083, so a loss of
  // precision in the text would make them hard to tell apart.
  s.mouse_zoom_factor_alternate = 7.27f;
  s.mouse_scroll_factor = 1e-7f;
  s.find_context_length = 1024;
  s.find_highlight_normal_color = {9, 8, 7, 6};
  s.find_highlight_active_color = {0, 0, 0, 0};
  s.find_match_horizontal_centering = FindMatchCentering::Always;
  s.find_match_vertical_centering = FindMatchCentering::Never;
  s.find_match_maintain_rotation = false;
  s.find_match_maintain_zoom = false;
  s.find_match_margin = 0.99f;
  s.transparency_mode = TransparencyMode::GeometryOnly;
  // The largest signed 64-bit integer, which is the top of what the writer can put into TOML. One
  // more is an error, as tested further down.
  s.max_transparent_items = 9223372036854775807ull;
  s.desired_glyph_size = 4294967295u;
  // Close to the largest float; written without an exponent it becomes a long row of digits that
  // must still read back exactly.
  s.max_error = 3.0e38f;
  s.max_edges_per_solid_batch = 1;
  s.max_edges_per_line_batch = 123456789;
  return s;
}

AppSettings parse_ok(std::string_view text) {
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. On failure the
  // caller gets the defaults, so the error is reported here and nothing dereferences a failed
  // result.
  auto parsed = parse_settings_text(text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().display);
  return parsed.ok() ? *parsed : AppSettings{};
}

TEST(SettingsValues, ScaleFactorsAndNames) {
  EXPECT_EQ(scale_factor(UiScaling::X100), 1.00f);
  EXPECT_EQ(scale_factor(UiScaling::X125), 1.25f);
  EXPECT_EQ(scale_factor(UiScaling::X275), 2.75f);
  EXPECT_EQ(scale_factor(UiScaling::X400), 4.00f);
  // From 100 to 400 percent in steps of 25 makes 13 variants.
  EXPECT_EQ(variant_names(UiScaling{}).size(), 13u);
  EXPECT_EQ(variant_name(TransparencyMode::ImagesAndGeometry), "ImagesAndGeometry");
  EXPECT_EQ(variant_from_name<FindMatchCentering>("WhenHidden"), FindMatchCentering::WhenHidden);
  // Names are matched exactly: neither case nor surrounding spaces are forgiven.
  EXPECT_FALSE(variant_from_name<MouseMode>("pan").has_value());
  EXPECT_FALSE(variant_from_name<MouseMode>(" Pan").has_value());
}

TEST(SettingsWriter, DefaultRecordGivesTheExactLayout) {
  auto text = settings_to_toml(kDefaultAppSettings);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, golden_default_file());
}

TEST(SettingsWriter, NestedButtonsGetSectionsOfTheirOwn) {
  AppSettings s;
  // A button that carries a number cannot be a plain string, so it moves to a section of its own
  // after the binding's flags, set off by a blank line.
  s.kb_cycle_mouse_mode.button = KeybindingButton::mouse_other(4);
  auto text = settings_to_toml(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\n[kb_cycle_mouse_mode]\ncontrol = false\nalt = false\nshift = false\nmac_cmd = false\n\n"
                       "[kb_cycle_mouse_mode.button]\nMouseOther = 4\n\n[kb_prev_page]\n"),
            std::string::npos)
      << *text;

  s.kb_cycle_mouse_mode.button = KeybindingButton::unidentified({NativeKeyKind::Windows, 123});
  text = settings_to_toml(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("mac_cmd = false\n\n[kb_cycle_mouse_mode.button.Unidentified]\nWindows = 123\n\n[kb_prev_page]"),
            std::string::npos)
      << *text;
  // With an unidentified key the button section would have no keys of its own, so its header is
  // left out and just the deeper one appears. The closing bracket in the search keeps that deeper
  // header from matching.
  EXPECT_EQ(text->find("[kb_cycle_mouse_mode.button]\n"), std::string::npos);
}

TEST(SettingsWriter, FloatsAreShortestWideningsWithoutExponent) {
  const std::pair<float, const char*> cases[] = {
      {96.0f, "96.0"},
      {0.05f, "0.05000000074505806"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.5f, "1.5"},
      {1e-7f, "0.00000010000000116860974"},
      {1e20f, "100000002004087734272.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  // A float is widened to double and printed with the fewest digits that give that double back, so
  // 0.05f shows its real value, 0.05000000074505806. A ".0" keeps whole numbers floats in TOML.
  // Minus zero keeps its sign, a NaN does not.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_settings_float(value), text) << text;
}

TEST(SettingsWriter, UnsignedAboveTomlRangeIsASerializationError) {
  AppSettings s;
  // This is 2^63, one past the largest signed 64-bit integer. A single such field fails the whole
  // text; it is neither clamped nor left out.
  s.max_edges_per_line_batch = 9223372036854775808ull;
  auto text = settings_to_toml(s);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), kd_core::utils::directories::DirectoriesError::Kind::Serialization);
  // rfind from position 0 finds a match only at the start, so this is a prefix test.
  EXPECT_EQ(text.error().display().rfind("(Serialization) ", 0), 0u);
}

TEST(SettingsRoundTrip, DefaultsComeBackBitForBit) {
  // The text holds doubles, and narrowing them must land on the very float that was widened when
  // writing. The bit checks below show that for values with no short decimal form.
  AppSettings read = parse_ok(golden_default_file());
  EXPECT_TRUE(read == kDefaultAppSettings);
  EXPECT_EQ(bits(read.mouse_zoom_factor_alternate), 0x40E8A3D9u);
  EXPECT_EQ(bits(read.find_match_margin), bits(0.05f));
  EXPECT_EQ(bits(read.max_error), bits(0.05f));
}

TEST(SettingsRoundTrip, EveryFieldComesBack) {
  const AppSettings changed = every_field_changed();
  // Each field really differs from the default, so a field the reader drops shows.
  int same = 0;
  visit_fields(changed, [&](std::string_view name, const auto& field) {
    bool equal_to_default = false;
    // Fields can only be visited, not looked up by name, so each one is compared with the default
    // record by a second visit that matches the name.
    visit_fields(kDefaultAppSettings, [&](std::string_view n, const auto& d) {
      // Comparing fields of different types would not compile. Both visitors take const
      // references, so equal field types give equal decltypes.
      if constexpr (std::is_same_v<decltype(field), decltype(d)>) {
        if (n == name && field == d) equal_to_default = true;
      }
    });
    if (equal_to_default) {
      ADD_FAILURE() << name << " equals its default";
      ++same;
    }
  });
  // Stops before the round trip, whose result would prove nothing for a field still at its
  // default.
  ASSERT_EQ(same, 0);
  auto text = settings_to_toml(changed);
  ASSERT_TRUE(text.ok());
  AppSettings read = parse_ok(*text);
  EXPECT_TRUE(read == changed) << *text;
  // Written again, the text is unchanged.
  EXPECT_EQ(*settings_to_toml(read), *text);
}

// A NaN is not equal to itself, so comparing whole records would fail here even after a perfect
// round trip. The three fields are checked one by one.
TEST(SettingsRoundTrip, NonFiniteFloatsSurvive) {
  AppSettings s;
  s.screen_dpi = std::numeric_limits<float>::quiet_NaN();
  s.fit_margin = std::numeric_limits<float>::infinity();
  s.fill_margin = -std::numeric_limits<float>::infinity();
  AppSettings read = parse_ok(*settings_to_toml(s));
  EXPECT_TRUE(std::isnan(read.screen_dpi));
  EXPECT_EQ(read.fit_margin, std::numeric_limits<float>::infinity());
  EXPECT_EQ(read.fill_margin, -std::numeric_limits<float>::infinity());
}

TEST(SettingsReader, AbsentAndUnknownKeysTakeDefaults) {
  // All of these leave the defaults. Keys are case sensitive, so "Screen_DPI" is unknown, and a
  // screen_dpi below [unknown] belongs to that table and not to the root.
  const char* default_docs[] = {
      "",
      "# only a comment\n\n# another\n",
      "Screen_DPI = 300.0\n",
      "[unknown]\nscreen_dpi = 300.0\n",
      "unknown = { a = [1, 2, { b = 3 }] }\n[[more]]\nx = 1\n[deep.er.still]\ny = \"z\"\n",
  };
  for (const char* doc : default_docs) EXPECT_TRUE(parse_ok(doc) == kDefaultAppSettings) << doc;

  // An integer is accepted where a float is expected, and the fields not named keep their
  // defaults.
  AppSettings one = parse_ok("screen_dpi = 120\n");
  AppSettings expected;
  expected.screen_dpi = 120.0f;
  EXPECT_TRUE(one == expected);
}

TEST(SettingsReader, RecordsInAnyTomlFormAndOrder) {
  // An array fills the fields in declaration order, red, green, blue, and a fourth element is
  // ignored. Unknown keys inside the record are ignored as well, even when they hold a table.
  const char* forms[] = {
      "background_color = { red = 1, green = 2, blue = 3 }\n",
      "background_color = { blue = 3, red = 1, green = 2 }\n",
      "[background_color]\nred = 1\ngreen = 2\nblue = 3\n",
      "background_color = [1, 2, 3]\n",
      "background_color = [1, 2, 3, 4]\n",
      "background_color.red = 1\nbackground_color.green = 2\nbackground_color.blue = 3\n",
      "[background_color]\nalpha = 9\nred = 1\nextra = { x = 1 }\ngreen = 2\nblue = 3\n",
  };
  for (const char* doc : forms) {
    AppSettings s = parse_ok(doc);
    EXPECT_EQ(s.background_color, (Srgb{1, 2, 3})) << doc;
  }

  // Keys and sections out of declaration order read the same and write back in order.
  const std::string shuffled =
      "[kb_show_find]\nbutton = \"KeyQ\"\nmac_cmd = true\nshift = false\nalt = false\ncontrol = true\n"
      "[find_highlight_active_color]\nalpha = 1\nblue = 2\ngreen = 3\nred = 4\n";
  const std::string shuffled_plain = "max_error = 0.25\nui_scaling = \"X200\"\n";
  // The plain keys have to go in front: after a section header they would be read as keys of that
  // section, and ignored as unknown.
  AppSettings s = parse_ok(shuffled_plain + shuffled);
  AppSettings expected;
  expected.max_error = 0.25f;
  expected.ui_scaling = UiScaling::X200;
  // The initializer order is control, alt, shift, mac_cmd, button, while the text lists them
  // backwards. The color below does the same with its four numbers.
  expected.kb_show_find = Keybinding{true, false, false, true, KeybindingButton::key(ButtonKind::KeyQ)};
  expected.find_highlight_active_color = {4, 3, 2, 1};
  EXPECT_TRUE(s == expected);
  auto rewritten = settings_to_toml(s);
  ASSERT_TRUE(rewritten.ok());
  // The reader keeps no trace of the input's order, so the rewritten text follows the record's
  // own: plain keys, then sections.
  EXPECT_LT(rewritten->find("ui_scaling"), rewritten->find("max_error"));
  EXPECT_LT(rewritten->find("[text_selection_color]"), rewritten->find("[kb_show_find]"));
  EXPECT_LT(rewritten->find("[kb_show_find]"), rewritten->find("[find_highlight_active_color]"));

  // Every enumeration variant reads back.
  for (size_t i = 0; i < variant_names(UiScaling{}).size(); ++i) {
    auto name = variant_names(UiScaling{})[i];
    EXPECT_EQ(parse_ok(fmt::format("ui_scaling = \"{}\"\n", name)).ui_scaling, static_cast<UiScaling>(i));
  }
  for (size_t i = 0; i < variant_names(TransparencyMode{}).size(); ++i) {
    auto name = variant_names(TransparencyMode{})[i];
    // The table form of a variant: the doubled braces come out single, as in transparency_mode = {
    // Full = {} }. The inner table must be empty; an empty array passes too.
    EXPECT_EQ(parse_ok(fmt::format("transparency_mode = {{ {} = {{}} }}\n", name)).transparency_mode,
              static_cast<TransparencyMode>(i));
  }
  EXPECT_EQ(parse_ok("transparency_mode = { Full = [] }\n").transparency_mode, TransparencyMode::Full);
  EXPECT_EQ(parse_ok("default_mouse_mode = \"Pan\"\n").default_mouse_mode, MouseMode::Pan);
  EXPECT_EQ(parse_ok("find_match_vertical_centering = \"Never\"\n").find_match_vertical_centering,
            FindMatchCentering::Never);
}

// The key path is dotted and names the innermost value at fault, such as background_color.red. A
// missing field has no value to point at, so the path stops at the record.
struct ErrorCase {
  const char* doc;
  const char* message;
  const char* key_path;
};

TEST(SettingsReader, BadValuesFailTheWholeReadWithTheirMessage) {
  const std::string x_names =
      "one of `X100`, `X125`, `X150`, `X175`, `X200`, `X225`, `X250`, `X275`, `X300`, `X325`, `X350`, `X375`, "
      "`X400`";
  // A named string, because the table below keeps just its c_str() pointer. A temporary would be
  // gone before the loop reads it.
  const std::string x100_lower = "unknown variant `x100`, expected " + x_names;
  // Some messages follow from how values are seen: a date counts as a map, so it is the wrong type
  // for a float but merely lacks `red` for a color. Arrays that are too short fail, though longer
  // ones are accepted. Integers are range checked per field, so 256 fails for a u8 and 4294967296
  // for a u32.
  const ErrorCase cases[] = {
      {"screen_dpi = \"120\"\n", "invalid type: string \"120\", expected f32", "screen_dpi"},
      {"screen_dpi = true\n", "invalid type: boolean `true`, expected f32", "screen_dpi"},
      {"screen_dpi = [1]\n", "invalid type: sequence, expected f32", "screen_dpi"},
      {"screen_dpi = { a = 1 }\n", "invalid type: map, expected f32", "screen_dpi"},
      {"screen_dpi = 1979-05-27\n", "invalid type: map, expected f32", "screen_dpi"},
      {"max_recent_files = -1\n", "invalid value: integer `-1`, expected u64", "max_recent_files"},
      {"max_recent_files = 40.0\n", "invalid type: floating point `40.0`, expected u64", "max_recent_files"},
      {"max_recent_files = 1e20\n", "invalid type: floating point `100000000000000000000.0`, expected u64",
       "max_recent_files"},
      {"max_recent_files = nan\n", "invalid type: floating point `NaN`, expected u64", "max_recent_files"},
      {"desired_glyph_size = 4294967296\n", "invalid value: integer `4294967296`, expected u32", "desired_glyph_size"},
      {"enable_dark_mode_by_default = 1\n", "invalid type: integer `1`, expected a boolean",
       "enable_dark_mode_by_default"},
      {"enable_dark_mode_by_default = \"a\\\"b\\\\c\\td\"\n",
       "invalid type: string \"a\\\"b\\\\c\\td\", expected a boolean", "enable_dark_mode_by_default"},
      {"ui_scaling = \"x100\"\n", x100_lower.c_str(), "ui_scaling"},
      {"default_mouse_mode = \"Drag\"\n", "unknown variant `Drag`, expected `Select` or `Pan`", "default_mouse_mode"},
      {"find_match_horizontal_centering = { Sometimes = {} }\n",
       "unknown variant `Sometimes`, expected one of `Always`, `WhenHidden`, `Never`",
       "find_match_horizontal_centering"},
      {"transparency_mode = { Full = 1 }\n", "expected table, found integer", "transparency_mode.Full"},
      {"transparency_mode = { Full = \"x\" }\n", "expected table, found string", "transparency_mode.Full"},
      {"transparency_mode = { Full = { a = 1 } }\n", "expected empty table", "transparency_mode.Full"},
      {"transparency_mode = { Full = [1] }\n", "expected empty table", "transparency_mode.Full"},
      {"transparency_mode = {}\n", "wanted exactly 1 element, found 0 elements", "transparency_mode"},
      {"transparency_mode = { Full = {}, Off = {} }\n", "wanted exactly 1 element, more than 1 element",
       "transparency_mode"},
      {"transparency_mode = 3\n", "wanted string or table", "transparency_mode"},
      {"ui_scaling = false\n", "wanted string or table", "ui_scaling"},
      {"ui_scaling = [\"X100\"]\n", "wanted string or table", "ui_scaling"},
      {"[background_color]\nred = 1\ngreen = 2\n", "missing field `blue`", "background_color"},
      {"background_color = { red = 1 }\n", "missing field `green`", "background_color"},
      {"text_selection_color = { red = 1, green = 2, blue = 3 }\n", "missing field `alpha`", "text_selection_color"},
      {"background_color = { red = 256, green = 2, blue = 3 }\n", "invalid value: integer `256`, expected u8",
       "background_color.red"},
      {"background_color = { red = -1, green = 2, blue = 3 }\n", "invalid value: integer `-1`, expected u8",
       "background_color.red"},
      {"background_color = { red = 25.0, green = 2, blue = 3 }\n",
       "invalid type: floating point `25.0`, expected u8", "background_color.red"},
      {"background_color = [1, 2]\n", "invalid length 2, expected struct Srgb with 3 elements", "background_color"},
      {"text_selection_color = [1, 2, 3]\n", "invalid length 3, expected struct Srgba with 4 elements",
       "text_selection_color"},
      {"background_color = \"red\"\n", "invalid type: string \"red\", expected struct Srgb", "background_color"},
      {"text_selection_color = 5\n", "invalid type: integer `5`, expected struct Srgba", "text_selection_color"},
      {"background_color = 1979-05-27T07:32:00Z\n", "missing field `red`", "background_color"},
      // The first bad value in document order decides.
      {"fit_margin = \"a\"\nscreen_dpi = \"b\"\n", "invalid type: string \"a\", expected f32", "fit_margin"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings_text(c.doc);
    // Stops at the first document that parses, since the lines below read the error of a failed
    // result.
    ASSERT_FALSE(parsed.ok()) << c.doc;
    EXPECT_EQ(parsed.error().message, c.message) << c.doc;
    EXPECT_EQ(parsed.error().key_path, c.key_path) << c.doc;
  }
}

TEST(SettingsReader, ErrorTextShowsPositionLineAndMarker) {
  // The bad value sits on the second line, so the line count is tested along with the column.
  // "screen_dpi = " is 13 characters, which puts the value at column 14, counted from 1. The five
  // carets cover 120 and both quotes.
  auto parsed = parse_settings_text("max_error = 0.1\nscreen_dpi = \"120\"\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().line, 2u);
  EXPECT_EQ(parsed.error().column, 14u);
  EXPECT_EQ(parsed.error().display,
            "TOML parse error at line 2, column 14\n"
            "  |\n"
            "2 | screen_dpi = \"120\"\n"
            "  |              ^^^^^\n"
            "invalid type: string \"120\", expected f32");
}

TEST(SettingsReader, SyntaxErrorsAndDuplicateKeys) {
  // A repeated section header is a duplicate key even if the keys below it differ: the two
  // background_color sections are not merged.
  const std::pair<const char*, const char*> cases[] = {
      {"screen_dpi = 1\nscreen_dpi = 2\n", "duplicate key `screen_dpi` in document root"},
      {"[background_color]\nred = 1\nred = 2\n", "duplicate key `red` in table `background_color`"},
      {"[background_color]\nred = 1\n[background_color]\ngreen = 2\n",
       "duplicate key `background_color` in document root"},
  };
  for (const auto& [doc, message] : cases) {
    auto parsed = parse_settings_text(doc);
    ASSERT_FALSE(parsed.ok()) << doc;
    EXPECT_EQ(parsed.error().message, message) << doc;
    EXPECT_EQ(parsed.error().display.rfind("TOML parse error at line ", 0), 0u) << parsed.error().display;
  }
  // An unfinished value, header or string, a missing key and two pairs on one line. The messages
  // are not compared here, just that there is a position.
  const char* broken[] = {"screen_dpi = \n", "[unclosed\n", "ui_scaling = \"X100\n", "= 3\n", "a = 1 b = 2\n"};
  for (const char* doc : broken) {
    auto parsed = parse_settings_text(doc);
    ASSERT_FALSE(parsed.ok()) << doc;
    // The document failed as text before any setting was read, so there is no key to name.
    EXPECT_TRUE(parsed.error().key_path.empty());
    EXPECT_GT(parsed.error().line, 0u) << doc;
  }
}

}  // namespace
