#pragma once
// Transparent flat-coloured geometry: like the opaque vertex-colour kind, no
// bindings, only pipeline words; its shaders composite into the side buffers.
#include <optional>

#include "plugins/telvo_render/material_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

template <>
struct TelvoMaterialKind<TelvoBlendVertexColorMaterial> {
  static constexpr const char* vertex_shader = "blend_vertex_color.vert";
  static constexpr const char* fragment_shader = "blend_vertex_color.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device&) { return std::nullopt; }
  static std::optional<kd::gpu::BlendState> blend() { return std::nullopt; }
  static BindGroupResult bind_group(const TelvoBlendVertexColorMaterial&,
                                    const TelvoMaterialLayout<TelvoBlendVertexColorMaterial>&, const kd::app::World&) {
    return NoBindGroup{};
  }
};

}  // namespace kd_core::plugins::telvo_render::material
