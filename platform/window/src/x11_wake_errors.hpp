#pragma once

namespace kd::window::detail {

/// Keeps a wake-up sent to a window that was destroyed meanwhile from ending the
/// process; every other X error goes on to the handler before. Installs once.
void ignore_late_x11_wake_ups();

}  // namespace kd::window::detail
