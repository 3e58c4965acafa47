#pragma once
// Placing the hidden window at start-up, showing it in the third frame, and
// saving its placement when it closes.
#include <optional>
#include <vector>

#include "kd/app/system.hpp"
#include "kd/window/window.hpp"
#include "plugins/telvo_app/window/window_placement.hpp"
#include "plugins/telvo_app/window/window_state.hpp"

namespace kd_core::plugins::telvo_app::window {

/// The window's windowed placement as the windowing layer tracks it (its
/// normal rectangle; maximised unless minimised), or none while unknown.
std::optional<WindowState> windowed_placement(const kd::window::Window& window);

/// The monitors' bounds as the windowing layer lists them (main thread only).
std::vector<MonitorRect> monitor_rects();

/// Start-up: loads "Window.toml", fits it to the monitors, places the hidden
/// window and inserts `LatestWindowState`.
void restore_window_state(kd::app::SystemContext& ctx);

/// First, every frame: shows the window in the third frame and sets
/// `PrimaryWindowReady` in the fourth.
void show_primary_window_after_first_frame_rendered(kd::app::SystemContext& ctx);

/// Post-update: writes "Window.toml" in the frame in which the primary window closes.
void store_primary_window_state(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_app::window
