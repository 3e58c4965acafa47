/*
 * Holds the settings record together with a macro that lists its members, so that code can run
 * over all fields without naming them. Equality, the Escape correction and visit_fields expand
 * that list, while the member initialisers supply both a fresh record and the fallbacks
 * sanitize_settings uses. A member added to the struct but not to the list still compiles, yet it
 * is ignored by comparison and never visited. Struct, list and field count therefore have to
 * change together.
 */
#pragma once
// Every user setting of the viewer, with its default, and the correction a
// record read from the settings file goes through.
#include <bit>
#include <cstdint>

#include "plugins/telvo_app/settings/keybinding.hpp"
#include "plugins/telvo_app/settings/settings_values.hpp"

namespace kd_core::plugins::telvo_app::settings {

namespace detail {
// Must stay constexpr, since the initialisers below are evaluated at compile time for
// kDefaultAppSettings. The two flags passed as false are not used by any default.
constexpr Keybinding kb(ButtonKind kind, bool control = false, bool alt = false) {
  return Keybinding{control, alt, false, false, KeybindingButton::key(kind)};
}
}  // namespace detail

/// The settings resource. Member order is the order of the keys in the file;
/// the member initialisers are the default record.
struct AppSettings {
  UiScaling ui_scaling = UiScaling::X100;
  // Kept between 1 and 65535 by sanitize_settings, so it is never zero after correction.
  float screen_dpi = 96.0f;
  MouseMode default_mouse_mode = MouseMode::Select;
  bool enable_dark_mode_by_default = false;
  // The fourth value is alpha: 128 of 255 is about half opaque, so text under the selection stays
  // visible.
  Srgba text_selection_color{40, 160, 240, 128};
  Srgb background_color{25, 25, 25};
  // Capped at 256 on correction. The recent-files systems read it from the saved settings when
  // those exist, so an unsaved edit does not shorten the list.
  uint64_t max_recent_files = 40;
  bool fit_maintain_rotation = true;
  // Corrected into 0 to 0.99, so it never reaches 1; fill_margin has the same range.
  float fit_margin = 0.0f;
  bool fill_maintain_rotation = true;
  float fill_margin = 0.0f;

