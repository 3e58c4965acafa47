#pragma once
// Opaque images: the page's image atlas (texture and sampler) and its mask
// buffer, bound at group 1 for the fragment stage. A material waits while
// either of them is not on the GPU yet and is tried again next frame.
//
//   binding 0  atlas texture (2-D, filterable float)
//   binding 1  atlas sampler (filtering)
//   binding 2  mask records, read-only storage, bound whole
#include <optional>

#include "plugins/telvo_render/image_plugin.hpp"
#include "plugins/telvo_render/material_plugin.hpp"
#include "plugins/telvo_render/storage_buffer_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

/// The image material's group-1 layout.
kd::gpu::BindGroupLayout image_material_layout(const kd::gpu::Device& device);

/// The bind group of an image material, or NotReady while its atlas or mask
/// buffer is not prepared.
BindGroupResult image_material_bind_group(const TelvoImageMaterial& material, const kd::gpu::BindGroupLayout& layout,
                                          const kd::gpu::Device& device, const image_plugin::RenderTelvoImages& images,
                                          const storage_buffer_plugin::RenderTelvoStorageBuffers& buffers);

template <>
struct TelvoMaterialKind<TelvoImageMaterial> {
  static constexpr const char* vertex_shader = "image.vert";
  static constexpr const char* fragment_shader = "image.frag";
  static std::optional<kd::gpu::BindGroupLayout> layout(const kd::gpu::Device& device) {
    return image_material_layout(device);
  }
  static std::optional<kd::gpu::BlendState> blend() { return std::nullopt; }
  static BindGroupResult bind_group(const TelvoImageMaterial& material,
                                    const TelvoMaterialLayout<TelvoImageMaterial>& layout, const kd::app::World& render);
};

}  // namespace kd_core::plugins::telvo_render::material
