/*
 * Builds the GPU bindings through which text materials read their glyph atlas, plus the blend used
 * when drawing them. The layout declares two slots, and the bind group fills those same slots from
 * the atlas's prepared image. The kind's bind_group collects layout, device and image table from
 * the render world and leaves the work to msdf_bind_group.
 */
#include "plugins/telvo_render/msdf_material.hpp"

#include "kd/assert.hpp"
#include "kd/render/render_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

using namespace kd::gpu;

BindGroupLayout msdf_material_layout(const Device& device) {
  auto layout = device.create_bind_group_layout(
      {"TelvoMsdfMaterialBindGroupLayout",
       {BindGroupLayoutEntry::make_texture(0, ShaderStage::FRAGMENT, TextureSampleType::float_filterable,
                                           TextureViewDimension::d2, false),
        BindGroupLayoutEntry::make_sampler(1, ShaderStage::FRAGMENT, SamplerBindingType::filtering)}});
  KD_ASSERT(layout.ok(), "the text material's layout is made from fixed entries");
  return *layout;
}

// With premultiplied colour, black at half coverage (colour 0, alpha 0.5) over white gives 0 + 1 *
// (1 - 0.5) = 0.5, while alpha stays max(0.5, 1) = 1.
BlendState msdf_blend() {
  return {{BlendFactor::one, BlendFactor::one_minus_src_alpha, BlendOperation::add},
          {BlendFactor::one, BlendFactor::one, BlendOperation::max}};
}

BindGroupResult msdf_bind_group(const TelvoMsdfMaterial& material, const BindGroupLayout& layout, const Device& device,
                                const image_plugin::RenderTelvoImages* images) {
  const image_plugin::PreparedTelvoImage* atlas = images ? images->get(material.image.id()) : nullptr;
  // A missing image table and a missing atlas both give NotReady; a failed group creation below
  // gives PrepareFailed with the device's message.
  if (atlas == nullptr) return NotReady{};
  auto group = device.create_bind_group(
      {"TelvoMsdfMaterialBindGroup", layout, {{0, atlas->texture_view}, {1, atlas->sampler}}});
  if (!group.ok()) return kd::render::PrepareFailed{"text material bind group: " + group.error().message};
  return *group;
}

BindGroupResult TelvoMaterialKind<TelvoMsdfMaterial>::bind_group(const TelvoMsdfMaterial& material,
                                                                 const TelvoMaterialLayout<TelvoMsdfMaterial>& layout,
                                                                 const kd::app::World& render) {
  KD_ASSERT(layout.layout.has_value(), "the text material's layout is made before its materials are prepared");
  return msdf_bind_group(material, *layout.layout, render.resource<kd::render::RenderDevice>().device,
                         render.get_resource<image_plugin::RenderTelvoImages>());
}

}  // namespace kd_core::plugins::telvo_render::material
