/*
 * Carries the primary window's placement from the file to the window and back. At start-up the
 * loaded state is fitted to the monitors, applied to the hidden window and kept in
 * `LatestWindowState`. The reveal system later applies that record again, with the maximised flag,
 * and shows the window. When the window closes, its current windowed placement is written, or the
 * kept record if it is fullscreen.
 */
#include "plugins/telvo_app/window/placement_systems.hpp"

#include <cstdint>
#include <vector>

#include "kd/assert.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"
#include "plugins/telvo_app/window/window_placement.hpp"
#include "utils/directories.hpp"

namespace kd_core::plugins::telvo_app::window {
namespace dirs = utils::directories;

// Takes the frame offset off the client area's corner: a normal rectangle at (328, 211) with an
// offset of (8, 31) gives (320, 180).
std::optional<WindowState> windowed_placement(const kd::window::Window& w) {
  const kd::window::WindowRect& r = w.normal_rect;
  // A zero side means no usable rectangle; callers then keep the record or file they already have.
  if (r.width == 0 || r.height == 0) return std::nullopt;
  // The frame's corner: a new window is placed by its frame, so a window left
  // alone starts where it was.
  return WindowState{r.x - w.frame_offset.first, r.y - w.frame_offset.second, r.width, r.height,
                     w.maximized && !w.minimized};
}

std::vector<MonitorRect> monitor_rects() {
  std::vector<MonitorRect> monitors;
  for (const kd::window::Monitor& m : kd::window::list_monitors()) {
    monitors.push_back({m.bounds.x, m.bounds.y, m.bounds.width, m.bounds.height});
  }
  return monitors;
}

void restore_window_state(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto primary = kd::window::primary_window(world);
  KD_ASSERT(primary.has_value(), "restoring the window state needs exactly one primary window");

  // Stays in force when loading fails, so a bad file costs a log entry and not the start.
  WindowState state = kDefaultWindowState;
  auto loaded = load_window_state();
  if (loaded) {
    state = *loaded;
  } else {
    dirs::log_file_error("Failed to load window state", dirs::window_state_file_path(), loaded.error());
  }

  WindowState placed = place_window(state, monitor_rects());

  auto* w = world.get_mut<kd::window::Window>(*primary);
  KD_ASSERT(w != nullptr, "the primary window has no window record");
  // The maximised flag is not applied here; it waits for the reveal, after the normal rectangle.
  w->position = kd::window::WindowPosition::at(placed.x, placed.y);
  w->width = placed.width;
  w->height = placed.height;
  // Keeps the fitted placement, not the loaded one, so later readers never get a position rejected
  // for the present monitors.
  ctx.commands().insert_resource(LatestWindowState{placed});
}

void show_primary_window_after_first_frame_rendered(kd::app::SystemContext& ctx) {
  struct Counter {
    uint8_t frames = 0;
  };
  // Kept between runs of this system. Runs one and two just count, the third shows the window, the
  // fourth reports it ready, and from then on the value 4 falls to the default case.
  Counter& counter = ctx.local<Counter>();
  switch (counter.frames) {
    case 0:
    case 1:
      ++counter.frames;
      break;
    case 2: {
      kd::app::World& world = ctx.world();
      auto primary = kd::window::primary_window(world);
      KD_ASSERT(primary.has_value(), "showing the window needs exactly one primary window");
      auto* w = world.get_mut<kd::window::Window>(*primary);
      KD_ASSERT(w != nullptr, "the primary window has no window record");
      const WindowState& r = ctx.resource<LatestWindowState>().state;
      // The normal rectangle first, so that a maximised window maximises on its monitor.
      w->position = kd::window::WindowPosition::at(r.x, r.y);
      w->width = r.width;
      w->height = r.height;
      w->maximized = r.is_maximized;
      w->visible = true;
      counter.frames = 3;
      break;
    }
    case 3:
      ctx.resource_mut<PrimaryWindowReady>().value = true;
      counter.frames = 4;
      break;
    default:
      break;
  }
}

void store_primary_window_state(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto closing = world.query<const kd::window::Window, const kd::window::PrimaryWindow, const kd::window::ClosingWindow>();
  if (closing.size() != 1) return;
  const kd::window::Window& w = std::get<1>(closing.front());
  // A fullscreen window's own size is no windowed placement, so the record taken on entering
  // fullscreen is saved instead.
  if (w.mode != kd::window::WindowMode::Windowed) {
    if (const auto* latest = ctx.get_resource<LatestWindowState>()) save_window_state(latest->state);
    return;
  }
  if (auto placement = windowed_placement(w)) save_window_state(*placement);
}

}  // namespace kd_core::plugins::telvo_app::window
