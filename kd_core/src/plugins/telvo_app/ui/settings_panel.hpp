#pragma once
// The settings panel: every setting edited live in `AppSettings`, each row
// with its Discard (back to the saved copy) and Reset (back to the default),
// and Save, which hands the record to the settings store. The saved copy
// changes only when the store reports the file written.
#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "plugins/telvo_app/keybindings/keybinding_matching.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_app/settings/app_settings_plugin.hpp"
#include "plugins/telvo_app/ui/keybinding_editor.hpp"
#include "plugins/telvo_app/ui/utils/widgets.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// Field equality as the panel sees it: floats by IEEE equality (0 equals -0,
/// a NaN equals nothing), everything else by value.
bool settings_field_equal(float a, float b);
template <class T>
bool settings_field_equal(const T& a, const T& b) {
  return a == b;
}
/// Every field equal under `settings_field_equal`.
bool settings_equal(const settings::AppSettings& a, const settings::AppSettings& b);

/// What the panel works on in one frame.
struct SettingsPanelInputs {
  settings::AppSettings& edited;
  settings::AppSettings& saved;
  bool& show;
  KeybindingDuplicates& duplicates;
  /// The failure of the last save, shown until a save succeeds.
  std::optional<std::string>& save_error;
  /// The serial of the last store report the panel has seen.
  uint64_t& seen_save_serial;
  utils::Action<utils::SaveAppSettings>* save_request;
  const settings::SettingsSaveReport* save_report;
  keybindings::Keys* keys;
  keybindings::MouseButtons* mouse;
  /// Set when the panel needs another frame at once (its width changed).
  bool redraw = false;
};

/// Takes the store's report of a save requested earlier: on success the
/// written record becomes the saved copy, on failure the reason is kept for
/// the panel and the saved copy stays.
void take_save_report(SettingsPanelInputs& in);

/// The panel's contents inside the current window. True while a keybinding
/// cell captures (the UI then owns all of this frame's input).
bool settings_panel_contents(SettingsPanelInputs& in);

/// The row grids (settings_rows.cpp); true when a control changed a value.
bool general_settings_grid(settings::AppSettings& edited, const settings::AppSettings& saved);
bool navigation_settings_grid(settings::AppSettings& edited, const settings::AppSettings& saved);
bool find_settings_grid(settings::AppSettings& edited, const settings::AppSettings& saved);
bool graphics_settings_grid(settings::AppSettings& edited, const settings::AppSettings& saved);
/// The 46 keybinding rows; `capturing` is set while a cell captures.
void keybinding_settings_grid(SettingsPanelInputs& in, bool& capturing);

/// A selectable icon (the icon font's `icon`), drawn selected while `value`
/// equals `option`; a click sets `value`. True when it changed `value`.
bool selectable_icon_button(settings::MouseMode& value, settings::MouseMode option, char32_t icon,
                            const char* hover_text);

/// The settings panel's width in points: 200, or what its contents took last frame.
float settings_panel_width();

/// One icon button, greyed and without hover text when not enabled. True on a click.
bool small_icon_button(bool enabled, char32_t icon, const char* hover_text);

/// The Discard and Reset buttons at the end of the row named `row`.
template <class T>
void settings_row_buttons(T& edited, const T& saved, const T& fallback, std::string_view row) {
  if (small_icon_button(!settings_field_equal(edited, saved), 0xE024, "Discard")) edited = saved;
  note_item(std::string(row) + "/Discard");
  ImGui::SameLine();
  if (small_icon_button(!settings_field_equal(edited, fallback), 0xE760, "Reset")) edited = fallback;
  note_item(std::string(row) + "/Reset");
}

}  // namespace kd_core::plugins::telvo_app::ui
