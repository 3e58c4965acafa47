#include "plugins/telvo_render/output_texture/output_texture.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include "kd/assert.hpp"
#include "kd/gpu/shaders.hpp"
#include "kd/render/render_plugin.hpp"
#include "kd/render/specialized_pipelines.hpp"
#include "kd/render/view_target.hpp"
#include "plugins/telvo_render/view/view_plugin.hpp"

namespace kd_core::plugins::telvo_render::output_texture {
namespace {

using namespace kd::gpu;
using OutputPipelines = kd::render::SpecializedRenderPipelines<TelvoOutputTexturePipeline>;
using DarkModePipelines = kd::render::SpecializedRenderPipelines<TelvoDarkModePipeline>;

ShaderModule shader(const Device& device, const char* name) {
  auto m = device.create_shader_module({name, shader_spirv(name)});
  KD_ASSERT(m.ok(), "the output shaders are built into the program");
  return *m;
}

}  // namespace

uint32_t packed_background(uint8_t r, uint8_t g, uint8_t b) {
  return (uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16) << 8;
}

RenderPipelineDescriptor TelvoOutputTexturePipeline::specialize(const Key& format) const {
  RenderPipelineDescriptor d;
  d.label = "TelvoOutputTexturePipeline";
  d.layout = layout;
  d.vertex = {vertex, "main", {}};
  d.primitive = PrimitiveState{};  // triangle list, ccw, no culling, filled
  d.multisample = MultisampleState{};
  d.fragment = FragmentState{is_srgb_format(format) ? srgb_fragment : linear_fragment, "main",
                             {ColorTargetState{format, std::nullopt, ColorWrites::ALL}}};
  return d;
}

RenderPipelineDescriptor TelvoDarkModePipeline::specialize(const Key& key) const {
  const auto format = TextureFormat(uint8_t(key >> 32));
  RenderPipelineDescriptor d;
  d.label = "TelvoDarkModePipeline";
  d.layout = layout;
  d.vertex = {vertex, "main", {}};
  d.multisample.count = uint32_t(key & 0xffffffffu);
  d.fragment = FragmentState{is_srgb_format(format) ? srgb_fragment : linear_fragment, "main",
                             {ColorTargetState{format, std::nullopt, ColorWrites::ALL}}};
  return d;
}

void prepare_pipeline(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& pipelines = world.resource_mut<OutputPipelines>();
  const auto& pipeline = world.resource<TelvoOutputTexturePipeline>();
  auto& dark_pipelines = world.resource_mut<DarkModePipelines>();
  const auto& dark = world.resource<TelvoDarkModePipeline>();
  std::vector<std::tuple<kd::app::Entity, TelvoOutputTexturePipelineId, TelvoDarkModePipelineId>> inserts;
  for (auto [entity, target] : std::as_const(world).query<kd::render::ViewTarget>()) {
    const TelvoDarkModePipelineId dark_ids{
        dark_pipelines.specialize(cache, dark,
                                  TelvoDarkModePipeline::key(kd::render::ViewTarget::main_texture_format,
                                                             target.sample_count())),
        dark_pipelines.specialize(cache, dark, TelvoDarkModePipeline::key(target.out_texture_format(), 1))};
    inserts.emplace_back(entity,
                         TelvoOutputTexturePipelineId{pipelines.specialize(cache, pipeline, target.out_texture_format())},
                         dark_ids);
  }
  for (auto& [entity, id, dark_ids] : inserts) {
    world.insert(entity, id);
    world.insert(entity, dark_ids);
  }
}

void TelvoOutputTexturePlugin::build(kd::app::App& app) {
  app.render_app().add_systems(kd::app::RenderSchedule, KD_SYSTEM(prepare_pipeline).in_set(kd::app::RenderSet::Prepare));
}

void TelvoOutputTexturePlugin::finish(kd::app::App& app) {
  kd::app::SubApp& render = app.render_app();
  kd::app::World& world = render.world();
  if (!world.get_resource<TelvoOutputTexturePipeline>()) {
    const Device& device = world.resource<kd::render::RenderDevice>().device;
    const BindGroupLayout& target_layout = world.resource<view::TelvoViewTargetLayout>().layout;
    auto layout = device.create_pipeline_layout({"TelvoOutputTexturePipelineLayout", {target_layout}});
    KD_ASSERT(layout.ok(), "the output pipeline layout has one fixed group");
    render.insert_resource(TelvoOutputTexturePipeline{target_layout, *layout, shader(device, "output_texture.vert"),
                                                      shader(device, "output_texture_linear.frag"),
                                                      shader(device, "output_texture_srgb.frag")});
  }
  if (!world.get_resource<OutputPipelines>()) render.insert_resource(OutputPipelines{});
  if (!world.get_resource<TelvoDarkModePipeline>()) {
    const auto& out = world.resource<TelvoOutputTexturePipeline>();
    const Device& device = world.resource<kd::render::RenderDevice>().device;
    render.insert_resource(TelvoDarkModePipeline{out.layout, out.vertex, shader(device, "dark_mode_linear.frag"),
                                                 shader(device, "dark_mode_srgb.frag")});
  }
  if (!world.get_resource<DarkModePipelines>()) render.insert_resource(DarkModePipelines{});
}

}  // namespace kd_core::plugins::telvo_render::output_texture
