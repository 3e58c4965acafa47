/*
 * Compares settings records and forces a record into the ranges the program accepts. Both the
 * comparison and the Escape correction run over KD_APP_SETTINGS_FIELDS, so a new member takes part
 * once it is in that list; numeric bounds are written out by hand, one per field.
 */
#include "plugins/telvo_app/settings/app_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace kd_core::plugins::telvo_app::settings {
namespace {

void clamp_float(float& value, float fallback, float low, float high) {
  // Must precede the clamp, which lets NaN through because its comparisons are all false. Infinity
  // takes the fallback as well, not the nearest bound: an infinite screen_dpi becomes 96, while
  // 70000 becomes 65535.
  if (!std::isfinite(value)) value = fallback;
  value = std::clamp(value, low, high);
}

template <class T>
bool field_equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float>) {
    // By bits, 0.0f and -0.0f count as different.
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else {
    return a == b;
  }
}

}  // namespace

bool AppSettings::operator==(const AppSettings& other) const {
#define KD_COMPARE_FIELD(name) \
  if (!field_equal(name, other.name)) return false;
  KD_APP_SETTINGS_FIELDS(KD_COMPARE_FIELD)
#undef KD_COMPARE_FIELD
  return true;
}

AppSettings sanitize_settings(AppSettings s) {
  const AppSettings& d = kDefaultAppSettings;

  // Escape closes panels and dialogs, so it cannot also be a shortcut.
  auto keep_off_escape = [](Keybinding& binding, const auto& fallback) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(fallback)>, Keybinding>) {
      // The whole binding is replaced, modifiers included. No default uses Escape, so the result
      // cannot be Escape again.
      if (binding.button.kind == ButtonKind::Escape) binding = fallback;
    }
  };
  auto visit_keybinding = [&](auto& field, const auto& fallback) {
    // The field list mixes types; fields that are not a Keybinding compile to nothing here.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Keybinding>) keep_off_escape(field, fallback);
  };
#define KD_FIX_ESCAPE(name) visit_keybinding(s.name, d.name);
  KD_APP_SETTINGS_FIELDS(KD_FIX_ESCAPE)
#undef KD_FIX_ESCAPE

  clamp_float(s.screen_dpi, d.screen_dpi, 1.0f, 65535.0f);
  clamp_float(s.fit_margin, d.fit_margin, 0.0f, 0.99f);
  clamp_float(s.fill_margin, d.fill_margin, 0.0f, 0.99f);
  clamp_float(s.keybindings_zoom_step, d.keybindings_zoom_step, 1.01f, 10.0f);
  clamp_float(s.keybindings_rotation_step, d.keybindings_rotation_step, 0.1f, 359.9f);
  clamp_float(s.mouse_pan_factor, d.mouse_pan_factor, 0.01f, 100.0f);
  clamp_float(s.mouse_pan_factor_alternate, d.mouse_pan_factor_alternate, 0.01f, 100.0f);
  clamp_float(s.mouse_zoom_factor, d.mouse_zoom_factor, 0.01f, 100.0f);
  clamp_float(s.mouse_zoom_factor_alternate, d.mouse_zoom_factor_alternate, 0.01f, 100.0f);
  clamp_float(s.mouse_scroll_factor, d.mouse_scroll_factor, 0.01f, 100.0f);
  clamp_float(s.find_match_margin, d.find_match_margin, 0.0f, 0.99f);
  clamp_float(s.max_error, d.max_error, 0.001f, 0.5f);

  // Has no lower bound: 0 is kept and leaves the recent-files list empty.
  s.max_recent_files = std::min<uint64_t>(s.max_recent_files, 256);
  s.keybindings_pan_step = std::clamp<uint64_t>(s.keybindings_pan_step, 1, 100000);
  s.find_context_length = std::min<uint64_t>(s.find_context_length, 1024);
  s.desired_glyph_size = std::clamp<uint32_t>(s.desired_glyph_size, 16, 192);
  return s;
}

}  // namespace kd_core::plugins::telvo_app::settings
