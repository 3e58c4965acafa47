// Reading textures and buffers back to the host, and offscreen targets.
#include "internal.hpp"

namespace kd::gpu {

using namespace detail;

GpuResult<std::vector<std::byte>> read_texture(const Device& device, const Texture& texture, uint32_t mip) {
  if (!texture) return Err(invalid("read_texture of an empty texture handle"));
  auto texel = texel_size(texture.format());
  if (!texel) return Err(invalid(fmt::format("read_texture: texture '{}' has no texel size", texture.label())));
  if (mip >= texture.mip_level_count())
    return Err(invalid(fmt::format("read_texture: texture '{}' has no mip level {}", texture.label(), mip)));
  Extent3d size = mip_size(texture.impl_->desc, mip);
  const uint64_t bytes = uint64_t(size.width) * size.height * size.depth_or_array_layers * *texel;
  auto buffer = device.create_buffer({texture.label() + "ReadBack", bytes, BufferUsage::MAP_READ | BufferUsage::COPY_DST});
  if (!buffer) return Err(buffer.error());
  CommandEncoder enc = device.create_command_encoder(texture.label() + "ReadBack");
  enc.copy_texture_to_buffer({texture, mip, {}, TextureAspect::all}, {*buffer, 0, std::nullopt, std::nullopt}, size);
  auto cb = enc.finish();
  if (!cb) return Err(cb.error());
  if (auto s = device.queue().submit({*cb}); !s) return Err(s.error());
  std::optional<GpuStatus> result;
  buffer->map_async(MapMode::read, 0, bytes, [&](GpuStatus s) { result = std::move(s); });
  device.poll(true);
  if (!result) return Err(invalid(fmt::format("read_texture: mapping '{}' did not complete", texture.label())));
  if (!*result) return Err(result->error());
  std::span<std::byte> m = buffer->get_mapped_range();
  std::vector<std::byte> out(m.begin(), m.end());
  buffer->unmap();
  return out;
}

GpuResult<std::vector<std::byte>> read_buffer(const Device& device, const Buffer& buffer) {
  if (!buffer) return Err(invalid("read_buffer of an empty buffer handle"));
  const uint64_t bytes = (buffer.size() + 3) / 4 * 4;
  auto staging = device.create_buffer({buffer.label() + "ReadBack", bytes, BufferUsage::MAP_READ | BufferUsage::COPY_DST});
  if (!staging) return Err(staging.error());
  CommandEncoder enc = device.create_command_encoder(buffer.label() + "ReadBack");
  enc.copy_buffer_to_buffer(buffer, 0, *staging, 0, buffer.size() / 4 * 4);
  auto cb = enc.finish();
  if (!cb) return Err(cb.error());
  if (auto s = device.queue().submit({*cb}); !s) return Err(s.error());
  std::optional<GpuStatus> result;
  staging->map_async(MapMode::read, 0, bytes, [&](GpuStatus s) { result = std::move(s); });
  device.poll(true);
  if (!result) return Err(invalid(fmt::format("read_buffer: mapping '{}' did not complete", buffer.label())));
  if (!*result) return Err(result->error());
  std::span<std::byte> m = staging->get_mapped_range(0, buffer.size() / 4 * 4);
  std::vector<std::byte> out(m.begin(), m.end());
  staging->unmap();
  return out;
}

GpuResult<OffscreenTarget> OffscreenTarget::create(const Device& device, uint32_t width, uint32_t height,
                                                   TextureFormat format, const std::string& label) {
  OffscreenTarget t;
  auto tex = device.create_texture({label, {width, height, 1}, 1, 1, TextureDimension::d2, format,
                                    TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC |
                                        TextureUsage::TEXTURE_BINDING,
                                    {}});
  if (!tex) return Err(tex.error());
  auto view = tex->create_view();
  if (!view) return Err(view.error());
  t.texture_ = *tex;
  t.view_ = *view;
  return t;
}

}  // namespace kd::gpu
