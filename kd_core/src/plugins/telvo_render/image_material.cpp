/*
 * Binds an atlas texture, its sampler and a mask buffer into one group for the fragment stage. The
 * World overload fetches the prepared-image and storage-buffer tables and the device, then hands
 * them to image_material_bind_group, which looks both assets up by id. Something absent gives
 * NotReady, while a device refusal gives PrepareFailed, so a caller can tell waiting from failure.
 */
#include "plugins/telvo_render/image_material.hpp"

#include "kd/assert.hpp"
#include "kd/render/render_plugin.hpp"

namespace kd_core::plugins::telvo_render::material {

using namespace kd::gpu;

BindGroupLayout image_material_layout(const Device& device) {
  // The filterable texture type goes with the filtering sampler; the linear filters set on the
  // atlases need both.
  auto layout = device.create_bind_group_layout(
      {"TelvoImageMaterialBindGroupLayout",
       {BindGroupLayoutEntry::make_texture(0, ShaderStage::FRAGMENT, TextureSampleType::float_filterable,
                                           TextureViewDimension::d2, false),
        BindGroupLayoutEntry::make_sampler(1, ShaderStage::FRAGMENT, SamplerBindingType::filtering),
        BindGroupLayoutEntry::make_buffer(2, ShaderStage::FRAGMENT, BufferBindingType::read_only_storage, false, 4)}});
  KD_ASSERT(layout.ok(), "the image material layout is made from fixed entries");
  return *layout;
}

BindGroupResult image_material_bind_group(const TelvoImageMaterial& material, const BindGroupLayout& layout,
                                          const Device& device, const image_plugin::RenderTelvoImages& images,
                                          const storage_buffer_plugin::RenderTelvoStorageBuffers& buffers) {
  // The view and sampler are the ones stored under this id now. A group made here goes on naming
  // them after prepare_telvo_images stores a replacement, so a new texture needs a new group.
  const image_plugin::PreparedTelvoImage* image = images.get(material.image.id());
  if (image == nullptr) return NotReady{};
  const Buffer* masks = buffers.get(material.mask_buffer.id());
  if (masks == nullptr) return NotReady{};
  auto group = device.create_bind_group(
      {"TelvoImageMaterialBindGroup", layout, {{0, image->texture_view}, {1, image->sampler}, {2, BufferBinding{*masks}}}});
  if (!group) return kd::render::PrepareFailed{group.error().message};
  return *group;
}

BindGroupResult TelvoMaterialKind<TelvoImageMaterial>::bind_group(const TelvoImageMaterial& material,
                                                                  const TelvoMaterialLayout<TelvoImageMaterial>& layout,
                                                                  const kd::app::World& render) {
  KD_ASSERT(layout.layout.has_value(), "the image material layout is made when its plugin finishes");
  const auto* images = render.get_resource<image_plugin::RenderTelvoImages>();
  const auto* buffers = render.get_resource<storage_buffer_plugin::RenderTelvoStorageBuffers>();
  // Missing tables count as waiting rather than as an error, and the test has to come before the
  // two are dereferenced below.
  if (images == nullptr || buffers == nullptr) return NotReady{};
  return image_material_bind_group(material, *layout.layout, render.resource<kd::render::RenderDevice>().device,
                                   *images, *buffers);
}

}  // namespace kd_core::plugins::telvo_render::material
