/*
 * Spawns the primary window hidden and schedules the systems that carry it from start to close. At
 * start-up the stored placement is fitted to the monitors and kept as `LatestWindowState`, which
 * the reveal, fullscreen and saving systems read later. Per frame, the reveal runs in `First`, the
 * fullscreen toggle in `HandleActions`, and saving and the wait policy in `PostUpdate`.
 */
#include "plugins/telvo_app/window/app_window_plugin.hpp"

#include "kd/app/schedule.hpp"
#include "kd/window/window_plugin.hpp"
#include "plugins/telvo_app/telvo_schedules.hpp"
#include "plugins/telvo_app/window/fullscreen.hpp"
#include "plugins/telvo_app/window/placement_systems.hpp"
#include "plugins/telvo_app/window/update_mode.hpp"
#include "utils/actions.hpp"

namespace kd_core::plugins::telvo_app::window {

kd::window::Window primary_window_description() {
  kd::window::Window w;
  w.title = "Kelvadon";
  // Stays hidden until the reveal system shows it, by which time `restore_window_state` has
  // replaced the size given below.
  w.visible = false;
  // A starting value: `set_window_update_mode` rewrites it on each run.
  w.present_mode = kd::window::PresentMode::AutoNoVsync;
  w.desired_maximum_frame_latency = 1;
  w.width = 1280;
  w.height = 720;
  w.resize_constraints = kd::window::WindowResizeConstraints{};  // 180 x 120, no upper limit
  return w;
}

void AppWindowPlugin::build(kd::app::App& app) {
  // The windowing layer (SDL, its event loop and the wake-up proxy) is already
  // in the default group; this plugin only describes the window it opens.
  KD_ASSERT(app.world().contains_resource<kd::window::EventLoopSettings>(),
            "the window plugin must be added before the application window");
  app.world().spawn(primary_window_description(), kd::window::PrimaryWindow{});

  app.insert_resource(UpdateModeManager{});
  app.insert_resource(PrimaryWindowReady{false});
  app.init_resource<utils::Action<utils::ToggleFullscreen>>();

  app.add_systems(kd::app::Startup, KD_SYSTEM(restore_window_state).on_main_thread());
  app.add_systems(kd::app::First, KD_SYSTEM(show_primary_window_after_first_frame_rendered).on_main_thread());
  app.add_systems(HandleActions, KD_SYSTEM(handle_fullscreen));
  app.add_systems(kd::app::PostUpdate, KD_SYSTEM(store_primary_window_state), KD_SYSTEM(set_window_update_mode));
}

}  // namespace kd_core::plugins::telvo_app::window
