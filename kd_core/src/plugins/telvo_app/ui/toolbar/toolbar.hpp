#pragma once
// The row of controls along the window's top: the file menu, the panel,
// annotation, Find, screenshot and dark-mode buttons, the mouse modes, the
// page with an editable number, the history, fit, fill and centring, and an
// editable zoom and rotation. Without a document only the file menu shows.
//
// The three number fields take a typed value on Enter or when they lose the
// focus, never while typing, and only a finite value, clamped to the field's
// range:
//
//   page field of a 12-page document: "-5" -> page index 0, "370" -> 11
//   zoom field: "0" -> SetCameraZoom 0.001 (0.1 %)
//   rotation field: "370" -> SetCameraRotation 10 degrees, "-90" -> 270 degrees
#include <cstdint>
#include <optional>

#include "kd/app/system.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"

namespace kd_core::plugins::telvo_app::ui::toolbar {

/// The toolbar's fixed window id.
inline constexpr const char* kToolbarWindow = "##toolbar";

/// Draws the toolbar and stores its height in `state.toolbar_height`.
void toolbar(kd::app::SystemContext& ctx, UiState& state);

/// The page index a committed page-field value (1-based) asks for; none
/// without pages or for a value that is not finite.
std::optional<uint64_t> page_for_field(double value, uint64_t page_count);
/// The zoom level a committed zoom-field value (percent) asks for, at least
/// 0.001; none when it is not a finite 32-bit float.
std::optional<float> zoom_for_field(double percent);
/// The camera angle in radians a committed rotation-field value (degrees)
/// asks for, in [0, 2 pi); none when it is not a finite 32-bit float.
std::optional<float> rotation_for_field(double degrees);

}  // namespace kd_core::plugins::telvo_app::ui::toolbar
