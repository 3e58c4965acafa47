/*
 * Tells the material system, through `TelvoMaterialKind` specialisations, which shaders, layout,
 * blend state and bind group each transparent kind uses. Flat colour answers with nothing to bind.
 * Images and text take their layouts from the opaque kinds' functions and hand `bind_group` on to
 * the opaque specialisation, so a change to the opaque bindings reaches these kinds too.
 */
#pragma once
// The three transparent material kinds. Their shaders composite into the side
// buffers (see transparency/); their bindings are those of the opaque kinds:
// flat colour has none, images bind atlas, sampler and mask records, text its
// glyph atlas and sampler (at group 3 of the transparent pipelines).
#include <optional>

#include "plugins/telvo_render/image_material.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/msdf_material.hpp"

namespace kd_core::plugins::telvo_render::material {

template <>
struct TelvoMaterialKind<TelvoBlendVertexColorMaterial> {
  static constexpr const char* vertex_shader = "blend_vertex_color.vert";
  static constexpr const char* fragment_shader = "blend_vertex_color.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device&) { return std::nullopt; }
  // No fixed blend state, because the compositing is done in the shader.
  static std::optional<kd::gpu::BlendState> blend() { return std::nullopt; }
  static BindGroupResult bind_group(const TelvoBlendVertexColorMaterial&,
                                    const TelvoMaterialLayout<TelvoBlendVertexColorMaterial>&, const kd::app::World&) {
    // Must agree with `layout` above, which gives no layout to build a group against.
    return NoBindGroup{};
  }
};

template <>
struct TelvoMaterialKind<TelvoBlendImageMaterial> {
  static constexpr const char* vertex_shader = "blend_image.vert";
  static constexpr const char* fragment_shader = "blend_image.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device& device) {
    return image_material_layout(device);
  }
  static std::optional<kd::gpu::BlendState> blend() { return std::nullopt; }
  static BindGroupResult bind_group(const TelvoBlendImageMaterial& m, const TelvoMaterialLayout<TelvoBlendImageMaterial>& layout,
                                    const kd::app::World& render) {
    // The opaque material is rebuilt from this one's fields, and this kind's layout is wrapped as
    // the opaque kind's. The braces fill by position, so a change to the field order of
    // `TelvoImageMaterial` must be followed here.
    return TelvoMaterialKind<TelvoImageMaterial>::bind_group({m.image, m.mask_buffer, m.polygon_mode, m.topology},
                                                             {layout.layout}, render);
  }
};

template <>
struct TelvoMaterialKind<TelvoBlendMsdfMaterial> {
  // Shared with the image kind: a change to this shader's outputs must suit both
  // `blend_image.frag` and `blend_msdf.frag`.
  static constexpr const char* vertex_shader = "blend_image.vert";
  static constexpr const char* fragment_shader = "blend_msdf.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device& device) {
    return msdf_material_layout(device);
  }
  static std::optional<kd::gpu::BlendState> blend() { return std::nullopt; }
  static BindGroupResult bind_group(const TelvoBlendMsdfMaterial& m, const TelvoMaterialLayout<TelvoBlendMsdfMaterial>& layout,
                                    const kd::app::World& render) {
    // Forwards as the image kind does, but without a mask buffer.
    return TelvoMaterialKind<TelvoMsdfMaterial>::bind_group({m.image, m.polygon_mode, m.topology}, {layout.layout},
                                                            render);
  }
};

}  // namespace kd_core::plugins::telvo_render::material
