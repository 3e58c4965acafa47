/*
 * Checks that `sanitize_settings` brings each out-of-range value of an `AppSettings` record back
 * into range and leaves valid values alone. The float and unsigned tests are table driven: a row
 * puts one value into a default record, runs the function and compares the result. Keybindings are
 * tested apart, because a chord on Escape is replaced by its field's default rather than clamped.
 * The last test requires the defaults to be a fixed point of the function, which the other tests
 * lean on when they expect untouched fields to keep their default.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "plugins/telvo_app/settings/app_settings.hpp"

using namespace kd_core::plugins::telvo_app::settings;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row of the float table. `field` is a pointer to member, so a single loop can write and read
// back whichever setting the row names; `read` is the value going in and `expected` the exact
// value coming out.
struct FloatCase {
  const char* name;
  float AppSettings::*field;
  float read;
  float expected;
};

// Finite values go to the nearest bound, so a `screen_dpi` of 0.5 becomes 1 and 100000 becomes
// 65535. NaN and both infinities have no useful nearest bound and give the field's default, 96 for
// `screen_dpi`, even though +inf could have been clamped to the top.
TEST(SanitizeSettings, FloatsAreClampedAndNonFiniteTakeTheDefault) {
  const FloatCase cases[] = {
      {"screen_dpi nan", &AppSettings::screen_dpi, kNan, 96.0f},
      {"screen_dpi inf", &AppSettings::screen_dpi, kInf, 96.0f},
      {"screen_dpi -inf", &AppSettings::screen_dpi, -kInf, 96.0f},
      {"screen_dpi low", &AppSettings::screen_dpi, 0.5f, 1.0f},
      {"screen_dpi high", &AppSettings::screen_dpi, 100000.0f, 65535.0f},
      {"screen_dpi inside", &AppSettings::screen_dpi, 144.0f, 144.0f},
      {"fit_margin high", &AppSettings::fit_margin, 1.0f, 0.99f},
      {"fit_margin low", &AppSettings::fit_margin, -0.5f, 0.0f},
      {"fill_margin high", &AppSettings::fill_margin, 5.0f, 0.99f},
      {"zoom step", &AppSettings::keybindings_zoom_step, 1.0f, 1.01f},
      {"zoom step high", &AppSettings::keybindings_zoom_step, 11.0f, 10.0f},
      {"rotation step", &AppSettings::keybindings_rotation_step, 360.0f, 359.9f},
      {"rotation step low", &AppSettings::keybindings_rotation_step, 0.0f, 0.1f},
      {"pan factor", &AppSettings::mouse_pan_factor, 0.0f, 0.01f},
      {"pan factor alt", &AppSettings::mouse_pan_factor_alternate, 1000.0f, 100.0f},
      {"zoom factor", &AppSettings::mouse_zoom_factor, -3.0f, 0.01f},
      {"zoom factor alt nan", &AppSettings::mouse_zoom_factor_alternate, kNan,
       std::bit_cast<float>(uint32_t{0x40E8A3D9})},
      {"scroll factor", &AppSettings::mouse_scroll_factor, 200.0f, 100.0f},
      {"find margin", &AppSettings::find_match_margin, 2.0f, 0.99f},
      {"find margin nan", &AppSettings::find_match_margin, kNan, 0.05f},
      {"max_error", &AppSettings::max_error, 0.0f, 0.001f},
      {"max_error high", &AppSettings::max_error, 1.0f, 0.5f},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.*c.field = c.read;
    AppSettings fixed = sanitize_settings(s);
    // Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 are equal as floats
    // but differ here, so the `fit_margin` row of -0.5 must yield a positive zero.
    EXPECT_EQ(std::bit_cast<uint32_t>(fixed.*c.field), std::bit_cast<uint32_t>(c.expected)) << c.name;
    // No other field moves.
    AppSettings expected;
    expected.*c.field = c.expected;
    EXPECT_TRUE(fixed == expected) << c.name;
  }
}

// Each row pairs a setter with a check on the sanitized copy. Zero is not treated alike
// everywhere: `keybindings_pan_step` is raised from 0 to 1, while `max_recent_files` and
// `max_transparent_items` keep 0 as a valid value. The last row shows that a million edges per
// solid batch is still within range.
TEST(SanitizeSettings, UnsignedBounds) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> set;
    std::function<bool(const AppSettings&)> check;
  };
  const Case cases[] = {
      {"pan step 0", [](AppSettings& s) { s.keybindings_pan_step = 0; },
       [](const AppSettings& s) { return s.keybindings_pan_step == 1; }},
      {"pan step high", [](AppSettings& s) { s.keybindings_pan_step = 100001; },
       [](const AppSettings& s) { return s.keybindings_pan_step == 100000; }},
      {"recent 1000", [](AppSettings& s) { s.max_recent_files = 1000; },
       [](const AppSettings& s) { return s.max_recent_files == 256; }},
      {"recent 0", [](AppSettings& s) { s.max_recent_files = 0; },
       [](const AppSettings& s) { return s.max_recent_files == 0; }},
      {"glyph 8", [](AppSettings& s) { s.desired_glyph_size = 8; },
       [](const AppSettings& s) { return s.desired_glyph_size == 16; }},
      {"glyph 1000", [](AppSettings& s) { s.desired_glyph_size = 1000; },
       [](const AppSettings& s) { return s.desired_glyph_size == 192; }},
      {"context 5000", [](AppSettings& s) { s.find_context_length = 5000; },
       [](const AppSettings& s) { return s.find_context_length == 1024; }},
      {"transparent items 0", [](AppSettings& s) { s.max_transparent_items = 0; },
       [](const AppSettings& s) { return s.max_transparent_items == 0; }},
      {"solid batch 1000000", [](AppSettings& s) { s.max_edges_per_solid_batch = 1000000; },
       [](const AppSettings& s) { return s.max_edges_per_solid_batch == 1000000; }},
  };
  for (const auto& c : cases) {
    AppSettings s;
    c.set(s);
    EXPECT_TRUE(c.check(sanitize_settings(s))) << c.name;
  }
}

// Escape is refused with no modifier, with one and with all four held, so the rule looks at the
// button alone. The default restored is that of the binding concerned, which is why each field is
// compared with its own entry in `kDefaultAppSettings`.
TEST(SanitizeSettings, EscapeBindingsTakeTheirFieldDefault) {
  AppSettings s;
  s.kb_show_find = Keybinding{true, false, false, false, KeybindingButton::key(ButtonKind::Escape)};
  s.kb_toggle_toolbar = Keybinding{false, false, false, false, KeybindingButton::key(ButtonKind::Escape)};
  s.kb_toggle_render_stats = Keybinding{true, true, true, true, KeybindingButton::key(ButtonKind::Escape)};
  const Keybinding shift_a{false, false, true, false, KeybindingButton::key(ButtonKind::KeyA)};
  s.kb_pan_left_smooth = shift_a;
  // Two bindings with one chord both stay.
  s.kb_fit_page = shift_a;
  AppSettings fixed = sanitize_settings(s);
  EXPECT_EQ(fixed.kb_show_find, kDefaultAppSettings.kb_show_find);
  EXPECT_EQ(fixed.kb_toggle_toolbar, kDefaultAppSettings.kb_toggle_toolbar);
  EXPECT_EQ(fixed.kb_toggle_render_stats, kDefaultAppSettings.kb_toggle_render_stats);
  EXPECT_EQ(fixed.kb_pan_left_smooth, shift_a);
  EXPECT_EQ(fixed.kb_fit_page, shift_a);
}

TEST(SanitizeSettings, DefaultsPassUnchangedAndHaveNoDuplicateChord) {
  EXPECT_TRUE(sanitize_settings(kDefaultAppSettings) == kDefaultAppSettings);
  std::vector<Keybinding> seen;
  // Walking the record through `visit_fields` means a keybinding added there is compared with the
  // earlier ones without a change to this loop. The `if constexpr` is needed because the visitor
  // is instantiated for every field type, and `other == field` need not compile for the rest.
  visit_fields(kDefaultAppSettings, [&](std::string_view name, const auto& field) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Keybinding>) {
      for (const auto& other : seen) EXPECT_FALSE(other == field) << name;
      seen.push_back(field);
    }
  });
  // Guards against the loop passing because it visited nothing. The number must follow when a
  // keybinding field is added or removed.
  EXPECT_EQ(seen.size(), 46u);
}

}  // namespace
