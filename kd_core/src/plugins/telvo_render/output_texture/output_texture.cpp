/*
 * Builds the render pipelines that lay a view's main texture over its background, plain or in dark
 * mode. `finish` first stores the layouts and shader modules as resources; the dark-mode one
 * borrows from the output one, so that must exist before it. In each Prepare step
 * `prepare_pipeline` packs every view target's format and sample counts into 64-bit keys and hands
 * them to the specialised pipeline collections. Their `specialize` methods unpack a key into a
 * descriptor, and the resulting ids are put on the view's entity.
 */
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
  return embedded_shader_module(device, name, "the output shaders");
}

}  // namespace

uint32_t packed_background(uint8_t r, uint8_t g, uint8_t b) {
  // The low byte stays zero so that the vertex indices of the draw can count up from this value
  // without touching the colour: red is in bits 8 to 15, green in 16 to 23, blue in 24 to 31. For
  // (255, 128, 0) the result is 0x0080FF00, and a three-vertex draw uses 0x0080FF00 to 0x0080FF02.
  return (uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16) << 8;
}

const ShaderModule& TelvoResolveVariant::fragment_for(TextureFormat format) const {
  return is_srgb_format(format) ? srgb_fragment : linear_fragment;
}

RenderPipelineDescriptor TelvoOutputTexturePipeline::specialize(const Key& key) const {
  // Only the low eight bits of the upper half survive the cast, so format values must fit in a
  // byte.
  const auto format = TextureFormat(uint8_t(key >> 32));
  const TelvoResolveVariant& v = variant(uint32_t(key & 0xffffffffu));
  RenderPipelineDescriptor d;
  d.label = "TelvoOutputTexturePipeline";
  d.layout = v.layout;
  d.vertex = {vertex, "main", {}};
  d.primitive = PrimitiveState{};  // triangle list, ccw, no culling, filled
  // The samples read only choose the variant above; the target's own count stays at the default,
  // unlike in the dark-mode pipeline.
  d.multisample = MultisampleState{};
  d.fragment = FragmentState{v.fragment_for(format), "main", {ColorTargetState{format, std::nullopt, ColorWrites::ALL}}};
  return d;
}

RenderPipelineDescriptor TelvoDarkModePipeline::specialize(const Key& key) const {
  const auto format = TextureFormat(uint8_t(key >> 32));
  // The two counts are independent. For four samples, the pass into the main texture has low key
  // bits 0x00040004, and the one into the output 0x00010004: both read with the multisampled
  // shaders, but the second draws at count 1.
  const TelvoResolveVariant& v = (key & 0xffffu) > 1 ? multisampled : single_sample;
  RenderPipelineDescriptor d;
  d.label = "TelvoDarkModePipeline";
  d.layout = v.layout;
  d.vertex = {vertex, "main", {}};
  d.multisample.count = uint32_t((key >> 16) & 0xffffu);
  d.fragment = FragmentState{v.fragment_for(format), "main", {ColorTargetState{format, std::nullopt, ColorWrites::ALL}}};
  return d;
}

void prepare_pipeline(kd::app::SystemContext& ctx) {
  kd::app::World& world = ctx.world();
  auto& cache = world.resource_mut<kd::render::PipelineCache>();
  auto& pipelines = world.resource_mut<OutputPipelines>();
  const auto& pipeline = world.resource<TelvoOutputTexturePipeline>();
  auto& dark_pipelines = world.resource_mut<DarkModePipelines>();
  const auto& dark = world.resource<TelvoDarkModePipeline>();
  // Ids are gathered first and inserted after the loop, so the world does not change while the
  // query walks it.
  std::vector<std::tuple<kd::app::Entity, TelvoOutputTexturePipelineId, TelvoDarkModePipelineId>> inserts;
  for (auto [entity, target] : std::as_const(world).query<kd::render::ViewTarget>()) {
    const uint32_t samples = target.sample_count();
    // The first pipeline keeps the main texture's format and sample count, so its result can be
    // read like the original; the second resolves straight into the one-sample output.
    const TelvoDarkModePipelineId dark_ids{
        dark_pipelines.specialize(
            cache, dark, TelvoDarkModePipeline::key(kd::render::ViewTarget::main_texture_format, samples, samples)),
        dark_pipelines.specialize(cache, dark, TelvoDarkModePipeline::key(target.out_texture_format(), 1, samples))};
    const auto output_key = TelvoOutputTexturePipeline::key(target.out_texture_format(), samples);
    inserts.emplace_back(entity, TelvoOutputTexturePipelineId{pipelines.specialize(cache, pipeline, output_key)},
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
  const Device& device = world.resource<kd::render::RenderDevice>().device;
  const auto& target_layout = world.resource<view::TelvoViewTargetLayout>();
  // The linear and sRGB shaders of a variant share one layout with the view target as group 0, so
  // a view's bind group fits whichever the output format selects.
  auto variant = [&](const BindGroupLayout& group, const char* linear, const char* srgb) {
    auto layout = device.create_pipeline_layout({"TelvoOutputTexturePipelineLayout", {group}});
    KD_ASSERT(layout.ok(), "the output pipeline layout has one fixed group");
    return TelvoResolveVariant{*layout, shader(device, linear), shader(device, srgb)};
  };
  // A resource already in the world is kept, here and in the checks below.
  if (!world.get_resource<TelvoOutputTexturePipeline>()) {
    render.insert_resource(TelvoOutputTexturePipeline{
        shader(device, "output_texture.vert"),
        variant(target_layout.layout, "output_texture_linear.frag", "output_texture_srgb.frag"),
        variant(target_layout.single_sample_layout, "output_texture_linear_single.frag",
                "output_texture_srgb_single.frag")});
  }
  if (!world.get_resource<OutputPipelines>()) render.insert_resource(OutputPipelines{});
  if (!world.get_resource<TelvoDarkModePipeline>()) {
    const auto& out = world.resource<TelvoOutputTexturePipeline>();
    // Reusing the base layout lets the bind groups of the output pass serve the dark-mode pass
    // too.
    auto dark = [&](const TelvoResolveVariant& base, const char* linear, const char* srgb) {
      return TelvoResolveVariant{base.layout, shader(device, linear), shader(device, srgb)};
    };
    render.insert_resource(TelvoDarkModePipeline{
        out.vertex, dark(out.multisampled, "dark_mode_linear.frag", "dark_mode_srgb.frag"),
        dark(out.single_sample, "dark_mode_linear_single.frag", "dark_mode_srgb_single.frag")});
  }
  if (!world.get_resource<DarkModePipelines>()) render.insert_resource(DarkModePipelines{});
}

}  // namespace kd_core::plugins::telvo_render::output_texture
