#pragma once
// The primary window: its description, the update-mode policy, placement kept
// between runs, the first-frame reveal and fullscreen.
#include <algorithm>
#include <chrono>
#include <optional>

#include "kd/app/app.hpp"
#include "kd/window/window.hpp"
#include "plugins/telvo_app/window/window_state.hpp"

namespace kd_core::plugins::telvo_app::window {

/// One-frame requests for the frame loop's next wait; cleared every post-update.
struct UpdateModeManager {
  /// Run the next frame at once.
  bool continuous = false;
  /// Run the next frame at the latest 100 ms after this one.
  bool short_wait = false;
  /// Run the next frame at the latest this long after this one's start (a
  /// text cursor's next blink); the shortest request wins.
  std::optional<std::chrono::nanoseconds> wake_after;
  void wake_within(std::chrono::nanoseconds d) { wake_after = wake_after ? std::min(*wake_after, d) : d; }
};

/// True from the frame after the primary window was first shown.
struct PrimaryWindowReady {
  bool value = false;
};

/// The primary window's last known windowed placement.
struct LatestWindowState {
  WindowState state;
};

/// The primary window as the program opens it: hidden, with its title, size
/// limits and present mode.
kd::window::Window primary_window_description();

/// Spawns the primary window and adds the window module's resources and systems.
class AppWindowPlugin final : public kd::app::Plugin {
 public:
  void build(kd::app::App& app) override;
};

}  // namespace kd_core::plugins::telvo_app::window
