#pragma once
// The program's render root in a headless app, and an offscreen document view,
// for tests that feed the render side by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "kd/app/core_plugins.hpp"
#include "kd/gpu/gpu.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/node.hpp"
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "support/wait_until.hpp"

namespace kd_test {

/// Default plugins, a wake-up proxy, the render plugin (pipelines compiled in
/// the frame they are asked for) and the program's render root.
inline void add_headless_render_root(kd::app::App& app) {
  app.add_plugins(kd::app::DefaultPlugins{});
  app.insert_resource(kd::window::EventLoopProxy{});
  kd::render::RenderSettings settings;
  settings.synchronous_pipeline_compilation = true;
  app.add_plugin(kd::render::RenderPlugin(settings, [] {}));
  app.add_plugin(kd_core::plugins::telvo_render::TelvoRenderPlugin{});
}

/// A document camera drawing into a new width x height texture on white; the
/// texture shows x 0..view_width, y 0..-view_height of the page. With `effects`
/// the camera carries them; without, it has none.
inline kd::gpu::Texture spawn_offscreen_view(
    kd::app::App& app, uint32_t width, uint32_t height, uint32_t samples, float view_width, float view_height,
    std::optional<kd_core::plugins::telvo_render::camera_effects::TelvoCameraEffects> effects = std::nullopt,
    kd::gpu::TextureFormat format = kd::gpu::TextureFormat::rgba8unorm) {
  const kd::gpu::Device& device = app.world().resource<kd::render::RenderDevice>().device;
  auto output = device.create_texture({"TestOutput", {width, height, 1}, 1, 1, kd::gpu::TextureDimension::d2, format,
                                       kd::gpu::TextureUsage::RENDER_ATTACHMENT | kd::gpu::TextureUsage::COPY_SRC, {}});
  EXPECT_TRUE(output.ok());
  if (!output.ok()) return {};
  kd::render::Camera cam;
  cam.target = kd::render::RenderTarget::texture(*output->create_view());
  cam.render_graph = kd_core::plugins::telvo_render::graph::TelvoRenderGraph;
  cam.sample_count = samples;
  cam.clear_color = kd::render::ClearColorConfig::custom({1, 1, 1, 1});
  kd::render::OrthographicProjection proj;
  proj.scaling_mode = kd::render::ScalingMode::fixed(view_width, view_height);
  const auto looking_at_centre = kd::render::Transform::from_xyz(view_width / 2, -view_height / 2, 1);
  if (effects) app.world().spawn(std::move(cam), proj, looking_at_centre, *effects);
  else app.world().spawn(std::move(cam), proj, looking_at_centre);
  return *output;
}

/// Frames until `output` stops changing with no task left to finish (atlases
/// and masks upload on tasks, and a slow one can outlast a few equal frames);
/// the last picture, or none when it never settles or cannot be read.
inline std::optional<std::vector<std::byte>> settled_output(kd::app::App& app, const kd::gpu::Texture& output) {
  const kd::gpu::Device& device = app.world().resource<kd::render::RenderDevice>().device;
  std::vector<std::byte> last;
  int same = 0;
  for (int frame = 0; frame < 400; ++frame) {
    const bool idle = settle_task_pools();
    app.update();
    auto px = kd::gpu::read_texture(device, output);
    if (!px.ok()) return std::nullopt;
    same = *px == last ? same + 1 : 0;
    last = std::move(*px);
    if (same >= 2 && idle) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace kd_test
