#pragma once
// The small windows of document opening: waiting, the error window, and the
// look they share (fixed width, centred, no collapse, resize or close button).
#include <string_view>

#include "kd/app/system.hpp"
#include "kd/ui/ui_context.hpp"

namespace kd_core::plugins::telvo_app {

/// The primary window's UI context, made current, while its frame is open;
/// null otherwise (the windows then wait).
kd::ui::UiContext* primary_ui_context(kd::app::SystemContext& ctx);

/// Begins one of the windows: `width` wide, its height fitted to its contents,
/// centred on the screen. Pair with `ImGui::End()`.
void begin_load_window(const char* title, float width);

/// Shows the error window for this frame; true when "Close" was clicked.
/// `window_id` keeps two error windows apart (the title stays "Error").
bool show_error_window(std::string_view message, std::string_view detail, const char* window_id = "Error");

/// Shows the "Loading..." window for this frame; true when "Cancel" was clicked.
bool show_waiting_window();

/// A spinning arc `size` pixels across, centred on the current line.
void spinner(float size);

}  // namespace kd_core::plugins::telvo_app
