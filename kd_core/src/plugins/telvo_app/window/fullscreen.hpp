#pragma once
#include "kd/app/system.hpp"

namespace kd_core::plugins::telvo_app::window {

/// `HandleActions`: takes `Action<ToggleFullscreen>` and switches the primary
/// window between windowed and borderless fullscreen; Escape alone leaves it.
void handle_fullscreen(kd::app::SystemContext& ctx);


}  // namespace kd_core::plugins::telvo_app::window
