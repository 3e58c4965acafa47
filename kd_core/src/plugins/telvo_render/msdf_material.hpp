#pragma once
// Opaque text: the page's glyph atlas of distance fields, sampled bilinearly.
// Glyphs blend their antialiased edge over the page (premultiplied over, alpha
// by max) and are drawn twice: once for colour, testing depth without writing
// it, once for depth alone where the glyph covers a pixel fully.
#include <optional>

#include "kd/gpu/gpu.hpp"
#include "plugins/telvo_render/image_plugin.hpp"
#include "plugins/telvo_render/material_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

/// The atlas texture and its sampler, both for the fragment stage.
kd::gpu::BindGroupLayout msdf_material_layout(const kd::gpu::Device& device);
/// Colour: one, one minus source alpha, add; alpha: one, one, max.
kd::gpu::BlendState msdf_blend();
/// The bind group over the atlas's prepared texture, or not ready while the atlas is uploading.
BindGroupResult msdf_bind_group(const TelvoMsdfMaterial& material, const kd::gpu::BindGroupLayout& layout,
                                const kd::gpu::Device& device, const image_plugin::RenderTelvoImages* images);

template <>
struct TelvoMaterialKind<TelvoMsdfMaterial> {
  static constexpr const char* vertex_shader = "image.vert";
  static constexpr const char* fragment_shader = "msdf.frag";
  /// The second draw's fragment stage: depth at full coverage, no colour.
  static constexpr const char* depth_fragment_shader = "msdf_depth.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device& device) {
    return msdf_material_layout(device);
  }
  static std::optional<kd::gpu::BlendState> blend() { return msdf_blend(); }
  static BindGroupResult bind_group(const TelvoMsdfMaterial& material, const TelvoMaterialLayout<TelvoMsdfMaterial>& layout,
                                    const kd::app::World& render);
};

}  // namespace kd_core::plugins::telvo_render::material
