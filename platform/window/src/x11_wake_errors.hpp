#pragma once

namespace kd::window::detail {

/// Keeps a wake-up sent to a window that was destroyed meanwhile from ending the
/// process; every other X error goes on to the handler before. Installs once.
void ignore_late_x11_wake_ups();

/// The same below SDL's own handler, which SDL restores when it quits; called
/// before SDL starts. Harmless when SDL then uses no X display.
void ignore_late_x11_wake_ups_before_sdl();

}  // namespace kd::window::detail
