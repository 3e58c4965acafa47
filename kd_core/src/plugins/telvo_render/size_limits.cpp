#include "plugins/telvo_render/size_limits.hpp"

#include <algorithm>

namespace kd_core::plugins::telvo_render {

GpuSizeLimits size_limits_from(const kd::gpu::Limits& device) {
  GpuSizeLimits out;
  out.texture.value = std::min(std::max(device.max_texture_dimension_2d, 1024u), 16384u);
  out.mesh_buffer.value =
      std::uint32_t(std::min<std::uint64_t>(std::max<std::uint64_t>(device.max_buffer_size, 16777216u), 1073741824u));
  const std::uint32_t buffer32 = std::uint32_t(std::min<std::uint64_t>(device.max_buffer_size, 0xFFFFFFFFu));
  const std::uint32_t storage = std::min(buffer32, device.max_storage_buffer_binding_size);
  out.storage_buffer.value = std::min(std::max(storage, 16777216u), 268435456u);
  return out;
}

}  // namespace kd_core::plugins::telvo_render
