#include "plugins/telvo_app/window/update_mode.hpp"

#include <chrono>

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
  kd::window::UpdateMode mode = manager.continuous ? kd::window::UpdateMode::continuous()
                                : manager.short_wait
                                    ? kd::window::UpdateMode::reactive(std::chrono::milliseconds(100))
                                    : kd::window::UpdateMode::reactive(kd::window::UpdateMode::no_limit());
  auto& settings = ctx.resource_mut<kd::window::EventLoopSettings>();
  settings.focused_mode = mode;
  settings.unfocused_mode = mode;
  manager.continuous = false;
  manager.short_wait = false;
}

}  // namespace kd_core::plugins::telvo_app::window
