#include "plugins/telvo_app/camera/camera_plugin.hpp"

#include "kd/render/camera.hpp"
#include "plugins/telvo_app/settings/app_settings.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"

namespace kd_core::plugins::telvo_app::camera {

void spawn_camera(kd::app::SystemContext& ctx) {
  const auto* stored = ctx.world().get_resource<settings::AppSettings>();
  const settings::AppSettings settings = stored ? *stored : settings::AppSettings{};
  const auto& bg = settings.background_color;
  kd::render::Camera cam;
  cam.render_graph = telvo_render::graph::TelvoRenderGraph;
  cam.sample_count = 4;
  cam.clear_color = kd::render::ClearColorConfig::custom({bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, 1.0});
  kd::render::OrthographicProjection projection;  // window-sized area, near 0, far 1, centred, scale 1
  ctx.world().spawn(std::move(cam), projection, kd::render::Transform::from_xyz(0, 0, 1),
                    telvo_render::camera_effects::TelvoCameraEffects{settings.enable_dark_mode_by_default, false});
}

void CameraPlugin::build(kd::app::App& app) { app.add_systems(kd::app::Startup, KD_SYSTEM(spawn_camera)); }

}  // namespace kd_core::plugins::telvo_app::camera
