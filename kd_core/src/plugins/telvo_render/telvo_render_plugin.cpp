/*
 * Puts the render side together: it adds the sub-plugins, places the program's render steps inside
 * the framework's, and publishes the GPU size limits. Work is split between build, which registers
 * plugins, resources and step order, and finish, which needs the GPU device. The order of the
 * plugins matters where one reads what another provides, such as the view layouts and the material
 * layouts that pipelines are made from. The three limits reach the rest of the program as
 * main-world resources.
 */
#include "plugins/telvo_render/telvo_render_plugin.hpp"
#include "plugins/telvo_render/transparency/transparency.hpp"

#include "kd/assert.hpp"
#include "kd/log.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/window/event_loop.hpp"
#include "plugins/telvo_render/blend_materials.hpp"
#include "plugins/telvo_render/camera_effects.hpp"
#include "plugins/telvo_render/graph/graph_plugin.hpp"
#include "plugins/telvo_render/highlight_material.hpp"
#include "plugins/telvo_render/image_material.hpp"
#include "plugins/telvo_render/image_plugin.hpp"
#include "plugins/telvo_render/kokoro/kokoro.hpp"
#include "plugins/telvo_render/msdf_material.hpp"
#include "plugins/telvo_render/opaque_pipeline.hpp"
#include "plugins/telvo_render/opaque_rends.hpp"
#include "plugins/telvo_render/output_texture/output_texture.hpp"
#include "plugins/telvo_render/pipeline_warmup.hpp"
#include "plugins/telvo_render/rate_limit.hpp"
#include "plugins/telvo_render/sampler_cache.hpp"
#include "plugins/telvo_render/screenshot/screenshot.hpp"
#include "plugins/telvo_render/size_limits.hpp"
#include "plugins/telvo_render/storage_buffer_plugin.hpp"
#include "plugins/telvo_render/vertex_color_material.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render {
namespace {
constexpr kd::log::Target log{"kd_core::plugins::telvo_render"};
}  // namespace

void TelvoRenderPlugin::build(kd::app::App& app) {
  // The view layouts first: the pipelines' finishing steps read them.
  app.add_plugin(view::TelvoViewPlugin{});
  app.add_plugin(graph::TelvoRenderGraphPlugin{});
  app.add_plugin(warmup::TelvoPipelineWarmupPlugin{});
  app.add_plugin(output_texture::TelvoOutputTexturePlugin{});
  app.add_plugin(camera_effects::TelvoCameraEffectsPlugin{});
  app.add_plugin(kokoro::TelvoKokoroPlugin{});
  app.add_plugin(rate_limit::TelvoRateLimitPlugin{});
  app.add_plugin(sampler_cache::TelvoSamplersCachePlugin{});
  app.add_plugin(image_plugin::TelvoImagePlugin{});
  // Its prepare system runs in PrepareStorageBuffers, which gets its place in the frame from the
  // set configuration further down.
  app.add_plugin(storage_buffer_plugin::TelvoStorageBufferPlugin{});
  // An opaque material takes two plugins: one for the material itself and one that pairs it with
  // the vertex type its meshes use. Image and MSDF materials are both paired with ImageVertex.
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoVertexColorMaterial>{});
  app.add_plugin(opaque_pipeline::TelvoOpaquePipelinePlugin<vertex::ColorVertex, material::TelvoVertexColorMaterial>{});
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoImageMaterial>{});
  app.add_plugin(opaque_pipeline::TelvoOpaquePipelinePlugin<vertex::ImageVertex, material::TelvoImageMaterial>{});
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoMsdfMaterial>{});
  app.add_plugin(opaque_pipeline::TelvoOpaquePipelinePlugin<vertex::ImageVertex, material::TelvoMsdfMaterial>{});
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoHighlightMaterial>{});
  app.add_plugin(opaque_pipeline::TelvoOpaquePipelinePlugin<vertex::HighlightVertex, material::TelvoHighlightMaterial>{});
  app.add_plugin(opaque_rends::TelvoOpaqueRendPlugin{});
  // The blend materials get no opaque pipeline plugin. The transparency plugin makes their
  // pipelines in its finish step, where it looks up the image and MSDF layouts and skips a kind
  // whose layout is not there, so these plugins have to stay registered for such content to be
  // drawn.
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoBlendVertexColorMaterial>{});
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoBlendImageMaterial>{});
  app.add_plugin(material::TelvoMaterialPlugin<material::TelvoBlendMsdfMaterial>{});
  app.add_plugin(transparency::TelvoTransparencyPlugin{});
  app.add_plugin(screenshot::TelvoScreenshotPlugin{});

  kd::app::SubApp& render = app.render_app();
  // The proxy must be in the main world before this plugin is built, because it is read here and
  // not in finish.
  render.insert_resource(app.world().resource<kd::window::EventLoopProxy>());

  using namespace kd::app;
  // Systems that name only one of these steps get their place in the frame from here. The four
  // preparation steps have no order among themselves, so a system that needs the result of one
  // must say so, as the transparency system does with `after`.
  render.configure_sets(RenderSchedule, configure(RenderStepSet::PrepareImages).in_set(RenderSet::PrepareAssets),
                        configure(RenderStepSet::PrepareMaterials).in_set(RenderSet::PrepareAssets),
                        configure(RenderStepSet::PrepareMeshes).in_set(RenderSet::PrepareAssets),
                        configure(RenderStepSet::PrepareStorageBuffers).in_set(RenderSet::PrepareAssets),
                        configure(RenderStepSet::Enqueue).in_set(RenderSet::Queue),
                        configure(RenderStepSet::PostRender).after(RenderSet::Render));
}

// The limits are checked before the first insert, so the main world gets all three or none. Each
// goes in as a resource of its own type, the form in which gpu_size_limits looks them up.
void publish_size_limits(kd::app::World& main_world, const kd::gpu::Limits& device) {
  auto limits = size_limits_from(device);
  if (!limits) kd::panic(limits.error().message);
  main_world.insert_resource(limits->texture);
  main_world.insert_resource(limits->mesh_buffer);
  main_world.insert_resource(limits->storage_buffer);
  log.info("GPU size limits: textures {} texels, mesh buffers {} bytes, storage buffers {} bytes",
           limits->texture.value, limits->mesh_buffer.value, limits->storage_buffer.value);
}

// Limits are read here because build runs too early to count on a device.
void TelvoRenderPlugin::finish(kd::app::App& app) {
  const auto& device = app.world().resource<kd::render::RenderDevice>().device;
  publish_size_limits(app.world(), device.limits());
}

}  // namespace kd_core::plugins::telvo_render
