#pragma once
// Opaque flat-coloured fills and lines: every vertex carries its own colour,
// so the material has no bindings and no blending, only its pipeline words.
#include <optional>

#include "plugins/telvo_render/material_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

template <>
struct TelvoMaterialKind<TelvoVertexColorMaterial> {
  static constexpr const char* vertex_shader = "vertex_color.vert";
  static constexpr const char* fragment_shader = "vertex_color.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device&) { return std::nullopt; }
  static std::optional<kd::gpu::BlendState> blend() { return std::nullopt; }
  static BindGroupResult bind_group(const TelvoVertexColorMaterial&, const TelvoMaterialLayout<TelvoVertexColorMaterial>&,
                                    const kd::app::World&) {
    return NoBindGroup{};
  }
};

}  // namespace kd_core::plugins::telvo_render::material