  // No two defaults in this block share both key and modifiers; a new default should keep to that.
  // A binding to Escape does not survive sanitize_settings, which puts the value given here in its
  // place.
  Keybinding kb_pick_document = detail::kb(ButtonKind::KeyO, true);
  Keybinding kb_reload_document = detail::kb(ButtonKind::F5);
  Keybinding kb_toggle_toolbar = detail::kb(ButtonKind::KeyH);
  Keybinding kb_toggle_settings = detail::kb(ButtonKind::Comma, true);
  Keybinding kb_toggle_outline = detail::kb(ButtonKind::KeyT, true);
  Keybinding kb_toggle_layers = detail::kb(ButtonKind::KeyL, true);
  Keybinding kb_show_find = detail::kb(ButtonKind::KeyF, true);
  Keybinding kb_show_screenshot = detail::kb(ButtonKind::KeyP, true);
  Keybinding kb_toggle_dark_mode = detail::kb(ButtonKind::KeyI);
  Keybinding kb_cycle_mouse_mode = detail::kb(ButtonKind::MouseMiddle);
  Keybinding kb_prev_page = detail::kb(ButtonKind::PageUp);
  Keybinding kb_next_page = detail::kb(ButtonKind::PageDown);
  Keybinding kb_jump_to_page = detail::kb(ButtonKind::KeyG, true);
  // The arrow keys serve several actions told apart by modifier alone: Left with Alt is this one,
  // with Control it is kb_pan_left_step, and on its own kb_pan_left_smooth.
  Keybinding kb_jump_backward = detail::kb(ButtonKind::ArrowLeft, false, true);
  // A field of its own, so the mouse button and the key combination can be changed independently.
  Keybinding kb_jump_backward_secondary = detail::kb(ButtonKind::MouseBack);
  Keybinding kb_jump_forward = detail::kb(ButtonKind::ArrowRight, false, true);
  Keybinding kb_jump_forward_secondary = detail::kb(ButtonKind::MouseForward);
  Keybinding kb_fit_page = detail::kb(ButtonKind::Digit1, true);
  Keybinding kb_fill_page = detail::kb(ButtonKind::Digit2, true);
  Keybinding kb_center_horizontally = detail::kb(ButtonKind::Digit3, true);
  Keybinding kb_center_vertically = detail::kb(ButtonKind::Digit4, true);
  Keybinding kb_pan_up_step = detail::kb(ButtonKind::ArrowUp, true);
  Keybinding kb_pan_down_step = detail::kb(ButtonKind::ArrowDown, true);
  Keybinding kb_pan_left_step = detail::kb(ButtonKind::ArrowLeft, true);
  Keybinding kb_pan_right_step = detail::kb(ButtonKind::ArrowRight, true);
  Keybinding kb_pan_up_smooth = detail::kb(ButtonKind::ArrowUp);
  Keybinding kb_pan_down_smooth = detail::kb(ButtonKind::ArrowDown);
  Keybinding kb_pan_left_smooth = detail::kb(ButtonKind::ArrowLeft);
  Keybinding kb_pan_right_smooth = detail::kb(ButtonKind::ArrowRight);
  // The same key without Control is kb_zoom_out_smooth; the zoom and rotation pairs below follow
  // this pattern too.
  Keybinding kb_zoom_out_step = detail::kb(ButtonKind::Minus, true);
  Keybinding kb_zoom_in_step = detail::kb(ButtonKind::Equal, true);
  Keybinding kb_zoom_out_smooth = detail::kb(ButtonKind::Minus);
  Keybinding kb_zoom_in_smooth = detail::kb(ButtonKind::Equal);
  Keybinding kb_set_zoom_100 = detail::kb(ButtonKind::Digit0, true);
  Keybinding kb_rotate_left_step = detail::kb(ButtonKind::BracketLeft, true);
  Keybinding kb_rotate_right_step = detail::kb(ButtonKind::BracketRight, true);
  Keybinding kb_rotate_left_smooth = detail::kb(ButtonKind::BracketLeft);
  Keybinding kb_rotate_right_smooth = detail::kb(ButtonKind::BracketRight);
  Keybinding kb_set_rotation_0 = detail::kb(ButtonKind::F1);
  Keybinding kb_set_rotation_90 = detail::kb(ButtonKind::F2);
  Keybinding kb_set_rotation_180 = detail::kb(ButtonKind::F3);
  Keybinding kb_set_rotation_270 = detail::kb(ButtonKind::F4);
  Keybinding kb_select_all_text = detail::kb(ButtonKind::KeyA, true);
  Keybinding kb_copy_selected_text = detail::kb(ButtonKind::KeyC, true);
  Keybinding kb_toggle_fullscreen = detail::kb(ButtonKind::F11);
  Keybinding kb_toggle_render_stats = detail::kb(ButtonKind::F8);

  // Between 1 and 100000 after correction; 0 is raised to 1, so a step always has a size.
  uint64_t keybindings_pan_step = 300;
  // Held between 1.01 and 10. A stored 1 or 0.5 becomes 1.01, so the value stays above 1.
  float keybindings_zoom_step = 1.5f;
  // Held between 0.1 and 359.9, which excludes both zero and a full turn of 360.
  float keybindings_rotation_step = 30.0f;
  // This factor and the other mouse factors below share the range 0.01 to 100, so none can be zero
  // or negative after correction.
  float mouse_pan_factor = 1.0f;
  float mouse_pan_factor_alternate = 3.0f;
  float mouse_zoom_factor = 1.0f;
  // Two units in the last place above the float nearest to 7.27, as shipped.
  float mouse_zoom_factor_alternate = std::bit_cast<float>(uint32_t{0x40E8A3D9});
  float mouse_scroll_factor = 1.0f;
  // Zero is allowed; values above 1024 are cut to 1024.
  uint64_t find_context_length = 12;
  Srgba find_highlight_normal_color{230, 0, 255, 128};
  Srgba find_highlight_active_color{40, 255, 0, 128};
  FindMatchCentering find_match_horizontal_centering = FindMatchCentering::WhenHidden;
  FindMatchCentering find_match_vertical_centering = FindMatchCentering::WhenHidden;
  bool find_match_maintain_rotation = true;
  bool find_match_maintain_zoom = true;
  // Same range as the fit and fill margins, 0 to 0.99, but with a default that is not zero.
  float find_match_margin = 0.05f;
  TransparencyMode transparency_mode = TransparencyMode::Full;
  // Not bounded by sanitize_settings: whatever the file holds is used as it is, as with the two
  // edge limits at the end.
  uint64_t max_transparent_items = 4096;
  // Corrected into 16 to 192, so a stored 8 becomes 16 and 500 becomes 192.
  uint32_t desired_glyph_size = 32;
  // Held between 0.001 and 0.5; the lower bound keeps it off zero.
  float max_error = 0.05f;
  uint64_t max_edges_per_solid_batch = 0;
  uint64_t max_edges_per_line_batch = 0;

