#pragma once
// Selection and find highlights: one flat colour per material, laid over the
// finished page with straight alpha. The colour lives in a 16-byte uniform made
// once per preparation, so a new colour is always a new buffer and bind group.
#include <array>
#include <cstdint>
#include <optional>

#include "plugins/telvo_render/material_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

/// The uniform's four floats: each channel over 255 (a true division, so 128
/// is 128/255, not 0.5), no premultiplication, no colour-space conversion.
std::array<float, 4> highlight_uniform(const std::array<uint8_t, 4>& color);

/// Colour: source-alpha over; alpha: the larger of the two, so a highlight
/// never makes the page more transparent.
kd::gpu::BlendState highlight_blend();

template <>
struct TelvoMaterialKind<TelvoHighlightMaterial> {
  static constexpr const char* vertex_shader = "highlight.vert";
  static constexpr const char* fragment_shader = "highlight.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device& device);
  static std::optional<kd::gpu::BlendState> blend() { return highlight_blend(); }
  static BindGroupResult bind_group(const TelvoHighlightMaterial& material,
                                    const TelvoMaterialLayout<TelvoHighlightMaterial>& layout,
                                    const kd::app::World& render);
};

}  // namespace kd_core::plugins::telvo_render::material
