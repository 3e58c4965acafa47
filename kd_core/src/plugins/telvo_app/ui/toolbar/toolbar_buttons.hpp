#pragma once
// The toolbar's widgets: icon buttons whose hover text names the action and
// shows its chords as keycaps, the two mouse-mode buttons with their help
// tables, and the preset menus of the rotation and zoom fields. The chords
// come from the settings every frame, so a rebound key shows at once.
#include <imgui.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "plugins/telvo_app/mouse/mouse_plugin.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {

/// The hover text as plain words: the label, then each chord's display text,
/// separated by spaces ("Go Back Alt+ArrowLeft MouseBack").
std::string hover_words(std::string_view label, std::initializer_list<const settings::Keybinding*> bindings);

/// One chord as a small outlined caption; does not react to clicks.
void keycap(const settings::Keybinding& binding);
/// A label followed by the keycaps of `bindings`.
void hover_row(std::string_view label, std::initializer_list<const settings::Keybinding*> bindings);

/// Where the toolbar reports the hover text it shows this frame.
struct HoverReport {
  std::string* shown = nullptr;
};

/// A button showing one icon glyph; its hover text is the label and the
/// chords. True on a click.
bool icon_button(char32_t glyph, std::string_view label, std::initializer_list<const settings::Keybinding*> bindings,
                 HoverReport report);

/// The button of one mouse mode: selected while it is the chosen mode, a
/// click chooses it, and an orange outline while a held Space gives it.
void mode_button(mouse::ActiveMouseMode& active, settings::MouseMode mode, char32_t glyph, std::string_view label,
                 const settings::Keybinding& binding, HoverReport report);

/// The rotation presets menu: a chosen row gives its angle in radians.
std::optional<float> rotation_presets(const settings::AppSettings& settings);
/// The zoom presets menu: a chosen row gives its zoom level.
std::optional<float> zoom_presets(const settings::AppSettings& settings);

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