  /// Field-by-field equality; floats compare by bits so NaN equals itself.
  bool operator==(const AppSettings& other) const;
};

/// The default record.
inline constexpr AppSettings kDefaultAppSettings{};

// Every field in declaration order.
#define KD_APP_SETTINGS_FIELDS(X) \
  X(ui_scaling) \
  X(screen_dpi) \
  X(default_mouse_mode) \
  X(enable_dark_mode_by_default) \
  X(text_selection_color) \
  X(background_color) \
  X(max_recent_files) \
  X(fit_maintain_rotation) \
  X(fit_margin) \
  X(fill_maintain_rotation) \
  X(fill_margin) \
  X(kb_pick_document) \
  X(kb_reload_document) \
  X(kb_toggle_toolbar) \
  X(kb_toggle_settings) \
  X(kb_toggle_outline) \
  X(kb_toggle_layers) \
  X(kb_show_find) \
  X(kb_show_screenshot) \
  X(kb_toggle_dark_mode) \
  X(kb_cycle_mouse_mode) \
  X(kb_prev_page) \
  X(kb_next_page) \
  X(kb_jump_to_page) \
  X(kb_jump_backward) \
  X(kb_jump_backward_secondary) \
  X(kb_jump_forward) \
  X(kb_jump_forward_secondary) \
  X(kb_fit_page) \
  X(kb_fill_page) \
  X(kb_center_horizontally) \
  X(kb_center_vertically) \
  X(kb_pan_up_step) \
  X(kb_pan_down_step) \
  X(kb_pan_left_step) \
  X(kb_pan_right_step) \
  X(kb_pan_up_smooth) \
  X(kb_pan_down_smooth) \
  X(kb_pan_left_smooth) \
  X(kb_pan_right_smooth) \
  X(kb_zoom_out_step) \
  X(kb_zoom_in_step) \
  X(kb_zoom_out_smooth) \
  X(kb_zoom_in_smooth) \
  X(kb_set_zoom_100) \
  X(kb_rotate_left_step) \
  X(kb_rotate_right_step) \
  X(kb_rotate_left_smooth) \
  X(kb_rotate_right_smooth) \
  X(kb_set_rotation_0) \
  X(kb_set_rotation_90) \
  X(kb_set_rotation_180) \
  X(kb_set_rotation_270) \
  X(kb_select_all_text) \
  X(kb_copy_selected_text) \
  X(kb_toggle_fullscreen) \
  X(kb_toggle_render_stats) \
  X(keybindings_pan_step) \
  X(keybindings_zoom_step) \
  X(keybindings_rotation_step) \
  X(mouse_pan_factor) \
  X(mouse_pan_factor_alternate) \
  X(mouse_zoom_factor) \
  X(mouse_zoom_factor_alternate) \
  X(mouse_scroll_factor) \
  X(find_context_length) \
  X(find_highlight_normal_color) \
  X(find_highlight_active_color) \
  X(find_match_horizontal_centering) \
  X(find_match_vertical_centering) \
  X(find_match_maintain_rotation) \
  X(find_match_maintain_zoom) \
  X(find_match_margin) \
  X(transparency_mode) \
  X(max_transparent_items) \
  X(desired_glyph_size) \
  X(max_error) \
  X(max_edges_per_solid_batch) \
  X(max_edges_per_line_batch)

/// Calls `visit(name, field)` for every field, in declaration order.
template <class Settings, class Visitor>
void visit_fields(Settings& s, Visitor&& visit) {
// The name is the member's identifier turned into text, so renaming a member also changes the name
// visitors receive. Settings may deduce to a const type, which gives the visitor read-only fields.
// What the visitor returns is ignored, so it cannot stop the walk early.
#define KD_VISIT_FIELD(name) visit(#name, s.name);
  KD_APP_SETTINGS_FIELDS(KD_VISIT_FIELD)
#undef KD_VISIT_FIELD
}

// Equals the number of entries in KD_APP_SETTINGS_FIELDS, but is written by hand and not derived
// from it.
inline constexpr size_t kAppSettingsFieldCount = 79;

/// A record read from the file, corrected into the valid ranges: `Escape`
/// bindings take their field's default, non-finite floats their default, and
/// bounded numbers are clamped. Nothing is logged.
AppSettings sanitize_settings(AppSettings settings);

}  // namespace kd_core::plugins::telvo_app::settings
