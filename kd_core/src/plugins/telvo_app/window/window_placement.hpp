#pragma once
// Arithmetic of restoring a saved placement: the minimum size, the monitor
// nearest the window's corner and the fit into that monitor. Pure, so the
// plugin's systems only gather monitors and apply the result.
#include <cstdint>
#include <optional>
#include <span>

#include "plugins/telvo_app/window/window_state.hpp"

namespace kd_core::plugins::telvo_app::window {

/// The smallest window the program allows, in logical pixels.
inline constexpr uint32_t kMinWindowWidth = 180;
inline constexpr uint32_t kMinWindowHeight = 120;

/// One monitor's bounds as the windowing layer reports them.
struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

/// Signed 32-bit position plus unsigned size, stopping at INT32_MAX.
int32_t saturating_end(int32_t start, uint32_t size);

/// The monitor nearest to (x, y): distance 0 when the point lies inside (a
/// monitor's right and bottom edges belong to its neighbour); the first such
/// monitor wins, otherwise the nearest, and of equally near ones the later.
/// None when the list is empty.
std::optional<MonitorRect> nearest_monitor(std::span<const MonitorRect> monitors, int32_t x, int32_t y);

/// Shrinks the rectangle to the monitor where it is larger and moves it inside
/// by the least distance; a rectangle that fits is left as it is.
WindowState fit_into_monitor(const WindowState& state, const MonitorRect& monitor);

/// Raises the size to the minimum, then fits it into the nearest monitor. With
/// no monitor reported the placement is kept as it is.
WindowState place_window(WindowState state, std::span<const MonitorRect> monitors);

}  // namespace kd_core::plugins::telvo_app::window
