/*
 * Turns the requests gathered in `UpdateModeManager` during a frame into one wait for the event
 * loop. A continuous request outranks both timed ones; with no request at all the loop waits
 * without a time limit. The requests are cleared at the end, so whoever needs steady frames must
 * ask again in each one.
 */
#include "plugins/telvo_app/window/update_mode.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "kd/window/event_loop.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/telvo_app/window/app_window_plugin.hpp"

namespace kd_core::plugins::telvo_app::window {

void set_window_update_mode(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& manager = ctx.resource_mut<UpdateModeManager>();
  if (auto primary = kd::window::primary_window(world)) {
    if (auto* w = world.get_mut<kd::window::Window>(*primary)) {
      w->present_mode = manager.continuous ? kd::window::PresentMode::AutoVsync : kd::window::PresentMode::AutoNoVsync;
    }
  }
  std::optional<std::chrono::nanoseconds> wait = manager.wake_after;
  // The shorter wait wins: a `wake_after` of 500 ms becomes 100 ms, while one of 40 ms stays.
  if (manager.short_wait) wait = std::min<std::chrono::nanoseconds>(wait.value_or(std::chrono::milliseconds(100)),
                                                                     std::chrono::milliseconds(100));
  kd::window::UpdateMode mode = manager.continuous ? kd::window::UpdateMode::continuous()
                                : kd::window::UpdateMode::reactive(wait.value_or(kd::window::UpdateMode::no_limit()));
  auto& settings = ctx.resource_mut<kd::window::EventLoopSettings>();
  // Both modes are equal, so losing focus does not change the pace.
  settings.focused_mode = mode;
  settings.unfocused_mode = mode;
  manager.continuous = false;
  manager.short_wait = false;
  manager.wake_after.reset();
}

}  // namespace kd_core::plugins::telvo_app::window
