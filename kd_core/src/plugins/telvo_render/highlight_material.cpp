/*
 * Turns a highlight colour into what the GPU needs to draw it: a layout with one fragment uniform,
 * a blend state, and a bind group around a freshly filled buffer. The layout has to exist before
 * bind_group runs, and a failed buffer or group creation comes back as PrepareFailed with the
 * device's message.
 */
#include "plugins/telvo_render/highlight_material.hpp"

#include <span>

#include "kd/assert.hpp"
#include "kd/render/render_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

using namespace kd::gpu;

std::array<float, 4> highlight_uniform(const std::array<uint8_t, 4>& color) {
  std::array<float, 4> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = float(color[i]) / 255.0f;
  return out;
}

BlendState highlight_blend() {
  // The blend multiplies by alpha itself, so the shader's colour must not be premultiplied. A
  // black highlight with alpha 0.4 over a white page gives 0 * 0.4 + 1 * 0.6 = 0.6 in each colour
  // channel.
  return {{BlendFactor::src_alpha, BlendFactor::one_minus_src_alpha, BlendOperation::add},
          {BlendFactor::one, BlendFactor::one, BlendOperation::max}};
}

std::optional<BindGroupLayout> TelvoMaterialKind<TelvoHighlightMaterial>::layout(const Device& device) {
  // The 16 matches the four 4-byte floats that highlight_uniform returns and bind_group uploads.
  auto layout = device.create_bind_group_layout(
      {"TelvoHighlightMaterialBindGroupLayout",
       {BindGroupLayoutEntry::make_buffer(0, ShaderStage::FRAGMENT, BufferBindingType::uniform, false, 16)}});
  KD_ASSERT(layout.ok(), "the highlight material layout is one plain uniform");
  return *layout;
}

BindGroupResult TelvoMaterialKind<TelvoHighlightMaterial>::bind_group(
    const TelvoHighlightMaterial& material, const TelvoMaterialLayout<TelvoHighlightMaterial>& layout,
    const kd::app::World& render) {
  KD_ASSERT(layout.layout.has_value(), "the highlight material has a bind-group layout");
  const Device& device = render.resource<kd::render::RenderDevice>().device;
  const std::array<float, 4> color = highlight_uniform(material.color);
  // Written once at creation; the bind group alone keeps it afterwards.
  auto buffer = device.create_buffer_init("TelvoHighlightMaterialUniformBuffer", BufferUsage::UNIFORM,
                                          std::as_bytes(std::span(color)));
  if (!buffer) return kd::render::PrepareFailed{buffer.error().message};
  auto group = device.create_bind_group(
      {"TelvoHighlightMaterialBindGroup", *layout.layout, {{0, BufferBinding{*buffer, 0, std::nullopt}}}});
  if (!group) return kd::render::PrepareFailed{group.error().message};
  return *group;
}

}  // namespace kd_core::plugins::telvo_render::material
