#pragma once
// Panels along the window's edges. Each takes its strip from what the panels
// before it left free (recorded in `UiState::view_insets`), so side panels
// stack from the left edge in the order they are drawn; the rest is the
// central area, where the document camera draws the page.
#include <imgui.h>

#include <optional>

#include "kd/render/camera.hpp"
#include "plugins/telvo_app/ui/ui_state.hpp"

namespace kd_core::plugins::telvo_app::ui {

/// The main viewport's rectangle less the insets.
struct FreeRect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};
FreeRect free_rect(const UiState& state);

/// The widest a side panel may be when `begun_before` panels were begun
/// before it in this frame: with two or more open, the page keeps a third of
/// the window and the open panels still to come share the rest.
float left_panel_cap(const UiState& state, int begun_before);

/// A left side panel over the free area's whole height, `default_width`
/// points wide at first, at least 96 points; the user may drag its right
/// edge when `resizable`. Always pair with `end_left_panel`.
bool begin_left_panel(const UiState& state, const char* id, float default_width, bool resizable);
/// Ends the panel and takes its width from the free area.
void end_left_panel(UiState& state);

/// A strip `height` points high along the top of the free area, over its
/// whole width. Always pair with `end_top_panel`.
bool begin_top_panel(const UiState& state, const char* id, float height, ImGuiWindowFlags flags);
/// Ends the strip and takes its height from the free area.
void end_top_panel(UiState& state);

/// A strip along the bottom of the free area, its height fitted to its
/// contents (at least 20 points). Always pair with `end_bottom_panel`.
bool begin_bottom_panel(const UiState& state, const char* id);
void end_bottom_panel(UiState& state);

/// The camera's viewport in physical pixels for the free rectangle `free`
/// (points), `pixels_per_point`, the render target's size `target` and the
/// screen's size in points `screen`; none while the target has no size.
std::optional<kd::render::Viewport> viewport_for(FreeRect free, float pixels_per_point, kd::render::UVec2 target,
                                                 ImVec2 screen);

}  // namespace kd_core::plugins::telvo_app::ui
