/*
 * Packs the matrices of the extracted views into one dynamic uniform buffer per frame, and gives
 * views the offset of their slot. Nodes bind the shared buffer with that offset.
 */
#include "kd/render/view_uniforms.hpp"

#include <utility>

#include "kd/log.hpp"
#include "kd/render/camera.hpp"
#include "kd/render/render_plugin.hpp"

namespace kd::render {
namespace {

constexpr kd::log::Target log{"kd_render::view_uniforms"};

/// PrepareResources: every view's matrix into its slot, the offsets onto the views.
void prepare_view_uniforms(app::SystemContext& ctx) {
  app::World& world = ctx.world();
  auto& views = world.resource_mut<ViewUniforms>();
  // Slots are handed out afresh each frame, so an offset is valid only for the frame that wrote
  // it.
  views.uniforms.clear();
  std::vector<std::pair<app::Entity, uint32_t>> offsets;
  for (auto [entity, view] : std::as_const(world).query<ExtractedView>())
    offsets.emplace_back(entity, views.uniforms.push(ViewUniform::from(view.clip_from_world())));
  // The upload comes before the offsets are attached, so a new offset never refers to data that
  // failed to be written.
  if (auto s = views.uniforms.write_buffer(world.resource<RenderDevice>().device, world.resource<RenderQueue>().queue);
      !s) {
    log.error("could not write the view uniforms: {}", s.error().message);
    return;  // no offsets: nodes see the views as not ready
  }
  for (auto [entity, offset] : offsets) world.insert(entity, ViewUniformOffset{offset});
}

}  // namespace

void ViewUniformsPlugin::build(app::App& app) {
  app::SubApp& render = app.render_app();
  // RenderDevice must already be in the render world; RenderPlugin inserts it before adding this
  // plugin.
  const gpu::Device& device = render.world().resource<RenderDevice>().device;
  // Dynamic offsets must be multiples of this device limit: with 256, valid ones are 0, 256, 512.
  render.insert_resource(
      ViewUniforms{DynamicUniformBuffer<ViewUniform>(device.limits().min_uniform_buffer_offset_alignment, "ViewUniforms")});
  render.add_systems(app::RenderSchedule, KD_SYSTEM(prepare_view_uniforms).in_set(app::RenderSet::PrepareResources));
}

}  // namespace kd::render
