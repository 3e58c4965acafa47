#pragma once
#include "kd/app/system.hpp"

namespace kd_core::plugins::telvo_app::window {

/// Post-update: turns the frame's `UpdateModeManager` flags into the loop's
/// wait and the primary window's present mode, then clears them.
void set_window_update_mode(kd::app::SystemContext& ctx);

}  // namespace kd_core::plugins::telvo_app::window
