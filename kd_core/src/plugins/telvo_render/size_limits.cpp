/*
 * Turns the limits a GPU device reports into the three sizes that page data is built to, and reads
 * them back later. size_limits_from caps the device's values and refuses a device below the least;
 * the plugin's finish step publishes its result as three separate resources. gpu_size_limits
 * gathers those again from the main world.
 */
#include "plugins/telvo_render/size_limits.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kd_core::plugins::telvo_render {

kd::Result<GpuSizeLimits, GpuLimitsError> size_limits_from(const kd::gpu::Limits& device) {
  GpuSizeLimits out;
  out.texture.value = std::min(device.max_texture_dimension_2d, kMaxTextureSize);
  // Narrowed only after the cap, and 1 GiB fits in 32 bits: a device limit of 8 GiB gives
  // 1,073,741,824.
  out.mesh_buffer.value = std::uint32_t(std::min(device.max_buffer_size, kMaxMeshBufferSize));
  // Saturated first: an 8 GiB buffer limit must not wrap below the binding size.
  const std::uint32_t buffer32 = std::uint32_t(std::min<std::uint64_t>(device.max_buffer_size, 0xFFFFFFFFu));
  out.storage_buffer.value = std::min({buffer32, device.max_storage_buffer_binding_size, kMaxStorageBufferSize});

  std::string missing;
  // Collects each shortfall instead of returning at the first, so the error names every limit that
  // fails.
  auto need = [&](const char* what, std::uint64_t has, std::uint64_t least) {
    if (has >= least) return;
    missing += fmt::format("{}{} is {}, at least {} is needed", missing.empty() ? "" : "; ", what, has, least);
  };
  need("the largest texture side", out.texture.value, kMinTextureSize);
  need("the largest buffer", device.max_buffer_size, kMinMeshBufferSize);
  need("the largest storage buffer", out.storage_buffer.value, kMinStorageBufferSize);
  if (!missing.empty()) return kd::Err{GpuLimitsError{"The GPU device is too small for page textures and buffers: " + missing}};
  return out;
}

GpuSizeLimits gpu_size_limits(const kd::app::World& main_world) {
  GpuSizeLimits out;
  // The defaults equal the least sizes an accepted device must have, so a resource not yet
  // inserted gives small sizes, not impossible ones.
  if (const auto* t = main_world.get_resource<MaxTextureSize>()) out.texture = *t;
  if (const auto* m = main_world.get_resource<MaxMeshBufferSize>()) out.mesh_buffer = *m;
  if (const auto* s = main_world.get_resource<MaxStorageBufferSize>()) out.storage_buffer = *s;
  return out;
}

}  // namespace kd_core::plugins::telvo_render
