/*
 * Fits a stored rectangle to the present monitors without touching any window. `place_window`
 * raises the size to the minimum, picks a monitor by the rectangle's corner and moves or shrinks
 * the rectangle into it. Sums and differences are formed in 64 bits and then limited to the 32-bit
 * range, so extreme stored values cannot wrap.
 */
#include "plugins/telvo_app/window/window_placement.hpp"

#include <algorithm>
#include <limits>

namespace kd_core::plugins::telvo_app::window {
namespace {

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();

int64_t clamp_i32(int64_t v) { return std::clamp(v, kI32Min, kI32Max); }

}  // namespace

int32_t saturating_end(int32_t start, uint32_t size) {
  return static_cast<int32_t>(std::min<int64_t>(int64_t{start} + int64_t{size}, kI32Max));
}

std::optional<MonitorRect> nearest_monitor(std::span<const MonitorRect> monitors, int32_t x, int32_t y) {
  std::optional<MonitorRect> best;
  // Starting at the cap and comparing with `<=` lets even a monitor at the capped distance be
  // chosen, so a non-empty list gives a result.
  int64_t best_distance = kI32Max;
  for (const MonitorRect& m : monitors) {
    // The last pixel inside; an empty monitor has none and is measured from its corner.
    int64_t last_x = std::max<int64_t>(m.x, int64_t{saturating_end(m.x, m.width)} - 1);
    int64_t last_y = std::max<int64_t>(m.y, int64_t{saturating_end(m.y, m.height)} - 1);
    // One of the two differences is positive when x lies outside: for a monitor from 0 to 1919 and
    // x = 2000, they are -2000 and 81, so dx is 81.
    int64_t dx = std::max(clamp_i32(int64_t{m.x} - x), clamp_i32(int64_t{x} - last_x));
    int64_t dy = std::max(clamp_i32(int64_t{m.y} - y), clamp_i32(int64_t{y} - last_y));
    dx = std::max<int64_t>(dx, 0);
    dy = std::max<int64_t>(dy, 0);
    int64_t distance = std::min(std::min(dx * dx, kI32Max) + std::min(dy * dy, kI32Max), kI32Max);
    if (distance <= best_distance) {
      best = m;
      best_distance = distance;
      if (distance == 0) break;
    }
  }
  return best;
}

WindowState fit_into_monitor(const WindowState& s, const MonitorRect& m) {
  if (s.x >= m.x && s.y >= m.y && saturating_end(s.x, s.width) <= saturating_end(m.x, m.width) &&
      saturating_end(s.y, s.height) <= saturating_end(m.y, m.height)) {
    return s;
  }
  WindowState out = s;
  out.width = std::min(s.width, m.width);
  out.height = std::min(s.height, m.height);
  // Not below `m.x`, as the width was reduced first. A 1280 wide window at x = 1000 on a 1920 wide
  // monitor at 0 moves to 640.
  int64_t max_x = int64_t{m.x} + (int64_t{m.width} - out.width);
  int64_t max_y = int64_t{m.y} + (int64_t{m.height} - out.height);
  out.x = static_cast<int32_t>(clamp_i32(std::max<int64_t>(std::min<int64_t>(s.x, max_x), m.x)));
  out.y = static_cast<int32_t>(clamp_i32(std::max<int64_t>(std::min<int64_t>(s.y, max_y), m.y)));
  return out;
}

WindowState place_window(WindowState state, std::span<const MonitorRect> monitors) {
  // The minimum comes before the fit, so a monitor smaller than the minimum still has the last
  // word.
  state.width = std::max(state.width, kMinWindowWidth);
  state.height = std::max(state.height, kMinWindowHeight);
  auto monitor = nearest_monitor(monitors, state.x, state.y);
  if (!monitor) return state;
  return fit_into_monitor(state, *monitor);
}

}  // namespace kd_core::plugins::telvo_app::window
