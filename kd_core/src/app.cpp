#include "app.hpp"

#include <algorithm>
#include <string>

#include "kd/app/global_task_pools.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/window_surfaces.hpp"
#include "kd/ui/ui_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "kd/window/window_plugin.hpp"
#include "kd_res/plugin.hpp"
#include "plugins/log.hpp"
#include "plugins/telvo_app/load_document.hpp"
#include "plugins/telvo_app/telvo_app_plugin.hpp"
#include "plugins/telvo_app/ui/ui_plugin.hpp"
#include "plugins/telvo_render/mesh_plugin.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "utils/render_plugin_wrapper.hpp"

namespace kd_core {

kd::app::TaskPoolOptions telvo_task_pool_options(std::size_t logical_processors) {
  const std::size_t n = logical_processors == 0 ? 4 : logical_processors;
  kd::app::TaskPoolOptions o;
  o.min_total_threads = 4;
  o.max_total_threads = std::max<std::size_t>(n, 4);
  o.io = {0, 0, 0.0};
  o.async_compute = {2, std::max<std::size_t>(n, 4) - 2, 1.0};
  o.compute = {2, 2, 1.0};
  return o;
}

kd::app::PluginGroupBuilder telvo_default_plugins(const CliArgs& args) {
  kd::app::PluginGroupBuilder group = kd::app::DefaultPlugins{}.build();
  group.set(kd::app::TaskPoolPlugin{telvo_task_pool_options(kd::app::logical_processors())});
  group.add_before<kd::app::LogPlugin>(plugins::log::TelvoLogPlugin{});
  group.disable<kd::app::LogPlugin>();
  kd::render::RenderSettings render;
  render.backends = utils::gpu_backends(args.backend_preference());
  // The GPU device is made on a worker while the windowing layer starts.
  group.add_after<kd::app::TaskPoolPlugin>(utils::StartRenderSetupPlugin{render});
  // The windowing layer: SDL, the event loop as runner and the wake-up proxy.
  // The primary window itself is described by the application's window plugin.
  kd::window::WindowPlugin windowing;
  windowing.primary_window = std::nullopt;
  group.add_after<kd::app::AssetPlugin>(std::move(windowing));
  // The render set-up comes after the windowing layer, whose proxy it needs.
  group.add_after<kd::window::WindowPlugin>(utils::RenderPluginWrapper{std::move(render)});
  group.add_after<utils::RenderPluginWrapper>(kd::render::WindowSurfacePlugin{});
  // Opens the document while the GPU device is made, long before the first frame.
  group.add_after<kd::window::WindowPlugin>(plugins::telvo_app::OpenFromCommandLinePlugin{});
  return group;
}

kd::app::App create_app(const CliArgs& args, std::FILE* version_out, plugins::telvo_app::ui::FontSource fonts) {
  if (args.version) {
    if (version_out != nullptr) {
      std::string line = version_line() + "\n";
      // A closed or missing standard output drops the line silently.
      (void)std::fputs(line.c_str(), version_out);
      (void)std::fflush(version_out);
    }
    kd::app::App empty;
    empty.set_runner(kd::app::run_once);
    return empty;
  }

  kd::app::App app;
  app.insert_resource(args);
  // Sleep until something wakes the loop; the window module changes it per frame.
  const auto idle = kd::window::UpdateMode::reactive(kd::window::UpdateMode::no_limit());
  app.insert_resource(kd::window::EventLoopSettings{idle, idle});

  app.add_plugins(telvo_default_plugins(args));
  app.add_plugin(kd::ui::UiToolkitPlugin{});
  app.add_plugin(kd_res::plugin::SetWindowIconPlugin{kd_res::plugin::kWindowIconId});
  app.add_plugin(plugins::telvo_render::TelvoRenderPlugin{});
  namespace mp = plugins::telvo_render::mesh_plugin;
  namespace vx = plugins::telvo_render::vertex;
  app.add_plugin(mp::TelvoMeshPlugin<vx::ColorVertex>{});
  app.add_plugin(mp::TelvoMeshPlugin<vx::ImageVertex>{});
  app.add_plugin(mp::TelvoMeshPlugin<vx::HighlightVertex>{});
  app.add_plugin(plugins::telvo_app::TelvoAppPlugin{});
  app.add_plugin(plugins::telvo_app::ui::UiPlugin{fonts});
  return app;
}

}  // namespace kd_core
